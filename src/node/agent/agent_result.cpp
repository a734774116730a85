#include "node/agent/agent_result.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <utility>

#include "codec/float_text.hpp"
#include "napi/class_builder.hpp"
#include "napi/object_wrap.hpp"
#include "napi/values/json.hpp"
#include "napi/values/object.hpp"
#include "napi/values/optional.hpp"
#include "node/types/completion_response.hpp"
#include "node/types/members.hpp"

namespace vornek::napi {

Result<napi_value> ToNapiValue<node::agent::JsAgentResult>::to_napi_value(
    napi_env env, node::agent::JsAgentResult value) {
  return instance_from_native(env, std::move(value));
}

}  // namespace vornek::napi

namespace vornek::node::agent {

namespace {

using napi::Result;

Result<napi_value> result_iterations(napi_env env, const JsAgentResult& self) {
  return napi::to_napi(env, self.iterations);
}

Result<napi_value> result_messages(napi_env env, const JsAgentResult& self) {
  std::vector<napi::JsonValue> messages;
  messages.reserve(self.messages.size());
  for (const events::OwnedJson& message : self.messages) messages.push_back(message.get());
  return napi::to_napi(env, std::move(messages));
}

Result<napi_value> result_response(napi_env env, const JsAgentResult& self) {
  return napi::to_napi(env, types::JsCompletionResponse::from_model_response(self.response));
}

Result<napi_value> result_to_string(napi_env env, const JsAgentResult& self) {
  return napi::to_napi(env, agent_result_text(self));
}

Result<napi_value> result_total_cost(napi_env env, const JsAgentResult& self) {
  return napi::to_napi(env, self.total_cost);
}

}  // namespace

napi::Result<JsAgentResult> JsAgentResult::from_agent_result(llm::AgentResult result) {
  JsAgentResult out{.response = std::move(result.response),
                    .total_cost = result.total_cost,
                    .messages = {},
                    .iterations = result.iterations};
  out.messages.reserve(result.messages.size());
  for (const llm::ChatMessage& message : result.messages) {
    auto written = message.to_json_value();
    if (!written) {
      return std::unexpected(napi::Error(
          napi::Status::GenericFailure,
          "Failed to serialize ChatMessage: " + std::string(written.error().message())));
    }
    out.messages.emplace_back(std::move(*written));
  }
  return out;
}

std::string agent_result_text(const JsAgentResult& result) {
  std::string cost = result.total_cost
                         ? "Some(" + codec::format_f64_debug(*result.total_cost) + ")"
                         : std::string("None");
  return "AgentResult(iterations=" + std::to_string(result.iterations) + ", cost=" + cost + ")";
}

void declare_agent_result_class() {
  napi::declare_class(napi::class_id_of<JsAgentResult>(), JsAgentResult::kJsName);
}

void commit_agent_result_members() {
  using T = JsAgentResult;
  using types::member_callback;
  napi::ClassBlock(napi::class_id_of<T>(), T::kJsName)
      .getter("iterations", member_callback<T, result_iterations>)
      .getter("messages", member_callback<T, result_messages>)
      .getter("response", member_callback<T, result_response>)
      .method("toString", member_callback<T, result_to_string>)
      .getter("totalCost", member_callback<T, result_total_cost>)
      .commit();
}

}  // namespace vornek::node::agent
