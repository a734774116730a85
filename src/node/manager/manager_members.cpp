// The registry, loading, accounting and completion members of `ModelManager`.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/try.hpp"
#include "llm/completion_model.hpp"
#include "llm/model_request.hpp"
#include "manager/model_manager.hpp"
#include "napi/async_runtime.hpp"
#include "napi/member_call.hpp"
#include "napi/values/bigint.hpp"
#include "napi/values/optional.hpp"
#include "napi/values/result_object.hpp"
#include "node/errors/llm_error.hpp"
#include "node/manager/manager_members.hpp"
#include "node/manager/model_manager.hpp"
#include "node/manager/pool_label.hpp"
#include "node/providers/model.hpp"
#include "node/types/completion_response.hpp"
#include "node/types/message_lists.hpp"
#include "node/types/stream_chunk.hpp"

// g++ 12 inlines Asio's coroutine-frame allocator into these coroutines and then takes the
// frame's class-specific operator delete for a mismatch with the ::operator new inside it; they
// do pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::node::manager_area {

// One registered model as `status` lists it.
struct JsModelStatusRow {
  std::string id;
  bool loaded = false;
  // In bytes, unsigned over the full 64-bit range.
  std::uint64_t memory_estimate = 0;
  // Already the pool's text form, so the conversion to JavaScript needs no knowledge of
  // `manager::Pool`.
  std::string pool;
};

// What `get` resolves with: a new `Model` over the chat model, or null.
struct ManagedChatModel {
  // Null when the manager returned no chat model for the id; that is an ordinary result and not an
  // error.
  std::shared_ptr<llm::CompletionModel> provider;
};

}  // namespace vornek::node::manager_area

namespace vornek::napi {

template <>
struct ToNapiValue<node::manager_area::JsModelStatusRow> {
  static Result<napi_value> to_napi_value(napi_env env, node::manager_area::JsModelStatusRow row) {
    ResultObject out(env);
    // The estimate goes out as a BigInt because a JavaScript number is exact only up to 2^53:
    // 9007199254740993 would arrive as 9007199254740992.
    out.required("id", std::move(row.id))
        .required("loaded", row.loaded)
        .required("memoryEstimate", BigInt::from_u64(row.memory_estimate))
        .required("pool", std::move(row.pool));
    return out.finish();
  }
};

template <>
struct ToNapiValue<node::manager_area::ManagedChatModel> {
  static Result<napi_value> to_napi_value(napi_env env, node::manager_area::ManagedChatModel chat) {
    // A null provider must be caught before the wrapping below, which would otherwise produce a
    // `Model` with nothing behind it.
    if (!chat.provider) return Object::get_null(env);
    // Only the provider is filled in; the members around it stay empty.
    return instance_from_native(
        env, node::providers::JsModel{std::nullopt, std::move(chat.provider), nullptr});
  }
};

}  // namespace vornek::napi

