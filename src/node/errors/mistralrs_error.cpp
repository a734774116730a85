/*
 * Converts a mistral.rs back-end error to a binding error, using its kind as the index into a
 * table of class names.
 */
#include "node/errors/mistralrs_error.hpp"

#include <array>
#include <string_view>

#include "llm/mistralrs/mistralrs_error.hpp"

namespace vornek::node::errors {

namespace {

using Kind = llm::mistralrs::MistralRsError::Kind;

// The class of each kind, in the kinds' order.
constexpr std::array<std::string_view, 5> kMistralRsErrorClasses = {
    "MistralRsInvalidOptionsError",      // InvalidOptions
    "MistralRsInitError",                // Init
    "MistralRsInferenceError",           // Inference
    "MistralRsEngineNotAvailableError",  // EngineNotAvailable
    "MistralRsAdapterFailedError",       // AdapterFailed
};
// Ties the table's length to the last kind: AdapterFailed is 4, and 4 + 1 matches the 5 entries.
// Only the count is checked, so the order must be kept by hand.
static_assert(static_cast<std::size_t>(Kind::AdapterFailed) + 1 == kMistralRsErrorClasses.size());

}  // namespace

napi::Error mistralrs_error_to_napi(const llm::mistralrs::MistralRsError& error) {
  napi::Error out(napi::Status::GenericFailure, error.message());
  out.class_name = kMistralRsErrorClasses[static_cast<std::size_t>(error.kind())];
  return out;
}

}  // namespace vornek::node::errors
