/*
 * Presents the records of llama.cpp inference as JavaScript classes whose getters convert a field
 * of the held native value at each read. A chat message can also be built from JavaScript, by a
 * constructor that parses the role and the text and wraps the result. The chunk stream is the one
 * class with changing state: its `next` starts a coroutine that locks the shared state, pulls one
 * item and drops the native stream at its end or error. Declaring and committing are separate
 * functions, so that `register_llamacpp_classes` can interleave them with those of the provider.
 */
#include "node/providers/llamacpp_values.hpp"

#include <asio/awaitable.hpp>

#include <optional>
#include <string>

#include "common/try.hpp"
#include "llm/llamacpp/llamacpp_provider.hpp"
#include "napi/async_runtime.hpp"
#include "napi/class_builder.hpp"
#include "napi/member_call.hpp"
#include "napi/module_register.hpp"
#include "napi/values/optional.hpp"
#include "napi/values/primitives.hpp"
#include "node/types/members.hpp"
#include "runtime/mutex.hpp"

namespace vornek::node::providers {

// `stream` is pulled under `mutex` only, and dropped at its end or its error.
struct LlamaCppChunkStreamState {
  // Awaited and not blocked on: a `next` that finds it taken suspends its coroutine until the pull
  // ahead of it is done.
  runtime::Mutex mutex;
  // Null once the stream has ended or failed, which is how later pulls know to answer empty
  // without touching it.
  std::unique_ptr<llm::llamacpp::LlamaCppStream> stream;
};

// Moves the stream into a newly shared state, so copies of the returned value pull from one stream
// under one mutex. A null stream acts like one that has already ended.
JsLlamaCppInferenceChunkStream JsLlamaCppInferenceChunkStream::over(
    std::unique_ptr<llm::llamacpp::LlamaCppStream> stream) {
  auto state = std::make_shared<LlamaCppChunkStreamState>();
  state->stream = std::move(stream);
  return {std::move(state)};
}

namespace {

using napi::Result;
using types::member_callback;

template <class T>
Result<napi_value> to_js(napi_env env, const T& value) {
  return napi::to_napi(env, value);
}

Result<napi_value> usage_completion_tokens(napi_env env, const JsLlamaCppInferenceUsage& self) {
  return to_js(env, self.usage.completion_tokens);
}
Result<napi_value> usage_prompt_tokens(napi_env env, const JsLlamaCppInferenceUsage& self) {
  return to_js(env, self.usage.prompt_tokens);
}
// The 32-bit float as the double nearest to it: 0.1f reads 0.10000000149011612.
Result<napi_value> usage_total_time_sec(napi_env env, const JsLlamaCppInferenceUsage& self) {
  return to_js(env, static_cast<double>(self.usage.total_time_sec));
}
Result<napi_value> usage_total_tokens(napi_env env, const JsLlamaCppInferenceUsage& self) {
  return to_js(env, self.usage.total_tokens);
}

Result<napi_value> result_content(napi_env env, const JsLlamaCppInferenceResult& self) {
  return to_js(env, self.result.content);
}
Result<napi_value> result_finish_reason(napi_env env, const JsLlamaCppInferenceResult& self) {
  return to_js(env, self.result.finish_reason);
}
Result<napi_value> result_model(napi_env env, const JsLlamaCppInferenceResult& self) {
  return to_js(env, self.result.model);
}
// A new instance around a copy at every read.
Result<napi_value> result_usage(napi_env env, const JsLlamaCppInferenceResult& self) {
  return napi::instance_from_native(env, JsLlamaCppInferenceUsage{self.result.usage});
}

Result<napi_value> chunk_delta(napi_env env, const JsLlamaCppInferenceChunk& self) {
  return to_js(env, self.chunk.delta);
}
Result<napi_value> chunk_finish_reason(napi_env env, const JsLlamaCppInferenceChunk& self) {
  return to_js(env, self.chunk.finish_reason);
}

Result<napi_value> message_role(napi_env env, const JsLlamaCppChatMessageInput& self) {
  // The text comes from the `kVariants` table of the enumeration, so a message holding
  // `Role::Tool` reads "Tool".
  return to_js(env, std::string(napi::string_enum_text(self.message.role)));
}
Result<napi_value> message_text(napi_env env, const JsLlamaCppChatMessageInput& self) {
  return to_js(env, self.message.content);
}

// The role is read before the text is looked at.
Result<napi_value> message_constructor(napi_env env, napi_callback_info info) {
  // Making an instance around an existing native value also runs this constructor; there are no
  // JavaScript arguments to read then, so it leaves before looking at them.
  if (napi::constructing_from_native()) return nullptr;
  VORNEK_TRY_VALUE(call, (napi::read_constructor_call<JsLlamaCppChatMessageInput, 2>(env, info)));
  VORNEK_TRY_VALUE(role, napi::from_napi<llm::llamacpp::LlamaCppChatRole>(env, call->args[0]));
  VORNEK_TRY_VALUE(text, napi::from_napi<std::string>(env, call->args[1]));
  // Wrapping comes last, so a bad role or text leaves no native value attached to `this`.
  VORNEK_TRY_VALUE(wrapped, napi::wrap_constructed(env, call->this_value,
                                                   JsLlamaCppChatMessageInput{{*role, *text}}));
  // A null handle counts as undefined, so `new` answers the object that was just wrapped.
  return nullptr;
}

// The lock is held across the pull, so overlapping calls take consecutive items; it is let go
// before the answer is handed to JavaScript.
runtime::Awaitable<Result<std::optional<JsLlamaCppInferenceChunk>>> chunk_stream_next_body(
    std::shared_ptr<LlamaCppChunkStreamState> state) {
  runtime::MutexGuard guard = co_await state->mutex.lock();
  // Tested under the lock, because a call that was ahead in the queue may have dropped the stream
  // while this one waited.
  if (!state->stream) co_return std::optional<JsLlamaCppInferenceChunk>();
  // Two layers to tell apart: an empty optional is the end of the stream, and a filled one holds
  // either a chunk or an error.
  std::optional<llm::llamacpp::LlamaCppStreamItem> item = co_await state->stream->next();
  // A chunk is the only outcome that leaves the stream in place for the next pull.
  if (item && *item) co_return JsLlamaCppInferenceChunk{std::move(**item)};
  // Reached for the end and for an error alike. The stream is destroyed while the lock is still
  // held, so a waiting call finds either a usable stream or null.
  state->stream.reset();
  // From here on only the local `item` is used, so waiting calls may go ahead.
  guard.unlock();
  if (!item) co_return std::optional<JsLlamaCppInferenceChunk>();
  // The error goes only to the call that pulled it. With one chunk followed by an error, three
  // overlapping calls get, in the order they take the lock, the chunk, the error and null.
  co_return std::unexpected(napi::Error(napi::Status::GenericFailure, item->error().message()));
}

// The body receives its own share of the state, and the kept `this` goes along with the promise,
// so a pending pull does not depend on JavaScript still holding the stream object.
Result<napi_value> chunk_stream_next(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(member,
                   (napi::begin_async_member<JsLlamaCppInferenceChunkStream, 0>(env, info)));
  return napi::execute_future<std::optional<JsLlamaCppInferenceChunk>>(
      env, chunk_stream_next_body(member->self->state), std::move(member->keep));
}

Result<napi_value> chat_role_enumeration(napi_env env) {
  return napi::enumeration_object<llm::llamacpp::LlamaCppChatRole>(env);
}

}  // namespace

// Makes the class known without its members, which the commit function of the same class adds
// later; the other declare functions work alike.
void declare_llamacpp_chunk_class() {
  napi::declare_class<JsLlamaCppInferenceChunk>();
}
void declare_llamacpp_usage_class() {
  napi::declare_class<JsLlamaCppInferenceUsage>();
}
void declare_llamacpp_result_class() {
  napi::declare_class<JsLlamaCppInferenceResult>();
}
void declare_llamacpp_message_class() {
  napi::declare_class<JsLlamaCppChatMessageInput>();
}
void declare_llamacpp_chunk_stream_class() {
  napi::declare_class<JsLlamaCppInferenceChunkStream>();
}

// Registered as a callback that builds the object once it is given an environment. It is a plain
// export and not a class, so it has no commit step.
void export_llamacpp_chat_role() {
  napi::register_module_export(std::nullopt, "LlamaCppChatRole", chat_role_enumeration);
}

// Here as in the other blocks only getters are given for the fields and no setters, so the wrapped
// record stays as it was made.
void commit_llamacpp_chunk_members() {
  using T = JsLlamaCppInferenceChunk;
  napi::ClassBlock(napi::class_id_of<T>(), T::kJsName)
      .getter("delta", member_callback<T, chunk_delta>)
      .getter("finishReason", member_callback<T, chunk_finish_reason>)
      .commit();
}

void commit_llamacpp_usage_members() {
  using T = JsLlamaCppInferenceUsage;
  napi::ClassBlock(napi::class_id_of<T>(), T::kJsName)
      .getter("completionTokens", member_callback<T, usage_completion_tokens>)
      .getter("promptTokens", member_callback<T, usage_prompt_tokens>)
      .getter("totalTimeSec", member_callback<T, usage_total_time_sec>)
      .getter("totalTokens", member_callback<T, usage_total_tokens>)
      .commit();
}

void commit_llamacpp_result_members() {
  using T = JsLlamaCppInferenceResult;
  napi::ClassBlock(napi::class_id_of<T>(), T::kJsName)
      .getter("content", member_callback<T, result_content>)
      .getter("finishReason", member_callback<T, result_finish_reason>)
      .getter("model", member_callback<T, result_model>)
      .getter("usage", member_callback<T, result_usage>)
      .commit();
}

void commit_llamacpp_message_members() {
  using T = JsLlamaCppChatMessageInput;
  // The constructor is passed through `js_callback` since it reads the raw call itself, while the
  // getters receive an unwrapped instance from `member_callback`.
  napi::ClassBlock(napi::class_id_of<T>(), T::kJsName)
      .constructor(napi::js_callback<message_constructor>)
      .getter("role", member_callback<T, message_role>)
      .getter("text", member_callback<T, message_text>)
      .commit();
}

void commit_llamacpp_chunk_stream_members() {
  using T = JsLlamaCppInferenceChunkStream;
  // `next` needs the call info to keep `this` for the promise, so it is not bound through
  // `member_callback` as the getters are.
  napi::ClassBlock(napi::class_id_of<T>(), T::kJsName)
      .method("next", napi::js_callback<chunk_stream_next>)
      .commit();
}

}  // namespace vornek::node::providers
