#include "node/providers/model_calls.hpp"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <variant>

#include "common/try.hpp"
#include "llm/completion_model.hpp"
#include "llm/model_request.hpp"
#include "napi/async_runtime.hpp"
#include "napi/deferred.hpp"
#include "napi/values/fields.hpp"
#include "napi/values/json.hpp"
#include "napi/values/primitives.hpp"
#include "napi/object_wrap.hpp"
#include "node/errors/llm_error.hpp"
#include "node/providers/model.hpp"
#include "node/providers/model_members.hpp"
#include "node/types/completion_response.hpp"
#include "node/types/message_lists.hpp"
#include "node/types/stream_chunk.hpp"
#include "node/types/tool_definition_lists.hpp"

// g++ 12 inlines Asio's coroutine-frame allocator into these coroutines and then takes the
// frame's class-specific operator delete for a mismatch with the ::operator new inside it; they
// do pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::node::providers {
namespace {

using napi::Result;

std::string_view model_call_name(ModelCall call) {
  switch (call) {
    case ModelCall::Complete:
      return "complete";
    case ModelCall::CompleteWithOptions:
      return "completeWithOptions";
    case ModelCall::Stream:
      return "stream";
    case ModelCall::StreamWithOptions:
      return "streamWithOptions";
  }
  return "complete";
}

// What a model without a provider (a JavaScript subclass) answers from a member it did not
// override: a plain error, never a call into the subclass.
napi::Error model_call_not_overridden(ModelCall call) {
  return napi::Error(napi::Status::GenericFailure,
                     "subclass must override " + std::string(model_call_name(call)) + "()");
}

llm::ModelRequest model_call_request(std::vector<llm::ChatMessage> messages,
                                     std::optional<JsModelOptions> options) {
  llm::ModelRequest request;
  request.messages = std::move(messages);
  if (options) request = apply_model_options(std::move(*options), std::move(request));
  return request;
}

runtime::Awaitable<Result<types::JsCompletionResponse>> model_complete_body(
    std::shared_ptr<llm::CompletionModel> provider, ModelCall call,
    std::vector<llm::ChatMessage> messages, std::optional<JsModelOptions> options) {
  if (!provider) co_return std::unexpected(model_call_not_overridden(call));
  auto response =
      co_await provider->complete(model_call_request(std::move(messages), std::move(options)));
  provider.reset();
  if (!response) co_return std::unexpected(errors::llm_error_to_napi(response.error()));
  co_return types::JsCompletionResponse::from_model_response(std::move(*response));
}

// Reads the stream to its end or first error, queueing each chunk without waiting for its
// callback. The outcome is handed over only once every queued chunk callback has run, so a
// caller awaiting the promise has seen the whole text.
runtime::Awaitable<Result<napi::Undefined>> model_stream_body(
    std::shared_ptr<llm::CompletionModel> provider, ModelCall call,
    std::vector<llm::ChatMessage> messages, std::optional<JsModelOptions> options,
    types::StreamChunkFunction chunks) {
  if (!provider) co_return std::unexpected(model_call_not_overridden(call));
  auto opened =
      co_await provider->stream(model_call_request(std::move(messages), std::move(options)));
  if (!opened) co_return std::unexpected(errors::llm_error_to_napi(opened.error()));
  Result<napi::Undefined> outcome = napi::Undefined{};
  std::unique_ptr<llm::CompletionStream> stream = std::move(*opened);
  for (;;) {
    std::optional<llm::CompletionStreamItem> item = co_await stream->next();
    if (!item) break;
    if (!*item) {
      // A failure after the stream began keeps no class: only its text reaches JavaScript.
      outcome =
          std::unexpected(napi::Error(napi::Status::GenericFailure, item->error().message()));
      break;
    }
    types::call_stream_chunk(chunks,
                             types::JsStreamChunk::from_stream_chunk(std::move(**item)));
  }
  stream.reset();
  provider.reset();
  co_await chunks.drained();
  co_return outcome;
}

}  // namespace

