#pragma once
// The string enumerations of the workflow area: how JavaScript names a session pause policy and
// a join strategy, and the exported `SessionPausePolicy` object.

#include <array>
#include <string_view>
#include <utility>

#include "core/session_pause_policy.hpp"
#include "core/step.hpp"
#include "napi/error.hpp"
#include "napi/values/string_enum.hpp"

namespace vornek::napi {

template <>
struct StringEnum<core::SessionPausePolicy> {
  static constexpr std::string_view kName = "JsSessionPausePolicy";
  static constexpr std::array<std::pair<std::string_view, core::SessionPausePolicy>, 4> kVariants{{
      {"PickleOrError", core::SessionPausePolicy::PickleOrError},
      {"PickleOrSerialize", core::SessionPausePolicy::PickleOrSerialize},
      {"WarnDrop", core::SessionPausePolicy::WarnDrop},
      {"HardError", core::SessionPausePolicy::HardError},
  }};
};

template <>
struct StringEnum<core::JoinStrategy> {
  static constexpr std::string_view kName = "JsJoinStrategy";
  static constexpr std::array<std::pair<std::string_view, core::JoinStrategy>, 2> kVariants{{
      {"WaitAll", core::JoinStrategy::WaitAll},
      {"FirstCompletes", core::JoinStrategy::FirstCompletes},
  }};
};

}  // namespace vornek::napi

namespace vornek::node::workflow {

//! The `SessionPausePolicy` export: one read-only, non-enumerable property per policy, its value
//! the policy's name. Fails with the status of the failing call.
napi::Result<napi_value> session_pause_policy_object(napi_env env);

}  // namespace vornek::node::workflow
