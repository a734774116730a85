#include "node/vc/vc_call.hpp"

#include <asio/awaitable.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/vc/rvc_backend.hpp"
#include "audio/vc/rvc_version.hpp"
#include "audio/vc/voice_conversion_backend.hpp"
#include "common/try.hpp"
#include "common/white_space.hpp"
#include "napi/async_runtime.hpp"
#include "napi/threadsafe_function.hpp"
#include "napi/values/buffer.hpp"
#include "napi/values/fields.hpp"
#include "napi/values/object.hpp"
#include "napi/values/optional.hpp"
#include "napi/values/primitives.hpp"
#include "napi/values/result_object.hpp"
#include "node/errors/vc_error.hpp"
#include "node/types/audio_chunk.hpp"
#include "node/vc/wav_header.hpp"
#include "runtime/bounded_channel.hpp"

// g++ 12 inlines Asio's coroutine-frame allocator into these coroutines and then takes the
// frame's class-specific operator delete for a mismatch with the ::operator new inside it; they
// do pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::node::vc {

namespace {

using audio::vc::RvcBackend;
using audio::vc::TargetVoice;
using audio::vc::VcError;
using audio::vc::VcStream;
using audio::vc::VcStreamItem;
using napi::Result;

//! The resolution value of `convertVoice`: the WAV bytes and what their header says.
struct JsConvertVoiceResult {
  std::vector<std::uint8_t> bytes;
};

struct JsTargetVoice {
  TargetVoice voice;
};

using types::JsAudioChunk;
using ChunkFunction = types::AudioChunkFunction;

}  // namespace

}  // namespace vornek::node::vc

namespace vornek::napi {

template <>
struct ToNapiValue<node::vc::JsConvertVoiceResult> {
  static Result<napi_value> to_napi_value(napi_env env, node::vc::JsConvertVoiceResult result) {
    const node::vc::WavHeaderInfo header = node::vc::read_wav_header_info(result.bytes);
    ResultObject out(env);
    out.required("bytes", Buffer(std::move(result.bytes)))
        .required("sampleRate", header.sample_rate)
        .optional("durationSeconds", header.duration_seconds);
    return out.finish();
  }
};

template <>
struct ToNapiValue<node::vc::JsTargetVoice> {
  static Result<napi_value> to_napi_value(napi_env env, node::vc::JsTargetVoice entry) {
    ResultObject out(env);
    out.required("id", std::move(entry.voice.id))
        .required("sampleRateHz", entry.voice.sample_rate_hz)
        .optional("label", std::move(entry.voice.label));
    return out.finish();
  }
};

}  // namespace vornek::napi