namespace vornek::node::manager_area {
namespace {

using napi::Result;
using Manager = std::shared_ptr<manager::ModelManager>;

// What a member runs off the JavaScript thread. A failure travels as the error side of the
// `Result`, so a body ends with `co_return std::unexpected(...)` to reject.
template <class T>
using Body = runtime::Awaitable<Result<T>>;

// Chooses the registration by which of the two pointers is set. With both set, the chat branch
// wins and passes the local model along, so neither is lost; with only `local` set, the model is
// registered as loadable without a chat side; with neither, the promise rejects and the manager is
// not touched. The parameters are taken by value because the coroutine frame must own them once
// the calling member has returned.
Body<napi::Undefined> register_body(Manager manager, std::string id,
                                    std::shared_ptr<llm::CompletionModel> chat,
                                    std::shared_ptr<llm::LocalModel> local,
                                    std::uint64_t estimate) {
  // Tested before `local`: the other way round, a model that has both would be registered without
  // its chat side.
  if (chat) {
    auto registering =
        manager->register_provider(std::move(id), std::move(chat), std::move(local), estimate);
    co_await std::move(registering);
  } else if (local) {
    auto registering = manager->register_local(std::move(id), std::move(local), estimate);
    co_await std::move(registering);
  } else {
    co_return std::unexpected(napi::Error(
        napi::Status::GenericFailure,
        "model is neither a chat provider nor a loadable local model; use registerLocalModel() "
        "for JS-managed resources"));
  }
  co_return napi::Undefined{};
}

// Passes a null pointer through unchanged, which the conversion above turns into JavaScript
// `null`, so the promise resolves in that case too.
Body<ManagedChatModel> get_body(Manager manager, std::string id) {
  auto getting = manager->get(std::move(id));
  std::shared_ptr<llm::CompletionModel> chat = co_await std::move(getting);
  co_return ManagedChatModel{std::move(chat)};
}

// Copies the manager's answer into rows of plain values, in the order received. The rows are a
// snapshot: later loads or unloads do not change a list that has already been handed out.
Body<std::vector<JsModelStatusRow>> status_body(Manager manager) {
  auto listing = manager->status();
  std::vector<manager::ModelStatus> rows = co_await std::move(listing);
  std::vector<JsModelStatusRow> out;
  out.reserve(rows.size());
  for (manager::ModelStatus& row : rows) {
    out.push_back(JsModelStatusRow{std::move(row.id), row.loaded, row.memory_estimate_bytes,
                                   row.pool.to_string()});
  }
  co_return out;
}

Body<bool> is_loaded_body(Manager manager, std::string id) {
  auto asking = manager->is_loaded(std::move(id));
  const bool loaded = co_await std::move(asking);
  co_return loaded;
}

// The label is judged here, in the body: a bad one rejects rather than throws.
Body<napi::BigInt> pool_bytes_body(Manager manager, bool available,
                                   std::optional<std::string> label) {
  // An absent label means the cpu pool. The parse comes before the manager is asked, so a refused
  // label costs no query.
  VORNEK_CO_TRY_VALUE(pool, parse_pool_spec(label.value_or("cpu")));
  // Only the chosen query is started; the flag comes from the calling member and not from
  // JavaScript.
  auto measuring = available ? manager->available_bytes(*pool) : manager->used_bytes(*pool);
  const std::uint64_t bytes = co_await std::move(measuring);
  co_return napi::BigInt::from_u64(bytes);
}

// Sets the messages alone and leaves the rest of the request at its defaults, so `complete` and
// `stream` ask for the same thing given the same messages.
llm::ModelRequest request_of(std::vector<llm::ChatMessage> messages) {
  llm::ModelRequest request;
  request.messages = std::move(messages);
  return request;
}

Body<types::JsCompletionResponse> complete_body(Manager manager, std::string id,
                                                std::vector<llm::ChatMessage> messages) {
  auto completing = manager->complete(std::move(id), request_of(std::move(messages)));
  std::expected<llm::ModelResponse, llm::LlmError> response = co_await std::move(completing);
  // Unlike `manager_failure`, this conversion keeps the failure's kind, so JavaScript can tell the
  // cases apart by error class.
  if (!response) co_return std::unexpected(errors::llm_error_to_napi(response.error()));
  co_return types::JsCompletionResponse::from_model_response(std::move(*response));
}

// Queues each chunk without waiting for its callback; the outcome is handed over once every
// queued callback has run, so a caller awaiting the promise has seen the whole stream.
Body<napi::Undefined> stream_body(Manager manager, std::string id,
                                  std::vector<llm::ChatMessage> messages,
                                  types::StreamChunkFunction chunks) {
  auto opening = manager->stream(std::move(id), request_of(std::move(messages)));
  std::expected<std::unique_ptr<llm::CompletionStream>, llm::LlmError> opened =
      co_await std::move(opening);
  // Returning straight away is fine here because no chunk has been queued yet, so there is nothing
  // to drain.
  if (!opened) co_return std::unexpected(errors::llm_error_to_napi(opened.error()));
  // Held until the end instead of being returned from inside the loop, so that success and failure
  // both pass through the draining below.
  Result<napi::Undefined> outcome = napi::Undefined{};
  std::unique_ptr<llm::CompletionStream> stream = std::move(*opened);
  for (;;) {
    auto reading = stream->next();
    std::optional<llm::CompletionStreamItem> item = co_await std::move(reading);
    // There are two layers to unwrap: an empty optional is the regular end of the stream, while a
    // present item holds either a chunk or an error. Three chunks followed by an error therefore
    // give three callbacks and then a rejection.
    if (!item) break;
    if (!*item) {
      // Once the stream has begun, a failure keeps no class: only its text reaches JavaScript.
      outcome = std::unexpected(manager_failure(item->error()));
      break;
    }
    types::call_stream_chunk(chunks, types::JsStreamChunk::from_stream_chunk(std::move(**item)));
  }
  // The stream is finished with at this point, so it is destroyed before the wait and does not
  // stay alive while JavaScript works through the queued callbacks.
  stream.reset();
  // Must come before the `co_return`: without it the promise could settle while chunks are still
  // waiting for their callback.
  auto draining = chunks.drained();
  co_await std::move(draining);
  co_return outcome;
}

// The members that take one model id.
template <class T, Body<T> (*Run)(Manager, std::string)>
Result<napi_value> id_member(napi_env env, napi_callback_info info) {
  // Checks the receiver and yields the call's arguments, the native manager holder and the
  // references that keep the JavaScript objects alive.
  VORNEK_TRY_VALUE(member, (napi::begin_async_member<JsModelManager, 1>(env, info)));
  VORNEK_TRY_VALUE(id, napi::from_napi<std::string>(env, member->call.args[0]));
  // `Run` gets its own copy of the shared pointer, so the body holds the manager independently of
  // the wrapper. `T` has to match the body's result, since it also selects the conversion to
  // JavaScript.
  return napi::execute_future<T>(env, Run(member->self->manager, std::move(*id)),
                                 std::move(member->keep));
}

// The shared front of `usedBytes` and `availableBytes`, which differ only in the flag handed to
// the body.
Result<napi_value> pool_bytes_member(napi_env env, napi_callback_info info, bool available) {
  VORNEK_TRY_VALUE(member, (napi::begin_async_member<JsModelManager, 1>(env, info)));
  // Only the type is checked here: a label that is not a string throws, while a string that names
  // no pool gets as far as the body and rejects.
  VORNEK_TRY_VALUE(label, napi::from_napi<std::optional<std::string>>(env, member->call.args[0]));
  return napi::execute_future<napi::BigInt>(
      env, pool_bytes_body(member->self->manager, available, std::move(*label)),
      std::move(member->keep));
}

}  // namespace

// Drops the kind of the failure on purpose of its callers' contract: every error made here has the
// same status and differs only in its text.
napi::Error manager_failure(const llm::LlmError& error) {
  return napi::Error(napi::Status::GenericFailure, error.message());
}

Result<napi_value> js_manager_register(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<3>(env, info));
  // The receiver and the model stay referenced until the promise settles.
  VORNEK_TRY_VALUE(keep, napi::keep_until_settled(env, {call->this_value, call->args[1]}));
  VORNEK_TRY_VALUE(self, napi::unwrap_this<JsModelManager>(env, call->this_value));
  // The arguments are converted from left to right and the first failure is thrown, so a bad id
  // hides a bad model or estimate.
  VORNEK_TRY_VALUE(id, napi::from_napi<std::string>(env, call->args[0]));
  VORNEK_TRY_VALUE(model, napi::unwrap<providers::JsModel>(env, call->args[1]));
  VORNEK_TRY_VALUE(estimate, napi::from_napi<std::optional<napi::BigInt>>(env, call->args[2]));
  // An absent estimate counts as 0. Otherwise only the lowest 64-bit word is used, so 2n ** 64n +
  // 3n is taken as 3 and -5n as 5.
  const std::uint64_t bytes = *estimate ? (*estimate)->words.front() : 0;
  // The provider and the local model are copied out of the wrapper as shared pointers while still
  // on the JavaScript thread; the body never looks at the `Model` object itself.
  return napi::execute_future<napi::Undefined>(
      env,
      register_body((*self)->manager, std::move(*id), (*model)->provider, (*model)->local_model,
                    bytes),
      std::move(*keep));
}

