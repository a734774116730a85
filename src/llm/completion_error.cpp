#include "llm/completion_error.hpp"

#include <array>
#include <string_view>

namespace vornek::llm {

namespace {

// The fixed piece of each variant's sentence, in the variants' order; the variant's text, if it
// has one, follows it unchanged.
constexpr std::array<std::string_view, std::variant_size_v<CompletionError::Data>>
    kCompletionErrorTexts = {"model returned no content",
                             "model not found: ", "invalid response: ", "stream error: "};

}  // namespace

CompletionError CompletionError::empty_response() {
  return CompletionError(EmptyResponse{});
}
CompletionError CompletionError::model_not_found(std::string model) {
  return CompletionError(ModelNotFound{std::move(model)});
}
CompletionError CompletionError::invalid_response(std::string message) {
  return CompletionError(InvalidResponse{std::move(message)});
}
CompletionError CompletionError::stream(std::string message) {
  return CompletionError(Stream{std::move(message)});
}

std::string CompletionError::message() const {
  std::string out(kCompletionErrorTexts[data_.index()]);
  if (const auto* v = get<ModelNotFound>()) out += v->model;
  if (const auto* v = get<InvalidResponse>()) out += v->message;
  if (const auto* v = get<Stream>()) out += v->message;
  return out;
}

}  // namespace vornek::llm
