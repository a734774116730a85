// completeBatch and completeBatchConfig: many independent conversations sent to one `Model`,
// resolved as one `BatchResult`. A failed conversation is recorded at its index; only a `Model`
// without a provider of its own (a JavaScript subclass) rejects the whole call.
#include "node/batch/batch.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/try.hpp"
#include "llm/batch_completion.hpp"
#include "llm/completion_model.hpp"
#include "llm/model_request.hpp"
#include "napi/async_runtime.hpp"
#include "napi/callback.hpp"
#include "napi/deferred.hpp"
#include "napi/module_register.hpp"
#include "napi/object_wrap.hpp"
#include "napi/values/fields.hpp"
#include "napi/values/optional.hpp"
#include "node/batch/batch_config.hpp"
#include "node/batch/batch_result.hpp"
#include "node/providers/model.hpp"
#include "node/types/message_lists.hpp"

namespace vornek::node::batch {
// Named rather than anonymous: the surface is a unity build and these names are common.
namespace batch_calls {

using napi::Result;
using Conversations = std::vector<std::vector<llm::ChatMessage>>;

// What one call hands its body: everything is plain native data by then.
struct BatchCall {
  std::shared_ptr<llm::CompletionModel> provider;  //!< null for a JavaScript subclass of `Model`
  Conversations conversations;
  std::uint32_t concurrency = 0;  //!< 0: all at once
  std::string_view entry;         //!< the function's JavaScript name, for its one rejection
};

// The conversations as owned copies, made on the JavaScript thread: the caller may empty its
// arrays the moment the call returns, and nothing here holds them.
Result<Conversations> copy_conversations(napi_env env, napi_value value) {
  VORNEK_TRY_VALUE(lists, types::read_chat_message_list_list(env, value));
  Conversations copies;
  copies.reserve(lists->size());
  for (const auto& list : *lists) copies.emplace_back(list.begin(), list.end());
  return copies;
}

// The options of completeBatch: undefined or null, or {concurrency?}; a missing or null
// concurrency is no limit.
Result<std::uint32_t> batch_options_concurrency(napi_env env, napi_value value) {
  VORNEK_TRY_VALUE(absent, napi::is_nullish(env, value));
  if (*absent) return 0;
  napi::FieldReader read(env, value, "JsBatchOptions");
  VORNEK_TRY_VALUE(concurrency, read.nullable<std::uint32_t>("concurrency"));
  return concurrency->value_or(0);
}

runtime::Awaitable<Result<JsBatchResult>> batch_body(BatchCall call) {
  if (!call.provider) {
    co_return std::unexpected(
        napi::Error(napi::Status::GenericFailure,
                    std::string(call.entry) + "() is not supported on subclassed Model instances"));
  }
  std::vector<llm::ModelRequest> requests;
  requests.reserve(call.conversations.size());
  for (auto& messages : call.conversations) {
    llm::ModelRequest request;
    request.messages = std::move(messages);
    requests.push_back(std::move(request));
  }
  call.conversations.clear();
  auto batch =
      co_await llm::complete_batch(std::move(call.provider), std::move(requests), call.concurrency);
  co_return JsBatchResult::from_batch(std::move(batch));
}

Result<napi_value> start_batch(napi_env env, BatchCall call, napi::SettleHook keep) {
  return napi::execute_future<JsBatchResult>(env, batch_body(std::move(call)), std::move(keep));
}

// completeBatch(model, conversations, options?)
Result<napi_value> js_complete_batch(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(frame, napi::read_call_info<3>(env, info));
  // The model stays referenced until the promise settles; a failure below releases it.
  VORNEK_TRY_VALUE(keep, napi::keep_until_settled(env, {frame->args[0]}));
  VORNEK_TRY_VALUE(model, napi::unwrap<providers::JsModel>(env, frame->args[0]));
  VORNEK_TRY_VALUE(conversations, copy_conversations(env, frame->args[1]));
  VORNEK_TRY_VALUE(concurrency, batch_options_concurrency(env, frame->args[2]));
  return start_batch(
      env, BatchCall{(*model)->provider, std::move(*conversations), *concurrency, "completeBatch"},
      std::move(*keep));
}

// completeBatchConfig(model, conversations, config)
Result<napi_value> js_complete_batch_config(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(frame, napi::read_call_info<3>(env, info));
  VORNEK_TRY_VALUE(keep, napi::keep_until_settled(env, {frame->args[0], frame->args[2]}));
  VORNEK_TRY_VALUE(model, napi::unwrap<providers::JsModel>(env, frame->args[0]));
  VORNEK_TRY_VALUE(conversations, copy_conversations(env, frame->args[1]));
  VORNEK_TRY_VALUE(config, napi::unwrap<JsBatchConfig>(env, frame->args[2]));
  return start_batch(env,
                     BatchCall{(*model)->provider, std::move(*conversations),
                               (*config)->concurrency, "completeBatchConfig"},
                     std::move(*keep));
}

}  // namespace batch_calls

void register_batch_exports() {
  using namespace batch_calls;
  declare_batch_config();
  declare_batch_result();
  commit_batch_config_members();
  commit_batch_result_members();
  napi::register_function_export("completeBatch", napi::js_callback<js_complete_batch>,
                                 "complete_batch");
  napi::register_function_export("completeBatchConfig", napi::js_callback<js_complete_batch_config>,
                                 "complete_batch_config");
}

}  // namespace vornek::node::batch
