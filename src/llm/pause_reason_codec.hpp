#pragma once
// The record-codec table of PauseReason, for the history records that hold one. It brings in
// nlohmann/json.hpp.

#include <type_traits>

#include "codec/record.hpp"
#include "llm/pause_reason.hpp"

namespace vornek::llm {

constexpr auto codec_enum(std::type_identity<PauseReason>) {
  return codec::enumeration<PauseReason>(
      "PauseReason",
      {{"Manual", PauseReason::Manual}, {"InputRequired", PauseReason::InputRequired}});
}

}  // namespace vornek::llm
