#include "node/workflow/step_bridge.hpp"

namespace vornek::node::workflow {

class StepHandlerFunction {};

napi::Result<JsStepRecord> make_js_step_record(napi_env, std::string, std::vector<std::string>,
                                               napi_value, std::optional<double>,
                                               std::optional<llm::RetryConfig>) {
  return std::unexpected(napi::Error(napi::Status::GenericFailure, "not available yet"));
}

napi::Result<core::StepRegistration> clone_step_registration(const JsStepRecord&) {
  return std::unexpected(napi::Error(napi::Status::GenericFailure, "not available yet"));
}

}  // namespace vornek::node::workflow
