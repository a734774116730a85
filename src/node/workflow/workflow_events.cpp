#include "node/workflow/workflow_events.hpp"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <utility>
#include <variant>
#include <vector>

#include "events/dynamic_event.hpp"
#include "napi/runtime_slot.hpp"
#include "napi/values/json.hpp"
#include "node/workflow/event_json.hpp"
#include "runtime/runtime.hpp"

// g++ 12 inlines Asio's coroutine-frame allocator into some of these coroutines and then takes
// the frame's class-specific operator delete for a mismatch with the ::operator new inside it;
// they do pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::node::workflow {
namespace {

napi::Result<std::vector<napi_value>> event_arguments(napi_env env, EventCall& call) {
  auto value = napi::to_napi(env, call.event.get());
  if (!value) return std::unexpected(std::move(value.error()));
  return std::vector<napi_value>(1, *value);
}

runtime::Awaitable<void> forward(core::EventStream stream,
                                 std::shared_ptr<const EventCallback> callback,
                                 std::shared_ptr<void> delivered) {
  for (;;) {
    auto reading = stream.next();
    std::optional<core::StreamItem> item = co_await std::move(reading);
    if (!item) break;
    // Events lost to lag are skipped without a report.
    const auto* published = std::get_if<core::StreamEvent>(&*item);
    if (published == nullptr) continue;
    if (published->event().event_type() == events::DynamicEvent::stream_end_type_name) break;
    nlohmann::json json = event_to_js_json(published->event());
    strip_native_ref(json);
    callback->call(EventCall{events::JsonValue(std::move(json)), delivered}, napi_tsfn_nonblocking);
  }
}

}  // namespace

napi::Result<std::shared_ptr<const EventCallback>> make_event_callback(napi_env env,
                                                                       napi_value function) {
  auto made = EventCallback::create(env, function, event_arguments, napi::ThreadsafeMode::Weak);
  if (!made) return std::unexpected(std::move(made.error()));
  return std::make_shared<const EventCallback>(std::move(*made));
}

runtime::JoinHandle<void> spawn_event_forwarder(core::EventStream stream,
                                                std::shared_ptr<const EventCallback> callback,
                                                std::shared_ptr<void> delivered) {
  // Callers are bodies running on the runtime, which the forwarder runs beside.
  std::shared_ptr<runtime::Runtime> rt = runtime::Runtime::current();
  if (!rt) rt = napi::current_runtime();
  return runtime::spawn(*rt, forward(std::move(stream), std::move(callback), std::move(delivered)));
}

}  // namespace vornek::node::workflow
