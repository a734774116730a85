#pragma once
// ProgressKind: the level of a run that a progress report belongs to (one byte).

#include <cstdint>
#include <optional>
#include <string_view>

namespace vornek::events {

enum class ProgressKind : std::uint8_t {
  Pipeline = 0,
  Workflow = 1,
  SubWorkflow = 2,
  Stage = 3,
};

//! "Pipeline", "Workflow", "SubWorkflow" or "Stage": the text of the JSON form and debug text.
std::string_view progress_kind_text(ProgressKind kind) noexcept;
//! The kind named by `text`, or none.
std::optional<ProgressKind> progress_kind_from_text(std::string_view text) noexcept;
//! The kind of byte value `value`, or none for a value above 3.
std::optional<ProgressKind> progress_kind_from_byte(std::uint8_t value) noexcept;

}  // namespace vornek::events
