#include "telemetry/error.hpp"

namespace vornek::telemetry {

namespace {

struct KindText {
  TelemetryError::Kind kind;
  std::string_view text;  //!< the whole message, or the prefix of the detail
};

// One fixed text per variant; Reload and Langfuse append their detail, which is all that
// HistoryTooDeep says.
constexpr KindText kTexts[] = {
    {TelemetryError::Kind::AlreadyInstalled, "a global tracing subscriber is already installed"},
    {TelemetryError::Kind::ReloadHandleNotInstalled,
     "vornek-telemetry's reload handle is not installed; call install_global_subscriber first"},
    {TelemetryError::Kind::Reload, "reload handle error: "},
    {TelemetryError::Kind::Langfuse, "langfuse error: "},
    {TelemetryError::Kind::HistoryTooDeep, ""},
};

}  // namespace

std::string TelemetryError::message() const {
  for (const auto& entry : kTexts)
    if (entry.kind == kind_) return std::string(entry.text) + detail_;
  return detail_;
}

}  // namespace vornek::telemetry
