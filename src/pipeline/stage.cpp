/*
 * Lets LoopStage be copied like a plain value although it owns its body through a pointer, and
 * reads the name of whichever kind of stage is held.
 */
#include "pipeline/stage.hpp"

#include <utility>

namespace vornek::pipeline {

LoopStage::LoopStage(std::string name, PipelineStage body,
                     std::shared_ptr<const LoopDecideFn> decide, std::uint32_t max_iterations,
                     std::shared_ptr<const LoopIterationFn> on_iteration)
    : name(std::move(name)),
      body(std::make_unique<PipelineStage>(std::move(body))),
      decide(std::move(decide)),
      on_iteration(std::move(on_iteration)),
      max_iterations(max_iterations) {}

LoopStage::LoopStage(const LoopStage& other)
    : name(other.name),
      body(other.body ? std::make_unique<PipelineStage>(*other.body) : nullptr),
      decide(other.decide),
      on_iteration(other.on_iteration),
      max_iterations(other.max_iterations) {}

LoopStage& LoopStage::operator=(const LoopStage& other) {
  // The copy is complete before the move touches this stage, so a throwing copy leaves it
  // unchanged.
  if (this != &other) *this = LoopStage(other);
  return *this;
}

// Defaulted here because destroying the body needs PipelineStage complete, which it is not yet
// inside LoopStage's definition.
LoopStage::LoopStage(LoopStage&&) noexcept = default;
LoopStage& LoopStage::operator=(LoopStage&&) noexcept = default;
LoopStage::~LoopStage() = default;

const std::string& PipelineStage::name() const noexcept {
  return std::visit([](const auto& s) -> const std::string& { return s.name; }, stage);
}

}  // namespace vornek::pipeline
