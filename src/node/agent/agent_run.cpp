/*
 * Turns a JavaScript call into one run of the agent loop and a promise for its outcome.
 * `start_run` reads every argument synchronously into a `RunInputs`, and the coroutine `run_body`
 * then works from that native data alone. Events travel the other way: the loop calls the sink,
 * `js_agent_event` flattens the event, and `event_arguments` builds the object passed to the
 * listener. Both exported functions share this path and differ only in `RunKind`, which decides
 * where the options sit and whether a sink exists.
 */
#include "node/agent/agent_run.hpp"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/overloaded.hpp"
#include "common/try.hpp"
#include "llm/agent_loop.hpp"
#include "napi/async_runtime.hpp"
#include "napi/callback.hpp"
#include "napi/object_wrap.hpp"
#include "napi/threadsafe_function.hpp"
#include "napi/values/fields.hpp"
#include "napi/values/json.hpp"
#include "napi/values/optional.hpp"
#include "napi/values/result_object.hpp"
#include "node/agent/agent_result.hpp"
#include "node/agent/js_agent_tool.hpp"
#include "node/errors/llm_error.hpp"
#include "node/providers/model.hpp"
#include "node/types/message_lists.hpp"
#include "node/types/tool_definition_lists.hpp"

// g++ 12 inlines Asio's coroutine-frame allocator into these coroutines and then takes the
// frame's class-specific operator delete for a mismatch with the ::operator new inside it; they
// do pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::node::agent {