namespace vornek::node::vc {

namespace {

constexpr std::string_view kOptionsName = "JsRvcOptions";

struct RvcOptions {
  std::optional<std::uint32_t> top_k;
  std::optional<double> retrieval_blend;
  std::optional<std::string> rvc_version;
};

Result<std::optional<RvcOptions>> read_rvc_options(napi_env env, napi_value value) {
  VORNEK_TRY_VALUE(none, napi::is_nullish(env, value));
  if (*none) return std::optional<RvcOptions>();
  napi::FieldReader read(env, value, kOptionsName);
  RvcOptions options;
  VORNEK_TRY_ASSIGN(options.top_k, read.optional<std::uint32_t>("topK"));
  VORNEK_TRY_ASSIGN(options.retrieval_blend, read.optional<double>("retrievalBlend"));
  // A NaN blend passes any clamp and turns every converted sample into NaN: a silent file
  // reported as success. Refused as the key is read, so that the keys fail in their order.
  if (options.retrieval_blend && std::isnan(*options.retrieval_blend)) {
    return std::unexpected(napi::object_field_error(
        napi::Error(napi::Status::InvalidArg, "retrievalBlend must not be NaN"), kOptionsName,
        "retrievalBlend"));
  }
  VORNEK_TRY_ASSIGN(options.rvc_version, read.optional<std::string>("rvcVersion"));
  return std::optional<RvcOptions>(std::move(options));
}

void apply_rvc_options(const RvcOptions& options, RvcBackend& backend) {
  if (options.top_k) backend.top_k = std::max<std::size_t>(*options.top_k, 1);
  if (options.retrieval_blend) {
    backend.retrieval_blend = std::clamp(static_cast<float>(*options.retrieval_blend), 0.0f, 1.0f);
  }
  if (options.rvc_version) {
    backend.rvc_version =
        audio::vc::rvc_version_from_text(common::trim_unicode_white_space(*options.rvc_version));
  }
}

// Queues without waiting for JavaScript; a chunk of a function that Node has already finalized
// is dropped.
void deliver(const ChunkFunction& on_chunk, std::vector<float> samples, bool is_final) {
  (void)on_chunk.call(JsAudioChunk{std::move(samples), std::nullopt, is_final}, napi_tsfn_blocking);
}

// Forwards each block once the next has arrived; the end of the stream sends the held one as
// final. A failing block ends the stream and the held block is never delivered, so JavaScript
// sees no chunk after which a failure could still come unmarked.
runtime::Awaitable<std::optional<VcError>> forward_holding_back(VcStream& stream,
                                                                const ChunkFunction& on_chunk) {
  std::optional<std::vector<float>> held;
  for (;;) {
    auto receiving = stream.recv();
    std::optional<VcStreamItem> item = co_await std::move(receiving);
    if (!item) break;
    if (!*item) co_return std::move(item->error());
    if (held) deliver(on_chunk, std::move(*held), false);
    held = std::move(**item);
  }
  if (held) deliver(on_chunk, std::move(*held), true);
  co_return std::nullopt;
}

// The whole input is one block of the input stream, which then ends.
runtime::Awaitable<audio::vc::PcmInput> single_block_input(std::vector<float> samples) {
  auto [sender, receiver] = runtime::bounded_channel<std::vector<float>>(1);
  auto sending = sender.send(std::move(samples));
  (void)co_await std::move(sending);  // the one place is free: it cannot wait or fail
  co_return std::move(receiver);      // the sender goes here, ending the input after the block
}

runtime::Awaitable<Result<napi::Undefined>> stream_body(VcBackendHandle backend,
                                                        std::vector<float> samples,
                                                        std::string target_voice,
                                                        ChunkFunction on_chunk) {
  auto preparing = single_block_input(std::move(samples));
  audio::vc::PcmInput input = co_await std::move(preparing);
  auto opening = backend->stream_convert_pcm(std::move(input), std::move(target_voice));
  VcStream stream = co_await std::move(opening);
  auto forwarding = forward_holding_back(stream, on_chunk);
  std::optional<VcError> failed = co_await std::move(forwarding);
  // Dropping the stream tells a producer still running that nobody reads any more.
  stream.close();
  // The promise settles on another queue than the chunks': wait until every chunk queued has
  // been handed to JavaScript, so that no chunk arrives after the settled promise.
  co_await on_chunk.drained();
  if (failed) co_return std::unexpected(errors::vc_error_to_napi(*failed));
  co_return napi::Undefined{};
}

runtime::Awaitable<Result<JsConvertVoiceResult>> convert_body(VcBackendHandle backend,
                                                              std::string source_path,
                                                              std::string target_voice) {
  auto converting = backend->convert_voice(std::move(source_path), std::move(target_voice));
  std::expected<std::vector<std::uint8_t>, VcError> bytes = co_await std::move(converting);
  if (!bytes) co_return std::unexpected(errors::vc_error_to_napi(bytes.error()));
  co_return JsConvertVoiceResult{std::move(*bytes)};
}

runtime::Awaitable<Result<std::vector<JsTargetVoice>>> list_body(VcBackendHandle backend) {
  auto listing = backend->list_target_voices();
  std::expected<std::vector<TargetVoice>, VcError> voices = co_await std::move(listing);
  if (!voices) co_return std::unexpected(errors::vc_error_to_napi(voices.error()));
  std::vector<JsTargetVoice> out;
  out.reserve(voices->size());
  for (TargetVoice& voice : *voices) out.push_back({std::move(voice)});
  co_return out;
}

runtime::Awaitable<Result<napi::Undefined>> register_body(VcBackendHandle backend,
                                                          audio::vc::VoiceRegistration request) {
  auto registering = backend->register_target_voice(std::move(request));
  std::expected<void, VcError> registered = co_await std::move(registering);
  if (!registered) co_return std::unexpected(errors::vc_error_to_napi(registered.error()));
  co_return napi::Undefined{};
}

// The samples are copied now, on the JavaScript thread: no worker reads JavaScript's memory, and
// changing or detaching the array afterwards changes nothing.
Result<std::vector<float>> copy_samples(napi_env env, napi_value value) {
  VORNEK_TRY_VALUE(array, napi::from_napi<napi::Float32Array>(env, value));
  const std::span<const float> samples = array->elements();
  return std::vector<float>(samples.begin(), samples.end());
}

}  // namespace

Result<std::shared_ptr<RvcBackend>> build_rvc_backend(napi_env env, napi_value options) {
  VORNEK_TRY_VALUE(read, read_rvc_options(env, options));
  auto backend = std::make_shared<RvcBackend>(0);
  if (*read) apply_rvc_options(**read, *backend);
  return backend;
}

Result<napi_value> start_convert_voice(napi_env env, napi::SettleHook keep, VcBackendHandle backend,
                                       napi_value source_path, napi_value target_voice) {
  VORNEK_TRY_VALUE(source, napi::from_napi<std::string>(env, source_path));
  VORNEK_TRY_VALUE(target, napi::from_napi<std::string>(env, target_voice));
  return napi::execute_future<JsConvertVoiceResult>(
      env, convert_body(std::move(backend), std::move(*source), std::move(*target)),
      std::move(keep));
}

Result<napi_value> start_list_target_voices(napi_env env, napi::SettleHook keep,
                                            VcBackendHandle backend) {
  return napi::execute_future<std::vector<JsTargetVoice>>(env, list_body(std::move(backend)),
                                                          std::move(keep));
}

Result<napi_value> start_register_target_voice(napi_env env, napi::SettleHook keep,
                                               VcBackendHandle backend, napi_value first,
                                               napi_value second) {
  VORNEK_TRY_VALUE(first_text, napi::from_napi<std::string>(env, first));
  VORNEK_TRY_VALUE(second_text, napi::from_napi<std::string>(env, second));
  audio::vc::VoiceRegistration request{std::move(*first_text), std::move(*second_text)};
  return napi::execute_future<napi::Undefined>(
      env, register_body(std::move(backend), std::move(request)), std::move(keep));
}

Result<napi_value> start_stream_convert_pcm(napi_env env, napi::SettleHook keep,
                                            VcBackendHandle backend, napi_value samples,
                                            napi_value target_voice, napi_value on_chunk) {
  VORNEK_TRY_VALUE(copied, copy_samples(env, samples));
  VORNEK_TRY_VALUE(target, napi::from_napi<std::string>(env, target_voice));
  VORNEK_TRY_VALUE(function, ChunkFunction::create(env, on_chunk, types::audio_chunk_arguments));
  return napi::execute_future<napi::Undefined>(
      env,
      stream_body(std::move(backend), std::move(*copied), std::move(*target), std::move(*function)),
      std::move(keep));
}

}  // namespace vornek::node::vc
