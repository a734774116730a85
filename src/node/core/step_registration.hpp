#pragma once
// `StepRegistration`: a read-only view of a step definition (name, accepted and emitted event
// types, concurrency limit). Only native code makes instances.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vornek::node::workflow_state {

struct JsStepRegistration {
  static constexpr std::string_view kJsName = "StepRegistration";
  static constexpr std::string_view kNativePath = "vornek_node::core::step::JsStepRegistration";
  std::string name;
  std::vector<std::string> accepts;
  std::vector<std::string> emits;
  std::uint64_t max_concurrency = 0;
};

//! Commits the member block of `StepRegistration`.
void commit_step_registration_members();

}  // namespace vornek::node::workflow_state