namespace {

using napi::Result;

// ---- Options ----

constexpr std::string_view kOptionsType = "JsAgentRunOptions";

// Reads the options field by field; the first field that fails to convert ends the call with its
// error. Undefined or null options give an untouched `AgentConfig`.
Result<llm::AgentConfig> read_agent_run_options(napi_env env, napi_value value) {
  llm::AgentConfig config;
  VORNEK_TRY_VALUE(none, napi::is_nullish(env, value));
  if (*none) return config;
  napi::FieldReader read(env, value, kOptionsType);
  // The 32-bit counts are taken as unsigned, as the wire's counts are: -1 is 4294967295.
  VORNEK_TRY_VALUE(max_iterations, read.nullable<std::int32_t>("maxIterations"));
  // A missing or null number leaves the default that `AgentConfig` already holds, as it does for
  // `temperature` and `maxTokens` below.
  if (*max_iterations) config.max_iterations = static_cast<std::uint32_t>(**max_iterations);
  VORNEK_TRY_ASSIGN(config.system_prompt, read.nullable<std::string>("systemPrompt"));
  VORNEK_TRY_VALUE(temperature, read.nullable<double>("temperature"));
  // Narrowed to single precision, so 0.7 is kept as about 0.69999999.
  if (*temperature) config.temperature = static_cast<float>(**temperature);
  VORNEK_TRY_VALUE(max_tokens, read.nullable<std::int32_t>("maxTokens"));
  if (*max_tokens) config.max_tokens = static_cast<std::uint32_t>(**max_tokens);
  VORNEK_TRY_VALUE(add_finish, read.nullable<bool>("addFinishTool"));
  // Unlike the numbers above, a missing flag is written as false, whatever default the config
  // holds.
  config.add_finish_tool = add_finish->value_or(false);
  VORNEK_TRY_VALUE(no_finish, read.nullable<bool>("noFinishTool"));
  config.no_finish_tool = no_finish->value_or(false);
  VORNEK_TRY_ASSIGN(config.finish_tool_name, read.nullable<std::string>("finishToolName"));
  VORNEK_TRY_VALUE(concurrency, read.nullable<std::int32_t>("toolConcurrency"));
  // The value is still signed here, so -2 is refused with "expected 0 (no limit) or more, got -2",
  // reported against `toolConcurrency`. A missing or null value skips the check and becomes 0
  // below.
  if (*concurrency && **concurrency < 0) {
    // A negative limit has no meaning; refused here rather than run as some other limit.
    return std::unexpected(napi::object_field_error(
        napi::Error(napi::Status::InvalidArg,
                    "expected 0 (no limit) or more, got " + std::to_string(**concurrency)),
        kOptionsType, "toolConcurrency"));
  }
  config.tool_concurrency = concurrency->value_or(0);
  return config;
}

// ---- Events ----

//! One event as `onEvent` receives it; unset fields are left out of the object.
struct JsAgentEvent {
  // One of "toolCalled", "toolResult", "toolError" or "iterationComplete"; it decides which of the
  // optional fields are set.
  std::string kind;
  std::uint32_t iteration = 0;
  std::optional<std::string> tool_name = {};
  // Set for "toolCalled" only; the result and error events carry the tool's name without an id.
  std::optional<std::string> tool_call_id = {};
  std::optional<napi::JsonValue> arguments = {};
  std::optional<napi::JsonValue> result = {};
  std::optional<std::string> error = {};
  std::optional<bool> had_tool_calls = {};
};

using EventFunction = napi::ThreadsafeFunction<JsAgentEvent>;

// Takes the event by value so that the handlers can move its strings and JSON out instead of
// copying them. There is no catch-all handler, so a new event alternative does not compile until
// it gets a case here.
JsAgentEvent js_agent_event(llm::agent::AgentEvent event) {
  return std::visit(common::Overloaded{
                        [](llm::agent::ToolCalledEvent& e) {
                          return JsAgentEvent{.kind = "toolCalled",
                                              .iteration = e.iteration,
                                              .tool_name = std::move(e.call.name),
                                              .tool_call_id = std::move(e.call.id),
                                              .arguments = std::move(e.call.arguments.get())};
                        },
                        [](llm::agent::ToolResultEvent& e) {
                          return JsAgentEvent{.kind = "toolResult",
                                              .iteration = e.iteration,
                                              .tool_name = std::move(e.tool_name),
                                              .result = std::move(e.result.get())};
                        },
                        [](llm::agent::ToolErrorEvent& e) {
                          // A failed tool fills both `result` and `error`, so a listener must look
                          // at `kind`, not at the presence of `result`, to tell failure from
                          // success.
                          return JsAgentEvent{.kind = "toolError",
                                              .iteration = e.iteration,
                                              .tool_name = std::move(e.tool_name),
                                              .result = std::move(e.result.get()),
                                              .error = std::move(e.error)};
                        },
                        [](llm::agent::IterationCompleteEvent& e) {
                          // A false `had_tool_calls` still counts as set, so the listener receives
                          // `hadToolCalls: false` rather than a missing field.
                          return JsAgentEvent{.kind = "iterationComplete",
                                              .iteration = e.iteration,
                                              .had_tool_calls = e.had_tool_calls};
                        },
                    },
                    event);
}

// Builds the listener's argument list, a single object with camelCase keys. The fields are moved
// out, so the event is spent afterwards.
Result<std::vector<napi_value>> event_arguments(napi_env env, JsAgentEvent& event) {
  napi::ResultObject out(env);
  out.required("kind", std::move(event.kind)).required("iteration", event.iteration);
  out.optional("toolName", std::move(event.tool_name))
      .optional("toolCallId", std::move(event.tool_call_id))
      .optional("arguments", std::move(event.arguments))
      .optional("result", std::move(event.result))
      .optional("error", std::move(event.error))
      .optional("hadToolCalls", event.had_tool_calls);
  VORNEK_TRY_VALUE(object, out.finish());
  return std::vector<napi_value>{*object};
}

// ---- The run ----

enum class RunKind { Plain, WithEvents };

struct RunInputs {
  std::shared_ptr<llm::CompletionModel> provider;
  std::vector<llm::ChatMessage> messages;
  std::vector<llm::SharedTool> tools;
  std::shared_ptr<const EventFunction> events;  //!< null for runAgent
  llm::AgentConfig config;
};

// Parameters are taken by value so that the coroutine's frame owns them: `start_run` has usually
// returned long before the body finishes, and references into it would dangle.
runtime::Awaitable<Result<JsAgentResult>> run_body(RunInputs inputs, RunKind kind) {
  // A missing provider fails through the promise, and only after all arguments were converted, so
  // a bad argument is reported first.
  if (!inputs.provider) {
    co_return std::unexpected(napi::Error(
        napi::Status::GenericFailure,
        kind == RunKind::Plain ? "Model subclass support in Node is not yet implemented. Use "
                                 "Model.custom(hostObject) factory instead."
                               : "runAgentWithCallback() is not supported on subclassed Model "
                                 "instances"));
  }
  // Stays empty for `runAgent`, which has no listener.
  llm::agent::AgentEventSink sink;
  if (inputs.events) {
    sink = [events = inputs.events](llm::agent::AgentEvent event) {
      // Never waits: the queue is unlimited. A function already gone drops the event.
      events->call(js_agent_event(std::move(event)), napi_tsfn_blocking);
    };
  }
  // Everything but `inputs.events` is moved into the loop; that pointer is needed again below to
  // wait for the queue.
  auto running = llm::agent::run_agent_loop(std::move(inputs.provider), std::move(inputs.messages),
                                            std::move(inputs.tools), std::move(inputs.config),
                                            std::move(sink));
  std::expected<llm::AgentResult, llm::LlmError> outcome = co_await std::move(running);
  // The promise settles by another route than the events: wait until JavaScript has seen every
  // event, so that a caller reading its events after the await sees all of them.
  if (inputs.events) co_await inputs.events->drained();
  // Looked at only after the wait above, so a run that fails also delivers its events before the
  // promise rejects.
  if (!outcome) co_return std::unexpected(errors::llm_error_to_napi(outcome.error()));
  co_return JsAgentResult::from_agent_result(std::move(*outcome));
}

// Six arguments are read for both forms. Each conversion returns early on failure, so no run
// starts from partly read input.
Result<napi_value> start_run(napi_env env, napi_callback_info info, RunKind kind) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<6>(env, info));
  napi_value* args = call->args.data();
  VORNEK_TRY_VALUE(keep, napi::keep_until_settled(env, {args[0], args[1]}));
  VORNEK_TRY_VALUE(model, napi::unwrap<providers::JsModel>(env, args[0]));
  RunInputs inputs;
  // Shares ownership of the provider with the model. It may be null, which `run_body` reports.
  inputs.provider = (*model)->provider;
  // Copied now: the run must not read JavaScript objects that the caller may drop at once.
  VORNEK_TRY_ASSIGN(inputs.messages, types::chat_messages_from_js(env, args[1]));
  VORNEK_TRY_VALUE(definitions, types::read_tool_def_list(env, args[2]));
  VORNEK_TRY_VALUE(handler, create_tool_handler(env, args[3]));
  std::size_t options_at = 4;
  if (kind == RunKind::WithEvents) {
    VORNEK_TRY_VALUE(
        events, EventFunction::create(env, args[4], event_arguments, napi::ThreadsafeMode::Weak));
    // Shared because two holders need it: the sink to queue events, and `run_body` to wait until
    // they are delivered.
    inputs.events = std::make_shared<const EventFunction>(std::move(*events));
    // The listener takes position 4, which moves the options to 5.
    options_at = 5;
  }
  VORNEK_TRY_ASSIGN(inputs.config, read_agent_run_options(env, args[options_at]));
  // Every tool shares the one handler.
  inputs.tools = js_agent_tools(std::move(*definitions), std::move(*handler));
  return napi::execute_future<JsAgentResult>(env, run_body(std::move(inputs), kind),
                                             std::move(*keep));
}

}  // namespace

// Called as runAgent(model, messages, tools, toolHandler, options?).
napi::Result<napi_value> js_run_agent(napi_env env, napi_callback_info info) {
  return start_run(env, info, RunKind::Plain);
}

// Called as runAgentWithCallback(model, messages, tools, toolHandler, onEvent, options?).
napi::Result<napi_value> js_run_agent_with_callback(napi_env env, napi_callback_info info) {
  return start_run(env, info, RunKind::WithEvents);
}

}  // namespace vornek::node::agent
