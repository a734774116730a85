#pragma once
// RequestTiming: how long one request took, in milliseconds; each part may be unknown.
// JSON form: token_usage_codec.hpp.

#include <cstdint>
#include <expected>
#include <optional>

#include "codec/error.hpp"
#include "codec/fwd.hpp"

namespace vornek::llm {

struct RequestTiming {
  std::optional<std::uint64_t> queue_ms = {};      //!< waited in a queue before it started
  std::optional<std::uint64_t> execution_ms = {};  //!< ran
  std::optional<std::uint64_t> total_ms = {};      //!< from submission (or the call) to answer
  friend bool operator==(const RequestTiming&, const RequestTiming&) = default;

  //! Reads {"queue_ms", "execution_ms", "total_ms"} (each null or absent: unknown) or an array
  //! of the three, each given.
  static std::expected<RequestTiming, codec::CodecError> deserialize(codec::JsonValue value);
};

}  // namespace vornek::llm