Result<JsModelOptions> read_model_options(napi_env env, napi_value value) {
  napi::FieldReader read(env, value, "JsModelOptions");
  JsModelOptions options;
  VORNEK_TRY_ASSIGN(options.temperature, read.optional<double>("temperature"));
  VORNEK_TRY_ASSIGN(options.max_tokens, read.optional<std::int64_t>("maxTokens"));
  VORNEK_TRY_ASSIGN(options.top_p, read.optional<double>("topP"));
  VORNEK_TRY_ASSIGN(options.model, read.optional<std::string>("model"));
  VORNEK_TRY_ASSIGN(options.tools, read.optional_with<std::vector<llm::ToolDefinition>>(
                                       "tools", &types::read_tool_definition_list));
  VORNEK_TRY_VALUE(format, read.optional<napi::JsonValue>("responseFormat"));
  if (*format) options.response_format = events::OwnedJson(std::move(**format));
  return options;
}

llm::ModelRequest apply_model_options(JsModelOptions options, llm::ModelRequest request) {
  if (options.temperature) request.temperature = static_cast<float>(*options.temperature);
  if (options.max_tokens) {
    // The low 32 bits, as the wire's unsigned count: -1 is 4294967295, 2^32 + 1 is 1.
    request.max_tokens = static_cast<std::uint32_t>(static_cast<std::uint64_t>(*options.max_tokens));
  }
  if (options.top_p) request.top_p = static_cast<float>(*options.top_p);
  if (options.model) request.model = std::move(*options.model);
  if (options.tools) request.tools = std::move(*options.tools);
  if (options.response_format) request.response_format = std::move(*options.response_format);
  return request;
}

Result<napi_value> model_call_member(napi_env env, napi_callback_info info, ModelCall call,
                                     ProviderOfThis provider_of) {
  const bool streams = call == ModelCall::Stream || call == ModelCall::StreamWithOptions;
  const bool with_options =
      call == ModelCall::CompleteWithOptions || call == ModelCall::StreamWithOptions;
  VORNEK_TRY_VALUE(frame, napi::read_call_info<3>(env, info));
  // `this` and the messages stay referenced until the promise settles; a failure below drops
  // the hook unrun, which releases both.
  VORNEK_TRY_VALUE(keep, napi::keep_until_settled(env, {frame->this_value, frame->args[0]}));
  VORNEK_TRY_VALUE(provider, provider_of(env, frame->this_value));
  // Copied here, on the JavaScript thread: the body never reads a JavaScript object.
  VORNEK_TRY_VALUE(messages, types::chat_messages_from_js(env, frame->args[0]));
  std::optional<types::StreamChunkFunction> chunks;
  if (streams) {
    VORNEK_TRY_VALUE(made, types::create_stream_chunk_function(env, frame->args[1]));
    chunks.emplace(std::move(*made));
  }
  std::optional<JsModelOptions> options;
  if (with_options) {
    VORNEK_TRY_VALUE(read, read_model_options(env, frame->args[streams ? 2 : 1]));
    options = std::move(*read);
  }
  if (streams) {
    return napi::execute_future<napi::Undefined>(
        env,
        model_stream_body(std::move(*provider), call, std::move(*messages), std::move(options),
                          std::move(*chunks)),
        std::move(*keep));
  }
  return napi::execute_future<types::JsCompletionResponse>(
      env,
      model_complete_body(std::move(*provider), call, std::move(*messages), std::move(options)),
      std::move(*keep));
}

namespace {

// A `Model`'s provider; none for a JavaScript subclass built through the constructor.
Result<std::shared_ptr<llm::CompletionModel>> provider_of_model(napi_env env, napi_value self) {
  VORNEK_TRY_VALUE(model, napi::unwrap_this<JsModel>(env, self));
  return (*model)->provider;
}

}  // namespace

Result<napi_value> model_complete(napi_env env, napi_callback_info info) {
  return model_call_member(env, info, ModelCall::Complete, provider_of_model);
}

Result<napi_value> model_complete_with_options(napi_env env, napi_callback_info info) {
  return model_call_member(env, info, ModelCall::CompleteWithOptions, provider_of_model);
}

Result<napi_value> model_stream(napi_env env, napi_callback_info info) {
  return model_call_member(env, info, ModelCall::Stream, provider_of_model);
}

Result<napi_value> model_stream_with_options(napi_env env, napi_callback_info info) {
  return model_call_member(env, info, ModelCall::StreamWithOptions, provider_of_model);
}

}  // namespace vornek::node::providers
