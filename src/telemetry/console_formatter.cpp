/*
 * Turns events into text lines and passes them to a writer. on_new_span and on_record leave a
 * span's formatted fields in its extensions, and on_event later reads them back for the spans in
 * the event's scope, from the root down. The line is assembled in a per-thread buffer, and
 * messages and field values go through the escaping helpers on their way in. An event raised while
 * that buffer is in use gets a string of its own.
 */
#include "telemetry/console_formatter.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "telemetry/utf8.hpp"

namespace vornek::telemetry {

namespace {

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kReset = "\x1b[0m";

// A value outside the enumerators gets no colour code, so its level is written plain.
constexpr std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error:
      return "\x1b[31m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Trace:
      return "\x1b[35m";
  }
  return "";
}

// The span's recorded fields as the console shows them inside the braces, kept in the span's
// extensions so that they are formatted once per record rather than once per event.
struct ConsoleSpanFields {
  std::string text;
};

void append_escaped_char(char c, std::string& out) {
  switch (c) {
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned char>(c));
  }
}

// The cast matters where char is signed: byte 0xc3 of a UTF-8 sequence would be -61, compare below
// 0x20 and be escaped, breaking non-ASCII text.
bool is_control(char c) {
  return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
}

// Messages and displayed values: as they are, control characters escaped.
void append_plain(std::string_view text, std::string& out) {
  for (char c : text) {
    if (is_control(c)) {
      append_escaped_char(c, out);
    } else {
      out += c;
    }
  }
}

// Text values: quoted, with quotes, backslashes and control characters escaped.
void append_quoted(std::string_view text, std::string& out) {
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (is_control(c)) {
      append_escaped_char(c, out);
    } else {
      out += c;
    }
  }
  out += '"';
}

void append_value(const FieldValue& value, std::string& out) {
  if (value.kind() == FieldValue::Kind::Text) {
    append_quoted(value.as_text(), out);
  } else if (value.kind() == FieldValue::Kind::Display) {
    // A displayed object writes its own text, so it goes into a temporary string first; appending
    // straight to the line would bypass the escaping.
    std::string shown;
    value.display_to(shown);
    append_plain(shown, out);
  } else {
    append_value_text(value, out);
  }
}

std::string format_span_fields(const SpanRef& span) {
  return span.with_fields([](const std::vector<RecordedField>& fields) {
    std::string text;
    for (const auto& field : fields) {
      if (!text.empty()) text += ' ';
      text += field.name;
      text += '=';
      append_value(field.value.view(), text);
    }
    return text;
  });
}

void write_to_stderr(std::string_view line) {
  // Standard error is unbuffered: fwrite hands the whole line to one write() while it holds the
  // stream's lock, so lines of different threads do not interleave. Failures are not reported.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// The per-thread line buffer. A formatter re-entered on the same thread (a displayed value that
// logs, a writer that logs) formats into a fresh buffer instead.
thread_local std::string line_buffer;
thread_local bool line_buffer_busy = false;

}  // namespace

// Fills in empty functions once here, because calling an empty std::function throws; later code
// calls both without checking.
ConsoleFormatter::ConsoleFormatter(ConsoleOptions options) : options_(std::move(options)) {
  if (!options_.writer) options_.writer = write_to_stderr;
  if (!options_.clock) options_.clock = [] { return std::chrono::system_clock::now(); };
}

// The null test has to come first, since the other two read the string.
bool ConsoleFormatter::colour_from_variable(const char* no_color) noexcept {
  return no_color == nullptr || *no_color == '\0' || !valid_utf8(no_color);
}

bool ConsoleFormatter::colour_from_environment() noexcept {
  return colour_from_variable(std::getenv("NO_COLOR"));
}

void ConsoleFormatter::append_timestamp(std::chrono::system_clock::time_point time,
                                        std::string& out) {
  using namespace std::chrono;
  // floor rounds towards the past, which keeps the time of day non-negative before 1970: one
  // microsecond before the epoch gives 1969-12-31T23:59:59.999999Z, where truncation would give
  // day zero and a negative clock.
  auto micros = floor<microseconds>(time);
  auto day = floor<days>(micros);
  year_month_day date{day};
  hh_mm_ss clock{micros - day};
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z",
                 static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                 static_cast<unsigned>(date.day()), clock.hours().count(), clock.minutes().count(),
                 clock.seconds().count(), clock.subseconds().count());
}

void ConsoleFormatter::on_new_span(SpanId id, const Context& context) {
  on_record(id, context);
}

// Formats the span's whole field list again and replaces the earlier text, so nothing is appended
// twice. The text is built before with_extensions is entered, leaving just the insert to run under
// the span's lock.
void ConsoleFormatter::on_record(SpanId id, const Context& context) {
  auto span = context.span(id);
  if (!span) return;
  auto text = format_span_fields(*span);
  span->with_extensions(
      [&](Extensions& extensions) { extensions.insert(ConsoleSpanFields{std::move(text)}); });
}

void ConsoleFormatter::on_event(const Event& event, const Context& context) {
  std::string fresh;
  bool reentered = line_buffer_busy;
  std::string& out = reentered ? fresh : line_buffer;
  line_buffer_busy = true;
  // Clears the flag on every way out, including an exception from a displayed value or the writer.
  // A nested call leaves it set, because the outer call is still using the buffer.
  struct Release {
    bool reentered;
    ~Release() {
      if (!reentered) line_buffer_busy = false;
    }
  } release{reentered};

  out.clear();
  format_event(event, context, out);
  // The flag is still set here, so a writer that logs cannot overwrite the line it is being shown.
  options_.writer(out);
}

void ConsoleFormatter::format_event(const Event& event, const Context& context,
                                    std::string& out) const {
  const bool colour = options_.colour;
  auto styled = [&](std::string_view style, std::string_view text) {
    if (colour) out += style;
    out += text;
    if (colour) out += kReset;
  };

  if (colour) out += kDim;
  append_timestamp(options_.clock(), out);
  if (colour) out += kReset;
  out += ' ';

  Level level = event.metadata.level;
  std::string_view name = level_name(level);
  // Right-aligns the level: WARN has four letters and gets one space in front. The name must not
  // exceed five characters, as the subtraction is unsigned.
  std::string padded(5 - name.size(), ' ');
  padded += name;
  styled(level_colour(level), padded);
  out += ' ';

  auto scope = context.scope_from_root(event.span);
  for (const auto& span : scope) {
    styled(kBold, span.name());
    // Returns a copy, since the cached text may be replaced by another record once the span's lock
    // is released.
    std::string fields = span.with_extensions([](Extensions& extensions) {
      auto* cached = extensions.get<ConsoleSpanFields>();
      return cached ? cached->text : std::string();
    });
    if (!fields.empty()) {
      styled(kBold, "{");
      out += fields;
      styled(kBold, "}");
    }
    styled(kDim, ":");
  }
  if (!scope.empty()) out += ' ';

  if (colour) out += kDim;
  out += event.metadata.target;
  out += ':';
  if (colour) out += kReset;
  out += ' ';

  append_plain(event.message, out);
  // With an empty message the space after the target already separates the first field, so none is
  // added.
  bool first = event.message.empty();
  for (const Field& field : event.fields) {
    if (!first) out += ' ';
    first = false;
    styled(kItalic, field.name);
    styled(kDim, "=");
    append_value(field.value, out);
  }
  out += '\n';
}

}  // namespace vornek::telemetry
