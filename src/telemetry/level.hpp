#pragma once
// Severity levels of events and spans, and the most verbose level a filter lets through.

#include <cstdint>
#include <string_view>

namespace vornek::telemetry {

//! Severity of an event or span. Larger values are more verbose, so that a level passes a
//! filter when it is not larger than the filter's maximum.
enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

//! The most verbose level that is let through; Off lets nothing through. The numbers are the
//! ones the log filter accepts in place of the words (0 = off … 5 = trace).
enum class MaxLevel : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

constexpr bool level_passes(Level level, MaxLevel max) {
  return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(max);
}

//! The upper-case name of a level ("ERROR", "WARN", "INFO", "DEBUG", "TRACE").
constexpr std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "?";
}

//! The lower-case word of a maximum level as the log filter writes it ("off" … "trace").
constexpr std::string_view max_level_word(MaxLevel level) {
  constexpr std::string_view words[] = {"off", "error", "warn", "info", "debug", "trace"};
  auto index = static_cast<std::uint8_t>(level);
  return index < 6 ? words[index] : "?";
}

}  // namespace vornek::telemetry
