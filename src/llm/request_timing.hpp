#pragma once
// RequestTiming: how long one request took, in milliseconds; each part may be unknown.
// JSON form: token_usage_codec.hpp.

#include <chrono>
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

  //! A timing measured here: only `total_ms`, the whole milliseconds from `start` to now on
  //! `Clock` (rounded down; a start in the future counts as no time).
  template <class Clock = std::chrono::steady_clock>
  static RequestTiming from_elapsed(typename Clock::time_point start) {
    return from_duration(Clock::now() - start);
  }

  //! Only `total_ms`: `elapsed` in whole milliseconds, 0 for a negative one.
  template <class Rep, class Period>
  static RequestTiming from_duration(std::chrono::duration<Rep, Period> elapsed) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    return RequestTiming{.total_ms = ms < 0 ? 0 : static_cast<std::uint64_t>(ms)};
  }

  //! Reads {"queue_ms", "execution_ms", "total_ms"} (each null or absent: unknown) or an array
  //! of the three, each given.
  static std::expected<RequestTiming, codec::CodecError> deserialize(codec::JsonValue value);
};

}  // namespace vornek::llm
