// An export that runs one operation of a `CustomProvider`'s host with a JSON request, as the
// framework would: the completion, streaming and embedding operations have no JavaScript caller
// of their own.
//
//   customHostCall(provider, operation, request) -> the reply in its JSON form (null for
//       `delete_voice`, "stream" for a stream that opened); rejects with the model error as
//       JavaScript sees it. `operation` is a snake_case host key ("complete", "embed",
//       "clone_voice", ...); `request` is the operation's record as JSON (the texts for
//       "embed", ignored for "list_voices"). The provider is kept until the promise settles,
//       and the call holds a share of its native provider.
//   customProviderProtocol(provider) -> the protocol configuration the native provider keeps, as
//       `ApiProtocol.config` shows one, or null.
#include <nlohmann/json.hpp>

#include <asio/awaitable.hpp>

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "llm/compute/compute_codec.hpp"
#include "llm/embedding_response_codec.hpp"
#include "llm/media/media_codec.hpp"
#include "llm/model_records_codec.hpp"
#include "llm/providers/custom_provider.hpp"
#include "napi/async_runtime.hpp"
#include "napi/member_call.hpp"
#include "napi/module_register.hpp"
#include "napi/object_wrap.hpp"
#include "napi/values/json.hpp"
#include "node/errors/llm_error.hpp"
#include "node/providers/custom_provider.hpp"
#include "node/types/openai_compat_config.hpp"
#include "test_support.hpp"

