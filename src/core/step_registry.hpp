#pragma once
// The step-deserializer registry: the process-wide map from a step id to a function that builds
// a handler step, through which a remote peer names the steps of a workflow it wants run. Filled
// by native code only; ids are never removed.

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/step.hpp"

namespace vornek::core {

//! Builds a new registration each time it is called; holds no state.
using StepBuilderFn = StepRegistration (*)();

class StepDeserializerRegistry {
 public:
  //! An empty registry. The process-wide one is global().
  StepDeserializerRegistry();
  ~StepDeserializerRegistry();
  StepDeserializerRegistry(const StepDeserializerRegistry&) = delete;
  StepDeserializerRegistry& operator=(const StepDeserializerRegistry&) = delete;

  //! The process-wide registry: created empty on first use (also when that use races), never
  //! destroyed.
  static StepDeserializerRegistry& global();

  //! Makes `builder` the builder of `step_id`, replacing an earlier one. A null builder is
  //! ignored.
  void register_step(std::string_view step_id, StepBuilderFn builder);

  //! A registration freshly built by the builder of `step_id`, or none when the id is unknown.
  //! The builder runs after the registry's lock is released, so it may use the registry itself.
  std::optional<StepRegistration> get(std::string_view step_id) const;

  //! The registered ids in no particular order. The views stay valid as long as the registry.
  std::vector<std::string_view> step_ids() const;
  std::size_t len() const;
  bool is_empty() const;

 private:
  struct Shards;
  std::unique_ptr<Shards> shards_;
};

//! get() on the process-wide registry.
std::optional<StepRegistration> lookup_step_builder(std::string_view step_id);

}  // namespace vornek::core
