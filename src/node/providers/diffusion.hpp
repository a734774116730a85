#pragma once
// `DiffusionProvider`: the local image-diffusion back-end in JavaScript. Its runtime is not part
// of this build: `create` checks and keeps the generation settings, four getters read them back
// (with their defaults), and there is no generation member. `JsDiffusionScheduler` names the
// schedulers the options accept.

#include <memory>
#include <string_view>

#include "llm/diffusion/diffusion_options.hpp"
#include "napi/values/string_enum.hpp"

template <>
struct vornek::napi::StringEnum<vornek::llm::diffusion::DiffusionScheduler> {
  static constexpr std::string_view kName = "JsDiffusionScheduler";
  using Scheduler = llm::diffusion::DiffusionScheduler;
  static constexpr std::array<std::pair<std::string_view, Scheduler>, 4> kVariants{{
      {"euler", Scheduler::Euler},
      {"eulerA", Scheduler::EulerA},
      {"dpm", Scheduler::Dpm},
      {"ddim", Scheduler::Ddim},
  }};
};

namespace vornek::node::providers {

//! The checked options, shared and never changed after `create`.
struct JsDiffusionProvider {
  static constexpr std::string_view kJsName = "DiffusionProvider";
  static constexpr std::string_view kNativePath =
      "vornek_node::providers::diffusion::JsDiffusionProvider";
  std::shared_ptr<const llm::diffusion::DiffusionOptions> options;
};

//! The class declaration, its member block, then the scheduler enumeration.
void register_diffusion_classes();

}  // namespace vornek::node::providers
