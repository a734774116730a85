#include "events/progress_kind.hpp"

#include <array>
#include <utility>

namespace vornek::events {
namespace {

// One table for both directions; the index is the byte value.
constexpr std::array<std::pair<ProgressKind, std::string_view>, 4> kinds{{
    {ProgressKind::Pipeline, "Pipeline"},
    {ProgressKind::Workflow, "Workflow"},
    {ProgressKind::SubWorkflow, "SubWorkflow"},
    {ProgressKind::Stage, "Stage"},
}};

}  // namespace

std::string_view progress_kind_text(ProgressKind kind) noexcept {
  return kinds[static_cast<std::size_t>(kind)].second;
}

std::optional<ProgressKind> progress_kind_from_text(std::string_view text) noexcept {
  for (const auto& [kind, name] : kinds)
    if (name == text) return kind;
  return std::nullopt;
}

std::optional<ProgressKind> progress_kind_from_byte(std::uint8_t value) noexcept {
  if (value >= kinds.size()) return std::nullopt;
  return kinds[value].first;
}

}  // namespace vornek::events
