// The native steps that the peer tests run on a serving VornekPeerServer (JavaScript cannot
// register steps): "peer-test::echo" stops with its input; "peer-test::keep" inserts a
// serializable value (type tag `tag`, the bytes of `data`), waits `delayMs`, appends a line to
// `markFile` when one is named (so a test sees whether the run got that far) and stops with
// {"key": the value's key}.
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "core/context.hpp"
#include "core/step_registry.hpp"
#include "core/type_tagged_frame.hpp"
#include "events/start_event.hpp"
#include "events/stop_event.hpp"
#include "napi/module_register.hpp"
#include "napi/values/primitives.hpp"
#include "runtime/time.hpp"
#include "test_support.hpp"

// g++ 12 inlines Asio's coroutine-frame allocator into these coroutines and then takes the
// frame's class-specific operator delete for a mismatch with the ::operator new inside it; they
// do pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::test {
namespace {

using core::StepOutput;
using core::WorkflowError;
using Outcome = std::expected<StepOutput, WorkflowError>;

nlohmann::json input_of(const events::EventBox& event) {
  const auto* start = dynamic_cast<const events::StartEvent*>(event.get());
  return start ? start->data() : nlohmann::json();
}

StepOutput stop_with(nlohmann::json result) {
  return StepOutput::single(std::make_unique<events::StopEvent>(std::move(result)));
}

runtime::Awaitable<Outcome> echo(events::EventBox event, core::Context) {
  co_return stop_with(input_of(event));
}

runtime::Awaitable<Outcome> keep(events::EventBox event, core::Context context) {
  const nlohmann::json input = input_of(event);
  const std::string tag = input.value("tag", std::string("peer-test"));
  const std::string data = input.value("data", std::string());
  auto value = std::make_shared<core::TypeTaggedValue>(
      tag, std::vector<std::uint8_t>(data.begin(), data.end()));
  auto getting = context.session_refs();
  auto registry = co_await std::move(getting);
  auto inserting = registry->insert_serializable(core::SerializableObject(value));
  auto key = co_await std::move(inserting);
  if (!key)
    co_return std::unexpected(WorkflowError::sub_workflow_failed("keep", key.error().message()));
  if (const auto delay = input.value("delayMs", 0); delay > 0) {
    co_await runtime::sleep(std::chrono::milliseconds(delay));
  }
  if (const auto mark = input.value("markFile", std::string()); !mark.empty()) {
    std::ofstream(mark, std::ios::app) << "finished\n";
  }
  co_return stop_with({{"key", key->to_string()}});
}

core::StepRegistration step(const char* name, core::StepHandlerFn handler) {
  return core::StepRegistration{
      .name = name,
      .accepts = {events::StartEvent::type_name},
      .handler = std::make_shared<const core::StepHandlerFn>(std::move(handler)),
  };
}

}  // namespace

void register_peer_step_exports() {
  napi::register_function_export(
      "registerPeerTestSteps",
      napi::js_callback<[](napi_env env, napi_callback_info) -> napi::Result<napi_value> {
        auto& registry = core::StepDeserializerRegistry::global();
        registry.register_step("peer-test::echo", [] { return step("echo", echo); });
        registry.register_step("peer-test::keep", [] { return step("keep", keep); });
        return napi::to_napi(env, napi::Undefined{});
      }>);
}

}  // namespace vornek::test
