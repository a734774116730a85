#pragma once
// The console formatter, outermost part of the subscriber: one text line on standard error per
// event that passed the filter. No lines for span creation, entry, exit or close.
//
//   2024-05-01T12:00:00.000042Z  WARN workflow.run{run_id="r-1"}:workflow.step: vornek::lifecycle:
//   step failed attempt=2
//
// Time stamp (UTC, microseconds), the level five wide, the event's span and its ancestors root
// first (each as name, its recorded fields in braces when it has any, and ":"), the target and
// ":", the message and the event's fields. Text values are quoted with "\" escapes; messages and
// displayed values are written as they are except that control characters are escaped, so that
// an event is always one line and cannot carry terminal escape sequences. With colour the time
// stamp, separators and target are dimmed, span names bold, field names italic and the level
// coloured by level.

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "telemetry/layer.hpp"

namespace vornek::telemetry {

//! Receives one whole line (newline included) per event. Must not throw.
using LineWriter = std::function<void(std::string_view line)>;
using WallClock = std::function<std::chrono::system_clock::time_point()>;

struct ConsoleOptions {
  bool colour = true;
  LineWriter writer;  //!< empty: standard error, one write per line under the stream's lock
  WallClock clock;    //!< empty: the system clock
};

class ConsoleFormatter {
 public:
  explicit ConsoleFormatter(ConsoleOptions options);

  //! Colour for a value of NO_COLOR (null when unset): off only for a non-empty, valid UTF-8
  //! value. Whether standard error is a terminal does not matter.
  static bool colour_from_variable(const char* no_color) noexcept;
  static bool colour_from_environment() noexcept;

  //! Appends `time` in RFC 3339 form in UTC with six fraction digits, e.g.
  //! "2024-05-01T12:00:00.000042Z".
  static void append_timestamp(std::chrono::system_clock::time_point time, std::string& out);

  void on_new_span(SpanId id, const Context& context);
  void on_record(SpanId id, const Context& context);
  void on_event(const Event& event, const Context& context);

 private:
  void format_event(const Event& event, const Context& context, std::string& out) const;

  ConsoleOptions options_;
};

}  // namespace vornek::telemetry
