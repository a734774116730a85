/*
 * Runs the generate and stream calls of the music classes. The start functions convert the
 * arguments on the JavaScript thread and hand a coroutine body to `execute_future`. The body asks
 * its slot for a back-end, awaits the operation and turns a `MusicError` into a JavaScript error
 * at whichever step it arises. A stream body also forwards chunks through a threadsafe function,
 * and settles only after the stream is closed and the queued chunks have drained.
 */
#include "node/music/music_call.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audio/music/music_backend.hpp"
#include "audio/music/music_error.hpp"
#include "audio/music/stable_audio_pipeline.hpp"
#include "common/try.hpp"
#include "napi/async_runtime.hpp"
#include "napi/threadsafe_function.hpp"
#include "napi/values/buffer.hpp"
#include "napi/values/primitives.hpp"
#include "napi/values/result_object.hpp"
#include "node/errors/music_error.hpp"
#include "node/music/stable_audio_cell.hpp"
#include "node/types/audio_chunk.hpp"

// g++ 12 inlines Asio's coroutine-frame allocator into these coroutines and then takes the
// frame's class-specific operator delete for a mismatch with the ::operator new inside it; they
// do pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::node::music {

namespace {

using audio::music::AudioChunk;
using audio::music::MusicBackend;
using audio::music::MusicError;
using audio::music::MusicOutput;
using audio::music::MusicStream;
using audio::music::MusicStreamItem;
using napi::Result;

//! The resolution value of a generation: the back-end's output as JavaScript reads it.
struct JsMusicResult {
  MusicOutput output;
};

using types::JsAudioChunk;
using ChunkFunction = types::AudioChunkFunction;

}  // namespace

}  // namespace vornek::node::music

namespace vornek::napi {

// The specialization must live in `vornek::napi` and be visible before
// `execute_future<JsMusicResult>` is used below, which is why the enclosing namespace is closed
// and reopened around it.
template <>
struct ToNapiValue<node::music::JsMusicResult> {
  // Takes the value by copy or move so that the audio bytes can be moved on into the `Uint8Array`.
  static Result<napi_value> to_napi_value(napi_env env, node::music::JsMusicResult value) {
    audio::music::MusicOutput& output = value.output;
    ResultObject out(env);
    out.required("bytes", Uint8Array(std::move(output.bytes)))
        .required("format", audio::music::audio_format_name(output.format))
        .required("sampleRate", output.sample_rate)
        .required("channels", static_cast<std::uint32_t>(output.channels));
    std::optional<double> duration;
    if (output.duration_seconds) duration = *output.duration_seconds;
    out.optional("durationSeconds", duration);
    return out.finish();
  }
};

}  // namespace vornek::napi

