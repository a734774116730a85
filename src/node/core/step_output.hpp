#pragma once
// `StepOutput`: what a step produced, as JSON events (one, several or none); and the
// `StepOutputKind` texts.

#include <array>
#include <cstdint>
#include <string_view>

#include "events/owned_json.hpp"

namespace vornek::node::workflow_state {

//! The kinds in their declared order.
enum class StepOutputKind : std::uint8_t { Single, Multiple, None };

//! The texts of the kinds, in the order of StepOutputKind.
inline constexpr std::array<std::string_view, 3> kStepOutputKinds = {"Single", "Multiple", "None"};

struct JsStepOutput {
  static constexpr std::string_view kJsName = "StepOutput";
  static constexpr std::string_view kNativePath = "vornek_node::core::step::JsStepOutput";
  events::OwnedJson events;  //!< a JSON array: empty for None, one element for Single
  StepOutputKind kind = StepOutputKind::None;
};

//! Commits the member block of `StepOutput`.
void commit_step_output_members();

}  // namespace vornek::node::workflow_state