namespace vornek::test {
namespace {

using llm::CustomProviderHost;
using llm::LlmError;
using napi::Error;
using napi::JsonValue;
using Host = std::shared_ptr<CustomProviderHost>;
using HostCall = runtime::Awaitable<Result<JsonValue>> (*)(Host host, JsonValue request);

Error bad_request(const codec::CodecError& error) {
  return Error(napi::Status::InvalidArg, "bad request: " + error.message());
}

template <class T>
Result<JsonValue> reply_json(std::expected<T, LlmError> outcome) {
  if (!outcome) return std::unexpected(node::errors::llm_error_to_napi(outcome.error()));
  return codec::to_value(*outcome);
}

template <class Request>
std::expected<Request, codec::CodecError> read_request(JsonValue json) {
  return llm::request_from_json<Request>(std::move(json));
}
template <>
std::expected<llm::ModelRequest, codec::CodecError> read_request(JsonValue json) {
  return llm::ModelRequest::deserialize(std::move(json));
}
template <>
std::expected<std::vector<std::string>, codec::CodecError> read_request(JsonValue json) {
  return codec::from_value<std::vector<std::string>>(std::move(json));
}
template <>
std::expected<llm::VoiceHandle, codec::CodecError> read_request(JsonValue json) {
  return codec::from_value<llm::VoiceHandle>(std::move(json));
}

template <class Request, class Reply, auto Operation>
runtime::Awaitable<Result<JsonValue>> run(Host host, JsonValue json) {
  auto request = read_request<Request>(std::move(json));
  if (!request) co_return std::unexpected(bad_request(request.error()));
  auto outcome = co_await (host.get()->*Operation)(std::move(*request));
  co_return reply_json(std::move(outcome));
}

runtime::Awaitable<Result<JsonValue>> run_stream(Host host, JsonValue json) {
  auto request = read_request<llm::ModelRequest>(std::move(json));
  if (!request) co_return std::unexpected(bad_request(request.error()));
  auto opened = co_await host->stream(std::move(*request));
  if (!opened) co_return std::unexpected(node::errors::llm_error_to_napi(opened.error()));
  co_return JsonValue("stream");
}

runtime::Awaitable<Result<JsonValue>> run_list_voices(Host host, JsonValue) {
  auto listed = co_await host->list_voices();
  co_return reply_json(std::move(listed));
}

runtime::Awaitable<Result<JsonValue>> run_delete_voice(Host host, JsonValue json) {
  auto voice = read_request<llm::VoiceHandle>(std::move(json));
  if (!voice) co_return std::unexpected(bad_request(voice.error()));
  auto deleted = co_await host->delete_voice(std::move(*voice));
  if (!deleted) co_return std::unexpected(node::errors::llm_error_to_napi(deleted.error()));
  co_return JsonValue(nullptr);
}

struct HostOperation {
  std::string_view key;
  HostCall call;
};

using H = CustomProviderHost;
constexpr std::array<HostOperation, 16> kOperations{{
    {"complete", run<llm::ModelRequest, llm::ModelResponse, &H::complete>},
    {"stream", run_stream},
    {"embed", run<std::vector<std::string>, llm::EmbeddingResponse, &H::embed>},
    {"text_to_speech", run<llm::SpeechRequest, llm::AudioResult, &H::text_to_speech>},
    {"generate_music", run<llm::MusicRequest, llm::AudioResult, &H::generate_music>},
    {"generate_sfx", run<llm::MusicRequest, llm::AudioResult, &H::generate_sfx>},
    {"clone_voice", run<llm::VoiceCloneRequest, llm::VoiceHandle, &H::clone_voice>},
    {"list_voices", run_list_voices},
    {"delete_voice", run_delete_voice},
    {"generate_image", run<llm::ImageRequest, llm::ImageResult, &H::generate_image>},
    {"upscale_image", run<llm::UpscaleRequest, llm::ImageResult, &H::upscale_image>},
    {"remove_background",
     run<llm::BackgroundRemovalRequest, llm::ImageResult, &H::remove_background>},
    {"text_to_video", run<llm::VideoRequest, llm::VideoResult, &H::text_to_video>},
    {"image_to_video", run<llm::VideoRequest, llm::VideoResult, &H::image_to_video>},
    {"transcribe", run<llm::TranscriptionRequest, llm::TranscriptionResult, &H::transcribe>},
    {"generate_3d", run<llm::ThreeDRequest, llm::ThreeDResult, &H::generate_3d>},
}};

// The body holds the provider (and so its host) until the call has ended, whatever happens to
// the instance that started it.
runtime::Awaitable<Result<JsonValue>> call_body(std::shared_ptr<llm::CustomProvider> provider,
                                                HostCall call, JsonValue request) {
  Host host = provider->host();
  co_return co_await call(std::move(host), std::move(request));
}

Result<napi_value> js_custom_host_call(napi_env env, napi_callback_info info) {
  auto call = args<3>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto keep = napi::keep_until_settled(env, {call->args[0]});
  if (!keep) return std::unexpected(std::move(keep.error()));
  auto self = napi::unwrap<node::providers::JsCustomProvider>(env, call->args[0]);
  if (!self) return std::unexpected(std::move(self.error()));
  auto key = napi::from_napi<std::string>(env, call->args[1]);
  if (!key) return std::unexpected(std::move(key.error()));
  auto request = napi::from_napi<JsonValue>(env, call->args[2]);
  if (!request) request = JsonValue(nullptr);  // undefined: no request
  for (const HostOperation& operation : kOperations) {
    if (operation.key != *key) continue;
    return napi::execute_future<JsonValue>(
        env, call_body((*self)->inner, operation.call, std::move(*request)), std::move(*keep));
  }
  return std::unexpected(Error(napi::Status::InvalidArg, "unknown host operation " + *key));
}

Result<napi_value> js_custom_provider_protocol(napi_env env, napi_callback_info info) {
  auto call = args<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto self = napi::unwrap<node::providers::JsCustomProvider>(env, call->args[0]);
  if (!self) return std::unexpected(std::move(self.error()));
  const auto& protocol = (*self)->inner->protocol();
  if (!protocol) return napi::Object::get_null(env);
  return node::types::openai_compat_config_to_js_object(env, *protocol);
}

}  // namespace

void register_custom_provider_exports() {
  napi::register_function_export("customHostCall", napi::js_callback<js_custom_host_call>);
  napi::register_function_export("customProviderProtocol",
                                 napi::js_callback<js_custom_provider_protocol>);
}

}  // namespace vornek::test
