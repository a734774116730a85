#pragma once
// ErrorBody: the JSON error reply of a peer's HTTP endpoint, {"error": text}. A caller that
// cannot read it shows the raw reply instead.

#include <expected>
#include <string>
#include <string_view>

#include "codec/error.hpp"

namespace vornek::llm {

struct ErrorBody {
  std::string error;

  //! Reads the whole reply text: one value with only white space around it; other keys are
  //! skipped. Failures carry the line and column.
  static std::expected<ErrorBody, codec::CodecError> deserialize(std::string_view text);
};

}  // namespace vornek::llm
