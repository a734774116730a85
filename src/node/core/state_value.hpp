#pragma once
// `StateValue`: one value of one of the three kinds context state knows (JSON, bytes, natively
// serialized bytes), made by a static factory and read back; and the `StateValueKind` texts.

#include <array>
#include <string_view>

#include "core/state_value.hpp"

namespace vornek::node::workflow_state {

struct JsStateValue {
  static constexpr std::string_view kJsName = "StateValue";
  static constexpr std::string_view kNativePath = "vornek_node::core::value::JsStateValue";
  core::StateValue value;
};

//! The texts of the kinds, in the order of core::StateValue::Kind.
inline constexpr std::array<std::string_view, 3> kStateValueKinds = {"Json", "Bytes", "Native"};

//! Commits the member block of `StateValue`.
void commit_state_value_members();

}  // namespace vornek::node::workflow_state
