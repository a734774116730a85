#pragma once
// SessionPausePolicy: what a snapshot of a paused run does with the live session references it
// finds. A workflow carries one; the run copies it into its context at start.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace vornek::core {

//! One byte; the value is the number.
enum class SessionPausePolicy : std::uint8_t {
  PickleOrError = 0,
  PickleOrSerialize = 1,
  WarnDrop = 2,
  HardError = 3,
};

//! Each policy with its name, in value order; used in both directions.
inline constexpr std::array<std::pair<SessionPausePolicy, std::string_view>, 4>
    kSessionPausePolicyNames = {{
        {SessionPausePolicy::PickleOrError, "PickleOrError"},
        {SessionPausePolicy::PickleOrSerialize, "PickleOrSerialize"},
        {SessionPausePolicy::WarnDrop, "WarnDrop"},
        {SessionPausePolicy::HardError, "HardError"},
    }};

constexpr std::string_view session_pause_policy_name(SessionPausePolicy policy) noexcept {
  return kSessionPausePolicyNames[static_cast<std::size_t>(policy)].second;
}

constexpr std::optional<SessionPausePolicy> session_pause_policy_from_name(
    std::string_view name) noexcept {
  for (const auto& [policy, text] : kSessionPausePolicyNames) {
    if (text == name) return policy;
  }
  return std::nullopt;
}

}  // namespace vornek::core
