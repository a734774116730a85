#include "napi/async_runtime.hpp"

#include <asio/co_spawn.hpp>

#include "common/fatal.hpp"
#include "napi/runtime_slot.hpp"
#include "runtime/runtime_asio.hpp"

namespace vornek::napi::detail {

std::string abnormal_end_reason(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const char* text) {
    return text != nullptr ? std::string(text) : std::string("Panic in async function");
  } catch (...) {
    return "Panic in async function";
  }
}

void spawn_with_watcher(asio::awaitable<void> body,
                        std::move_only_function<void(std::string reason)> on_abnormal_end) {
  auto runtime = current_runtime();
  if (!runtime) fatal("Access to the task runtime failed in spawn: no runtime");
  // The completion handler is the watcher: it sees how the body ended. A body cancelled by the
  // runtime's shutdown never completes, so its promise stays pending.
  // Started on the JavaScript thread, the body runs on the loop that thread hosts.
  asio::co_spawn(runtime::task_executor(*runtime), std::move(body),
                 [on_end = std::move(on_abnormal_end)](std::exception_ptr failure) mutable {
                   if (failure) on_end(abnormal_end_reason(failure));
                 });
}

}  // namespace vornek::napi::detail

namespace vornek::napi {

Result<SettleHook> keep_until_settled(napi_env env, std::initializer_list<napi_value> objects) {
  std::vector<JsRef> refs;
  refs.reserve(objects.size());
  for (napi_value object : objects) {
    if (object == nullptr)
      return std::unexpected(Error(Status::InvalidArg, "referenced ptr is null"));
    napi_status status;
    JsRef ref = JsRef::create(env, object, RefKind::Value, &status);
    if (!ref) return std::unexpected(napi_failure(status, "failed to create napi ref"));
    refs.push_back(std::move(ref));
  }
  return SettleHook([refs = std::move(refs)](napi_env) mutable { refs.clear(); });
}

}  // namespace vornek::napi
