/*
 * Interns event type names, converts step outputs to event lists and wraps the four step structs
 * in StepKind. Each EventTypeList constructor goes through intern_all, so a list holds the pool's
 * views, not the caller's. A StepOutput is made by one of its factories and emptied by
 * into_events; a StepKind puts its step in one shared const variant that its accessors visit.
 */
#include "core/step.hpp"

#include <array>
#include <utility>

#include "events/event.hpp"
#include "events/event_type_pool.hpp"

namespace vornek::core {
namespace {

// Indexed by the enumerator's value, so the order must follow JoinStrategy: WaitAll is 0,
// FirstCompletes is 1. A new strategy needs its text here.
constexpr std::array<std::string_view, 2> join_strategy_names = {"WaitAll", "FirstCompletes"};

template <class Names>
std::vector<std::string_view> intern_all(const Names& names) {
  std::vector<std::string_view> out;
  out.reserve(names.size());
  for (const auto& name : names) out.push_back(events::intern_event_type(name));
  return out;
}

}  // namespace

std::string_view join_strategy_name(JoinStrategy strategy) noexcept {
  return join_strategy_names[static_cast<std::size_t>(strategy)];
}

EventTypeList::EventTypeList(std::initializer_list<std::string_view> names)
    : names_(intern_all(names)) {}
EventTypeList::EventTypeList(std::span<const std::string_view> names) : names_(intern_all(names)) {}
EventTypeList::EventTypeList(std::span<const std::string> names) : names_(intern_all(names)) {}

StepOutput::StepOutput(Data data) : data_(std::move(data)) {}
StepOutput::StepOutput(StepOutput&&) noexcept = default;
StepOutput& StepOutput::operator=(StepOutput&&) noexcept = default;
StepOutput::~StepOutput() = default;

StepOutput StepOutput::single(events::EventBox event) {
  return StepOutput(Single{std::move(event)});
}
StepOutput StepOutput::multiple(std::vector<events::EventBox> events) {
  return StepOutput(Multiple{std::move(events)});
}
StepOutput StepOutput::none() {
  return StepOutput(None{});
}

std::vector<events::EventBox> StepOutput::into_events() && {
  // Stays empty for None and for a Multiple with no events, so a caller cannot tell the two apart.
  std::vector<events::EventBox> out;
  if (auto* single = std::get_if<Single>(&data_)) {
    out.push_back(std::move(single->event));
  } else if (auto* multiple = std::get_if<Multiple>(&data_)) {
    out = std::move(multiple->events);
  }
  return out;
}

StepKind::StepKind(StepRegistration step) : data_(std::make_shared<const Data>(std::move(step))) {}
StepKind::StepKind(SubWorkflowStep step) : data_(std::make_shared<const Data>(std::move(step))) {}
StepKind::StepKind(ParallelSubWorkflowsStep step)
    : data_(std::make_shared<const Data>(std::move(step))) {}
StepKind::StepKind(SubPipelineStep step) : data_(std::make_shared<const Data>(std::move(step))) {}

const std::string& StepKind::name() const noexcept {
  // Compiles only while every struct in Data has a `name`; accepts() asks the same of `accepts`.
  return std::visit([](const auto& step) -> const std::string& { return step.name; }, *data_);
}

const EventTypeList& StepKind::accepts() const noexcept {
  return std::visit([](const auto& step) -> const EventTypeList& { return step.accepts; }, *data_);
}

}  // namespace vornek::core
