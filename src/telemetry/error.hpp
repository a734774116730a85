#pragma once
// TelemetryError: the error of the telemetry set-up functions (installing the subscriber,
// putting a layer into the exporter slot, starting the Langfuse exporter), and of writing a
// workflow history that could not be read back.

#include <string>
#include <string_view>

namespace vornek::telemetry {

class TelemetryError {
 public:
  enum class Kind {
    AlreadyInstalled,          //!< a process-wide subscriber was installed before
    ReloadHandleNotInstalled,  //!< no successful install_global_subscriber yet
    Reload,                    //!< the exporter slot could not be changed
    Langfuse,                  //!< the Langfuse exporter could not be set up
    HistoryTooDeep,            //!< a history's JSON value nests deeper than its reader reads
  };

  static TelemetryError already_installed() { return TelemetryError(Kind::AlreadyInstalled, {}); }
  static TelemetryError reload_handle_not_installed() {
    return TelemetryError(Kind::ReloadHandleNotInstalled, {});
  }
  static TelemetryError reload(std::string detail) {
    return TelemetryError(Kind::Reload, std::move(detail));
  }
  static TelemetryError langfuse(std::string detail) {
    return TelemetryError(Kind::Langfuse, std::move(detail));
  }
  //! `fault`: the nesting check's text, naming the value ("events[0].kind.input nests ...").
  static TelemetryError history_too_deep(std::string fault) {
    return TelemetryError(Kind::HistoryTooDeep, std::move(fault));
  }

  Kind kind() const noexcept { return kind_; }
  //! The text of Reload, Langfuse and HistoryTooDeep errors; empty for the others.
  const std::string& detail() const noexcept { return detail_; }
  //! The display text, e.g. "reload handle error: subscriber no longer exists".
  std::string message() const;

 private:
  TelemetryError(Kind kind, std::string detail) : detail_(std::move(detail)), kind_(kind) {}
  std::string detail_;
  Kind kind_;
};

}  // namespace vornek::telemetry
