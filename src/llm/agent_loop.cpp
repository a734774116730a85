#include "llm/agent_loop.hpp"

#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include "llm/agent_helpers.hpp"
#include "llm/completion_model.hpp"
#include "llm/finish_tools.hpp"
#include "llm/model_request.hpp"
#include "llm/tool_execution.hpp"
#include "runtime/join_children.hpp"
#include "runtime/semaphore.hpp"

// g++ 12 inlines Asio's coroutine-frame allocator into the loop and then takes the frame's
// class-specific operator delete for a mismatch with the ::operator new inside it; they do pair
// up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::llm::agent {

namespace {

using ToolOutcome = std::expected<ToolOutput, LlmError>;

// The tools a run offers, in order: the caller's, "finish" when asked for, then the exit tool
// unless it is switched off or one of the others already has its name.
std::vector<SharedTool> offered_tools(std::vector<SharedTool> tools, const AgentConfig& config) {
  if (config.add_finish_tool) tools.push_back(std::make_shared<const FinishTool>());
  if (!config.no_finish_tool) {
    std::string name = config.finish_tool_name.value_or("finish_workflow");
    if (!find_tool(tools, name))
      tools.push_back(std::make_shared<const FinishWorkflowTool>(std::move(name)));
  }
  return tools;
}

std::vector<ToolDefinition> definitions_of(const std::vector<SharedTool>& tools) {
  std::vector<ToolDefinition> definitions;
  definitions.reserve(tools.size());
  for (const SharedTool& tool : tools) definitions.push_back(tool->definition());
  return definitions;
}

ModelRequest iteration_request(const std::vector<ChatMessage>& messages,
                               const std::vector<ToolDefinition>& tools,
                               const AgentConfig& config) {
  ModelRequest request;
  request.messages = messages;
  request.tools = tools;
  request.temperature = config.temperature;
  request.max_tokens = config.max_tokens;
  return request;
}

void add_cost(std::optional<double>& total, const ModelResponse& response) {
  if (response.cost) total = total.value_or(0.0) + *response.cost;
}

// What the calls of one iteration and the waiting loop share. Everything runs on the run's
// strand, so nothing here needs a lock.
struct CallsState {
  explicit CallsState(std::size_t n) : outcomes(n) {}

  std::vector<std::optional<ToolOutcome>> outcomes;
};

runtime::Awaitable<void> run_one_call(std::shared_ptr<CallsState> state, std::size_t index,
                                      ToolCall call, std::vector<SharedTool> tools,
                                      std::shared_ptr<const runtime::Semaphore> limiter) {
  try {
    SharedTool tool = find_tool(tools, call.name);
    auto executing = execute_tool_call(std::move(call.name), std::move(call.arguments.get()),
                                       std::move(tools), std::move(tool), std::move(limiter));
    ToolOutcome outcome = co_await std::move(executing);
    state->outcomes[index].emplace(std::move(outcome));
  } catch (const std::system_error& error) {
    if (error.code() == asio::error::operation_aborted) throw;  // nobody waits any more
    state->outcomes[index].emplace(std::unexpected(LlmError::tool(error.what())));
  } catch (const std::exception& error) {
    // A tool must not end the run: what it threw becomes its error, as any failure would.
    state->outcomes[index].emplace(std::unexpected(LlmError::tool(error.what())));
  }
}

// Runs every call at once and returns their outcomes in call order, whatever order they end in.
// With a limiter, permits go out in call order: each call is entered in turn on this strand and
// asks for its permit before the next one starts.
runtime::Awaitable<std::vector<ToolOutcome>> run_calls(
    const std::vector<ToolCall>& calls, const std::vector<SharedTool>& tools,
    std::shared_ptr<const runtime::Semaphore> limiter) {
  auto state = std::make_shared<CallsState>(calls.size());
  auto joined = runtime::join_children(calls.size(), [&](std::size_t i) {
    return run_one_call(state, i, calls[i], tools, limiter);
  });
  co_await std::move(joined);
  std::vector<ToolOutcome> outcomes;
  outcomes.reserve(calls.size());
  for (auto& outcome : state->outcomes) outcomes.push_back(std::move(*outcome));
  co_return outcomes;
}

// The run's fixed parts and the conversation as it grows.
struct Run {
  std::shared_ptr<CompletionModel> model;
  std::vector<ChatMessage> messages;
  std::vector<SharedTool> tools;
  std::vector<ToolDefinition> definitions;
  AgentConfig config;
  AgentEventSink sink;
  std::optional<double> total_cost;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

  void emit(AgentEvent event) const {
    if (sink) sink(std::move(event));
  }

