#pragma once
// ProgressEvent: a progress report of a pipeline, workflow, sub-workflow or stage run.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/uuid.hpp"
#include "events/event.hpp"
#include "events/progress_kind.hpp"

namespace vornek::events {

class ProgressEvent final : public Event {
 public:
  static constexpr std::string_view type_name = "vornek::ProgressEvent";

  ProgressEvent(ProgressKind kind, std::uint32_t current, std::optional<std::uint32_t> total,
                std::optional<float> percent, std::string label, common::Uuid run_id);

  ProgressKind kind() const noexcept { return kind_; }
  std::uint32_t current() const noexcept { return current_; }
  std::optional<std::uint32_t> total() const noexcept { return total_; }
  std::optional<float> percent() const noexcept { return percent_; }
  const std::string& label() const noexcept { return label_; }
  const common::Uuid& run_id() const noexcept { return run_id_; }

  std::string fmt() const override;
  std::string_view event_type() const override { return type_name; }
  EventBox clone_boxed() const override;
  //! {"current", "kind", "label", "run_id"} plus "total" and "percent" when set. The percent is
  //! the float widened to double (0.1 gives 0.10000000149011612); NaN and infinities give null.
  JsonValue to_json() const override;

 private:
  ProgressKind kind_;
  std::uint32_t current_;
  std::optional<std::uint32_t> total_;
  std::optional<float> percent_;
  std::string label_;
  common::Uuid run_id_;
};

}  // namespace vornek::events
