#pragma once
// `AgentResult`: what an agent run resolves with: the response that ended it, the conversation
// as it stood at the end (as JSON values), the number of iterations whose tools ran and the
// summed cost. Made only by the agent functions, never changed; getters convert on every read,
// so each read of `response` or `messages` gives a new object.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "events/owned_json.hpp"
#include "llm/agent_result.hpp"
#include "llm/model_response.hpp"
#include "napi/values/primitives.hpp"

namespace vornek::node::agent {

struct JsAgentResult {
  static constexpr std::string_view kJsName = "AgentResult";
  static constexpr std::string_view kNativePath = "vornek_node::agent::JsAgentResult";
  llm::ModelResponse response;
  std::optional<double> total_cost;
  std::vector<events::OwnedJson> messages;  //!< each as ChatMessage::to_json_value writes it
  std::uint32_t iterations = 0;

  //! The run's result with its messages written as JSON; the first message that cannot be
  //! written fails with "Failed to serialize ChatMessage: " and the writer's text.
  static napi::Result<JsAgentResult> from_agent_result(llm::AgentResult result);
};

//! "AgentResult(iterations=2, cost=Some(0.25))", or "cost=None" without a cost.
std::string agent_result_text(const JsAgentResult& result);

void declare_agent_result_class();
void commit_agent_result_members();

}  // namespace vornek::node::agent

namespace vornek::napi {

//! A new `AgentResult` instance owning the result.
template <>
struct ToNapiValue<node::agent::JsAgentResult> {
  static Result<napi_value> to_napi_value(napi_env env, node::agent::JsAgentResult value);
};

}  // namespace vornek::napi
