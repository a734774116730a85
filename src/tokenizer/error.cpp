/*
 * Builds the display text of tokenizer errors: message() finds a fixed prefix by the error's kind
 * and puts it before the stored detail.
 */
#include "tokenizer/error.hpp"

namespace vornek::tokenizer {

namespace {

struct KindText {
  TokenizerError::Kind kind;
  std::string_view prefix;  //!< put before the detail
};

constexpr KindText k_texts[] = {
    {TokenizerError::Kind::Read, "cannot read tokenizer file: "},
    {TokenizerError::Kind::Json, "tokenizer.json is not valid JSON: "},
    {TokenizerError::Kind::Invalid, "invalid tokenizer.json: "},
    {TokenizerError::Kind::Unsupported, ""},
    {TokenizerError::Kind::Encode, "cannot encode text: "},
};

}  // namespace

TokenizerError TokenizerError::unsupported(std::string_view component, std::string_view type) {
  // The detail holds the whole sentence, which is why this kind's prefix in the table is empty.
  std::string text = "unsupported ";
  text.append(component).append(" type '").append(type).append("'");
  return {Kind::Unsupported, std::move(text)};
}

std::string TokenizerError::message() const {
  for (const auto& entry : k_texts)
    if (entry.kind == kind_) return std::string(entry.prefix) + detail_;
  // Reached only for a kind that has no row in k_texts.
  return detail_;
}

}  // namespace vornek::tokenizer