namespace vornek::node::music {

namespace {

// Not a coroutine itself: it returns the back-end's own awaitable. The reference must stay valid
// until that awaitable has finished, which the caller ensures by holding the shared pointer in its
// `MusicAccess` local.
runtime::Awaitable<std::expected<MusicOutput, MusicError>> run_generation(MusicBackend& backend,
                                                                          MusicOperation operation,
                                                                          std::string prompt,
                                                                          float duration) {
  return operation == MusicOperation::Music ? backend.generate_music(std::move(prompt), duration)
                                            : backend.generate_sfx(std::move(prompt), duration);
}

runtime::Awaitable<std::expected<MusicStream, MusicError>> open_stream(MusicBackend& backend,
                                                                       MusicOperation operation,
                                                                       std::string prompt,
                                                                       float duration) {
  return operation == MusicOperation::Music
             ? backend.stream_generate_music(std::move(prompt), duration)
             : backend.stream_generate_sfx(std::move(prompt), duration);
}

// Slot and prompt are taken by value because the body can outlive the JavaScript call that started
// it; the coroutine frame then owns them across every suspension.
runtime::Awaitable<Result<JsMusicResult>> music_generation_body(MusicBackendSlot slot,
                                                                MusicOperation operation,
                                                                std::string prompt,
                                                                float duration) {
  auto accessing = slot.access();
  MusicAccess backend = co_await std::move(accessing);
  if (!backend) co_return std::unexpected(errors::music_error_to_napi(backend.error()));
  // The first star unwraps the `expected`, the second the shared pointer, giving the back-end
  // itself.
  auto generating = run_generation(**backend, operation, std::move(prompt), duration);
  std::expected<MusicOutput, MusicError> output = co_await std::move(generating);
  if (!output) co_return std::unexpected(errors::music_error_to_napi(output.error()));
  co_return JsMusicResult{std::move(*output)};
}

// Hands every chunk to `onChunk` without waiting for JavaScript; the first error item ends the
// stream. Chunks of a function that Node has already finalized are dropped.
runtime::Awaitable<std::optional<MusicError>> deliver_chunks(MusicStream& stream,
                                                             const ChunkFunction& on_chunk) {
  for (;;) {
    auto receiving = stream.recv();
    std::optional<MusicStreamItem> item = co_await std::move(receiving);
    // An item has two layers: an empty optional is the normal end, and a filled one holds either a
    // chunk or an error. Two chunks followed by an error make two `onChunk` calls, then return the
    // error.
    if (!item) co_return std::nullopt;
    if (!*item) co_return std::move(item->error());
    // The item belongs to this turn of the loop, so its samples can be moved out instead of
    // copied.
    AudioChunk& chunk = **item;
    (void)on_chunk.call(
        JsAudioChunk{std::move(chunk.samples), chunk.elapsed_seconds, chunk.is_final},
        napi_tsfn_blocking);
  }
}

// `stream` and `on_chunk` live in this frame, and `deliver_chunks` borrows both by reference, so
// they must not be moved away before it has finished.
runtime::Awaitable<Result<napi::Undefined>> music_stream_body(MusicBackendSlot slot,
                                                              MusicOperation operation,
                                                              std::string prompt, float duration,
                                                              ChunkFunction on_chunk) {
  auto accessing = slot.access();
  MusicAccess backend = co_await std::move(accessing);
  if (!backend) co_return std::unexpected(errors::music_error_to_napi(backend.error()));
  auto opening = open_stream(**backend, operation, std::move(prompt), duration);
  std::expected<MusicStream, MusicError> stream = co_await std::move(opening);
  if (!stream) co_return std::unexpected(errors::music_error_to_napi(stream.error()));
  auto delivering = deliver_chunks(*stream, on_chunk);
  // A stream error is kept and not returned at once, because closing the stream and draining the
  // queue must happen on the failing path too. Otherwise the rejection could overtake chunks
  // received before the error.
  std::optional<MusicError> failed = co_await std::move(delivering);
  // Dropping the stream tells a producer still running that nobody reads any more.
  stream->close();
  // The promise settles on another queue than the chunks': wait until every chunk queued has
  // been handed to JavaScript, so that no chunk arrives after the settled promise.
  co_await on_chunk.drained();
  if (failed) co_return std::unexpected(errors::music_error_to_napi(*failed));
  co_return napi::Undefined{};
}

struct MusicArguments {
  std::string prompt;
  float duration = 0;
};

// The prompt is passed on as it is; the duration is narrowed here, so 1e39 reaches the back-end
// as infinity and 10.1 as its nearest 32-bit float.
Result<MusicArguments> read_music_arguments(napi_env env, napi_value prompt, napi_value duration) {
  // The prompt is converted first, so when both arguments are bad the error reported is the
  // prompt's.
  VORNEK_TRY_VALUE(text, napi::from_napi<std::string>(env, prompt));
  VORNEK_TRY_VALUE(seconds, napi::from_napi<double>(env, duration));
  return MusicArguments{std::move(*text), static_cast<float>(*seconds)};
}

}  // namespace

// Leaves `cell_` null, which is how `access` and `stable_audio_config` recognise this form. A null
// back-end is accepted here and reported only when a call asks for it.
MusicBackendSlot MusicBackendSlot::shared(MusicBackendHandle backend) {
  MusicBackendSlot slot;
  slot.backend_ = std::move(backend);
  return slot;
}

MusicBackendSlot MusicBackendSlot::stable_audio(audio::music::StableAudioConfig config,
                                                StableAudioLoader loader) {
  MusicBackendSlot slot;
  // Held by shared pointer because each call copies the slot into its body: all copies must reach
  // the same cell for one load to serve them.
  slot.cell_ = std::make_shared<StableAudioCell>(std::move(config), std::move(loader));
  return slot;
}

// Reads members across a suspension, so the slot must outlive the awaitable; the bodies above keep
// theirs as a parameter. The cell is tested first, since `backend_` is also null in the Stable
// Audio form and would otherwise be taken for a missing engine.
runtime::Awaitable<MusicAccess> MusicBackendSlot::access() const {
  if (cell_) {
    auto loading = cell_->access();
    MusicAccess loaded = co_await std::move(loading);
    co_return loaded;
  }
  if (!backend_) co_return std::unexpected(MusicError::engine_not_available());
  // Hands out a copy of the shared pointer, so the back-end stays alive for the call whatever
  // happens to the slot.
  co_return backend_;
}

// The pointer is borrowed from the cell and must not be kept longer than a slot that holds it.
const audio::music::StableAudioConfig* MusicBackendSlot::stable_audio_config() const {
  return cell_ ? &cell_->config() : nullptr;
}

// A failed conversion returns before `execute_future`, so no promise exists yet and `keep` is
// simply dropped.
napi::Result<napi_value> start_music_generation(napi_env env, napi::SettleHook keep,
                                                MusicBackendSlot slot, MusicOperation operation,
                                                napi_value prompt, napi_value duration) {
  VORNEK_TRY_VALUE(arguments, read_music_arguments(env, prompt, duration));
  return napi::execute_future<JsMusicResult>(
      env,
      music_generation_body(std::move(slot), operation, std::move(arguments->prompt),
                            arguments->duration),
      std::move(keep));
}

napi::Result<napi_value> start_music_stream(napi_env env, napi::SettleHook keep,
                                            MusicBackendSlot slot, MusicOperation operation,
                                            napi_value prompt, napi_value duration,
                                            napi_value on_chunk) {
  // Converted before the threadsafe function is created, so a bad prompt or duration returns with
  // no such function to release.
  VORNEK_TRY_VALUE(arguments, read_music_arguments(env, prompt, duration));
  VORNEK_TRY_VALUE(function, ChunkFunction::create(env, on_chunk, types::audio_chunk_arguments));
  return napi::execute_future<napi::Undefined>(
      env,
      music_stream_body(std::move(slot), operation, std::move(arguments->prompt),
                        arguments->duration, std::move(*function)),
      std::move(keep));
}

}  // namespace vornek::node::music
