#pragma once
// ReasoningTrace: the reasoning a model reports with a completion. JSON form: completion_codec.hpp.

#include <expected>
#include <optional>
#include <string>

#include "codec/error.hpp"
#include "codec/fwd.hpp"

namespace vornek::llm {

struct ReasoningTrace {
  std::string text;
  std::optional<std::string> signature = {};  //!< opaque text that accompanies the reasoning
  bool redacted = false;                      //!< the reasoning itself was withheld
  std::optional<std::string> effort = {};     //!< the reasoning effort, as reported
  friend bool operator==(const ReasoningTrace&, const ReasoningTrace&) = default;

  //! Reads an optional trace: null is none. `redacted` has no default: a trace without it fails.
  static std::expected<std::optional<ReasoningTrace>, codec::CodecError> deserialize(
      codec::JsonValue value);
};

}  // namespace vornek::llm