  AgentResult answered(ModelResponse response, std::uint32_t iterations) {
    AgentResult result;
    result.response = std::move(response);
    result.messages = messages;
    result.iterations = iterations;
    result.total_cost = total_cost;
    result.timing = RequestTiming::from_elapsed(start);
    return result;
  }

  // Appends one tool message per call, in call order, and reports each outcome.
  void record_outcomes(std::uint32_t iteration, const std::vector<ToolCall>& calls,
                       std::vector<ToolOutcome> outcomes) {
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const ToolCall& call = calls[i];
      if (outcomes[i]) {
        emit(ToolResultEvent{iteration, call.name, outcomes[i]->data});
        messages.push_back(
            ChatMessage::tool_result_message(call.id, call.name, std::move(*outcomes[i])));
        continue;
      }
      std::string message = outcomes[i].error().message();
      codec::JsonValue data = {{"error", message}};
      emit(ToolErrorEvent{iteration, call.name, data, message});
      messages.push_back(
          ChatMessage::tool_result_message(call.id, call.name, ToolOutput{std::move(data)}));
    }
  }
};

// The exit tool among the calls, if one was called: the first call whose tool is one.
const ToolCall* exit_call(const std::vector<ToolCall>& calls,
                          const std::vector<SharedTool>& tools) {
  for (const ToolCall& call : calls) {
    SharedTool tool = find_tool(tools, call.name);
    if (tool && tool->is_exit()) return &call;
  }
  return nullptr;
}

}  // namespace

runtime::Awaitable<std::expected<AgentResult, LlmError>> run_agent_loop(
    std::shared_ptr<CompletionModel> model, std::vector<ChatMessage> messages,
    std::vector<SharedTool> tools, AgentConfig config, AgentEventSink sink) {
  Run run{.model = std::move(model),
          .messages = std::move(messages),
          .tools = {},
          .definitions = {},
          .config = std::move(config),
          .sink = std::move(sink),
          .total_cost = std::nullopt};
  if (run.config.system_prompt) {
    run.messages.insert(run.messages.begin(),
                        ChatMessage{.role = ChatRole::System,
                                    .content = MessageContent(*run.config.system_prompt)});
  }
  run.tools = offered_tools(std::move(tools), run.config);
  run.definitions = definitions_of(run.tools);

  for (std::uint32_t i = 0; i < run.config.max_iterations; ++i) {
    auto asking = run.model->complete(iteration_request(run.messages, run.definitions, run.config));
    std::expected<ModelResponse, LlmError> response = co_await std::move(asking);
    if (!response) co_return std::unexpected(std::move(response.error()));
    add_cost(run.total_cost, *response);

    if (response->tool_calls.empty()) {
      run.emit(IterationCompleteEvent{i, false});
      co_return run.answered(std::move(*response), i);
    }
    if (run.config.add_finish_tool) {
      auto finished = AgentResult::from_finish_answer(*response, run.messages, i, std::nullopt,
                                                      run.total_cost, run.start);
      if (finished) co_return std::move(*finished);
    }
    run.messages.push_back(ChatMessage{.role = ChatRole::Assistant,
                                       .content = MessageContent(response->content.value_or("")),
                                       .tool_calls = response->tool_calls});
    if (const ToolCall* exit = exit_call(response->tool_calls, run.tools)) {
      run.emit(ToolCalledEvent{i, *exit});
      run.emit(ToolResultEvent{i, exit->name, exit->arguments});
      run.emit(IterationCompleteEvent{i, true});
      co_return AgentResult::from_finish_workflow(exit->arguments.get(), *response, run.messages, i,
                                                  run.total_cost, std::nullopt, run.start);
    }
    for (const ToolCall& call : response->tool_calls) run.emit(ToolCalledEvent{i, call});
    std::shared_ptr<const runtime::Semaphore> limiter;
    if (run.config.tool_concurrency > 0) {
      limiter = std::make_shared<const runtime::Semaphore>(
          static_cast<std::size_t>(run.config.tool_concurrency));
    }
    auto running = run_calls(response->tool_calls, run.tools, std::move(limiter));
    std::vector<ToolOutcome> outcomes = co_await std::move(running);
    run.record_outcomes(i, response->tool_calls, std::move(outcomes));
    run.emit(IterationCompleteEvent{i, true});
  }

  auto closing = run.model->complete(final_answer_request(run.messages, run.config));
  std::expected<ModelResponse, LlmError> response = co_await std::move(closing);
  if (!response) co_return std::unexpected(std::move(response.error()));
  add_cost(run.total_cost, *response);
  co_return run.answered(std::move(*response), run.config.max_iterations);
}

}  // namespace vornek::llm::agent
