#include "node/pipeline/event_forwarder.hpp"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <utility>
#include <variant>

#include "napi/runtime_slot.hpp"
#include "node/workflow/event_json.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

// g++ 12 inlines Asio's coroutine-frame allocator into some of these coroutines and then takes
// the frame's class-specific operator delete for a mismatch with the ::operator new inside it;
// they do pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::node::pipeline_area {
namespace {

// The callback's object for one record; its keys come out in sorted order.
nlohmann::json record_object(const pipeline::PipelineStreamEvent& record) {
  nlohmann::json event = workflow::event_to_js_json(*record.event);
  workflow::strip_native_ref(event);
  nlohmann::json object = nlohmann::json::object();
  object["branchName"] = record.branch_name ? nlohmann::json(*record.branch_name) : nullptr;
  object["event"] = std::move(event);
  object["stageName"] = record.stage_name;
  object["workflowRunId"] = record.workflow_run_id.to_string();
  return object;
}

runtime::Awaitable<void> forward(pipeline::PipelineEventStream stream,
                                 std::shared_ptr<const workflow::EventCallback> callback) {
  for (;;) {
    auto reading = stream.next();
    std::optional<pipeline::PipelineStreamItem> item = co_await std::move(reading);
    if (!item) break;
    const auto* record = std::get_if<pipeline::PipelineStreamEvent>(&*item);
    if (record == nullptr || !record->event) continue;  // a lag notice
    callback->call(workflow::EventCall{events::JsonValue(record_object(*record)), nullptr},
                   napi_tsfn_nonblocking);
  }
}

}  // namespace

void spawn_pipeline_event_forwarder(pipeline::PipelineEventStream stream,
                                    std::shared_ptr<const workflow::EventCallback> callback) {
  // Callers are bodies running on the runtime, which the forwarder runs beside.
  std::shared_ptr<runtime::Runtime> rt = runtime::Runtime::current();
  if (!rt) rt = napi::current_runtime();
  (void)runtime::spawn(*rt, forward(std::move(stream), std::move(callback)));
}

}  // namespace vornek::node::pipeline_area
