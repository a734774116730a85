#pragma once
// The JSON error replies of HTTP services: ErrorBody, a peer endpoint's {"error": text}, which
// a caller that cannot read it shows raw; ProviderErrorBody, the message a model provider's
// error reply carries, if any.

#include <expected>
#include <optional>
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

namespace vornek::llm {

//! The JSON error reply of a model provider: one of {"detail": ...}, {"message": ...},
//! {"error": "..."} or {"error": {"message": ...}}, or the same three as a 3-element array.
struct ProviderErrorBody {
  //! The readable message of `body`: "detail", else "message", else "error" when they are
  //! strings, else the string "message" inside an object "error". None when the body is not
  //! such a reply (not one JSON value, a repeated key, a "detail" or "message" that is neither
  //! a string nor null) or holds none of them.
  static std::optional<std::string> message(std::string_view body);
};

}  // namespace vornek::llm
