#include "events/progress_event.hpp"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/fatal.hpp"
#include "events/debug_text.hpp"

namespace vornek::events {
namespace {

template <class T>
std::string debug_optional(const std::optional<T>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

}  // namespace

ProgressEvent::ProgressEvent(ProgressKind kind, std::uint32_t current,
                             std::optional<std::uint32_t> total, std::optional<float> percent,
                             std::string label, common::Uuid run_id)
    : kind_(kind),
      current_(current),
      total_(total),
      percent_(percent),
      label_(std::move(label)),
      run_id_(run_id) {}

std::string ProgressEvent::fmt() const {
  return fmt::format(
      "ProgressEvent {{ kind: {}, current: {}, total: {}, percent: {}, label: {}, run_id: {} }}",
      progress_kind_text(kind_), current_, debug_optional(total_), debug_optional(percent_),
      detail::debug_string(label_), run_id_.to_string());
}

EventBox ProgressEvent::clone_boxed() const {
  return std::make_unique<ProgressEvent>(*this);
}

JsonValue ProgressEvent::to_json() const {
  try {
    JsonValue out = JsonValue::object();
    out["kind"] = progress_kind_text(kind_);
    out["current"] = current_;
    if (total_) out["total"] = *total_;
    if (percent_) {
      const double widened = static_cast<double>(*percent_);
      out["percent"] = std::isfinite(widened) ? JsonValue(widened) : JsonValue(nullptr);
    }
    out["label"] = label_;
    out["run_id"] = run_id_.to_string();
    return out;
  } catch (...) {
    fatal("ProgressEvent serialization should never fail");
  }
}

}  // namespace vornek::events