Result<napi_value> js_manager_get(napi_env env, napi_callback_info info) {
  return id_member<ManagedChatModel, &get_body>(env, info);
}

Result<napi_value> js_manager_status(napi_env env, napi_callback_info info) {
  // Reads no arguments, so the only failures that can throw here concern the call itself or its
  // receiver.
  VORNEK_TRY_VALUE(member, (napi::begin_async_member<JsModelManager, 0>(env, info)));
  return napi::execute_future<std::vector<JsModelStatusRow>>(
      env, status_body(member->self->manager), std::move(member->keep));
}

Result<napi_value> js_manager_is_loaded(napi_env env, napi_callback_info info) {
  return id_member<bool, &is_loaded_body>(env, info);
}

Result<napi_value> js_manager_used_bytes(napi_env env, napi_callback_info info) {
  return pool_bytes_member(env, info, false);
}

Result<napi_value> js_manager_available_bytes(napi_env env, napi_callback_info info) {
  return pool_bytes_member(env, info, true);
}

Result<napi_value> js_manager_complete(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<2>(env, info));
  // Both the receiver and the message list are referenced before anything is converted, and the
  // references move into the future at the end.
  VORNEK_TRY_VALUE(keep, napi::keep_until_settled(env, {call->this_value, call->args[1]}));
  VORNEK_TRY_VALUE(self, napi::unwrap_this<JsModelManager>(env, call->this_value));
  VORNEK_TRY_VALUE(id, napi::from_napi<std::string>(env, call->args[0]));
  // Copied here, on the JavaScript thread: the body never reads a JavaScript object.
  VORNEK_TRY_VALUE(messages, types::chat_messages_from_js(env, call->args[1]));
  return napi::execute_future<types::JsCompletionResponse>(
      env, complete_body((*self)->manager, std::move(*id), std::move(*messages)), std::move(*keep));
}

Result<napi_value> js_manager_stream(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<3>(env, info));
  VORNEK_TRY_VALUE(keep, napi::keep_until_settled(env, {call->this_value, call->args[1]}));
  VORNEK_TRY_VALUE(self, napi::unwrap_this<JsModelManager>(env, call->this_value));
  VORNEK_TRY_VALUE(id, napi::from_napi<std::string>(env, call->args[0]));
  VORNEK_TRY_VALUE(messages, types::chat_messages_from_js(env, call->args[1]));
  // Made last, so a bad id or message list throws before a chunk function exists. Ownership then
  // moves to the body, which needs it until the final drain.
  VORNEK_TRY_VALUE(chunks, types::create_stream_chunk_function(env, call->args[2]));
  return napi::execute_future<napi::Undefined>(
      env, stream_body((*self)->manager, std::move(*id), std::move(*messages), std::move(*chunks)),
      std::move(*keep));
}

}  // namespace vornek::node::manager_area
