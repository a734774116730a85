#pragma once
// `BatchResult`: what a batch of completions resolves with. One outcome per conversation in input
// order, the failures' texts at their indices, and the usage and cost of the successes added up.
// Built once when the batch ends and never changed; every read of `responses` or `errors` makes
// new JavaScript objects. JavaScript cannot construct one.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/llm_error.hpp"
#include "llm/model_response.hpp"
#include "llm/token_usage.hpp"
#include "napi/values/primitives.hpp"

namespace vornek::llm {
struct BatchResult;
}

namespace vornek::node::batch {

struct JsBatchResult {
  static constexpr std::string_view kJsName = "BatchResult";
  static constexpr std::string_view kNativePath = "vornek_node::batch::JsBatchResult";
  std::vector<std::expected<llm::ModelResponse, llm::LlmError>> responses;
  //! At each failed index the error's display text; none where the conversation succeeded.
  std::vector<std::optional<std::string>> errors;
  std::optional<llm::TokenUsage> total_usage;
  std::optional<double> total_cost;  //!< US dollars

  static JsBatchResult from_batch(llm::BatchResult batch);
  //! "BatchResult(length=3, successCount=2, totalCost=Some(0.0035))"; "None" without a cost.
  std::string to_string() const;
};

//! Declares `BatchResult`.
void declare_batch_result();
//! Commits the members of `BatchResult`: the seven getters and `toString`.
void commit_batch_result_members();

}  // namespace vornek::node::batch

namespace vornek::napi {

//! A new `BatchResult` instance owning the result.
template <>
struct ToNapiValue<node::batch::JsBatchResult> {
  static Result<napi_value> to_napi_value(napi_env env, node::batch::JsBatchResult value);
};

}  // namespace vornek::napi
