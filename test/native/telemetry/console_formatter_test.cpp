/*
 * Checks the exact text the console formatter prints: time stamps, levels, span prefixes, field
 * values, escapes and colours. Except for the time-stamp and NO_COLOR tests, which call the
 * formatter's static functions directly, the tests install a scoped default subscriber that writes
 * to a shared Lines, emit through the macros and compare what take() returns with whole expected
 * lines in order. The guard must stay alive while events are emitted, because the macros go to the
 * current default subscriber.
 */
#include "telemetry/console_formatter.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "telemetry/display.hpp"
#include "telemetry/global.hpp"
#include "telemetry/trace.hpp"
#include "test_support.hpp"

namespace console_formatter_test {

using namespace vornek::telemetry;
using vornek::telemetry::testing::Lines;
using vornek::telemetry::testing::make_subscriber;

namespace {

// The time every expected line starts with, so lines can be compared exactly and not by pattern.
constexpr std::string_view kTime = "2024-05-01T12:00:00.000042Z";

struct Point {
  int x;
  int y;
};

}  // namespace
}  // namespace console_formatter_test

// Inherits the string_view formatter for its parse step and replaces only format. It stands
// outside the test namespace because a template can be specialised only in a namespace that
// encloses it, and before display(point) is used, which needs it.
template <>
struct fmt::formatter<console_formatter_test::Point> : fmt::formatter<std::string_view> {
  auto format(const console_formatter_test::Point& p, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "({}, {})", p.x, p.y);
  }
};

namespace console_formatter_test {
namespace {

// A character could mean a number or text, and a pointer would silently become a boolean: both
// are refused at compile time.
static_assert(!std::is_constructible_v<FieldValue, char>);
static_assert(!std::is_constructible_v<FieldValue, const void*>);
static_assert(std::is_constructible_v<FieldValue, const std::string&>);
static_assert(std::is_constructible_v<FieldValue, unsigned long>);

// The caller supplies everything after the time, including the separating space and the level
// padded to five characters: " ERROR" has one leading space, "  WARN" has two.
std::string line(std::string_view rest) {
  return std::string(kTime) + std::string(rest) + "\n";
}

// The rows cover the epoch, the last microsecond of a leap day, and two rounding cases.
// Sub-microsecond digits are cut, so 1999 ns gives .000001 and not .000002. A time before the
// epoch rounds its seconds down: -1 us is second -1 plus 999999 us, hence 23:59:59.999999.
TEST(LogLine, TimeStampIsUtcWithMicroseconds) {
  using namespace std::chrono;
  struct Row {
    system_clock::time_point time;
    const char* expected;
  } rows[] = {
      {system_clock::time_point{}, "1970-01-01T00:00:00.000000Z"},
      {sys_days{year{2024} / February / 29} + 23h + 59min + 59s + 999999us,
       "2024-02-29T23:59:59.999999Z"},
      {sys_days{year{2000} / January / 1} + 1ns * 1999, "2000-01-01T00:00:00.000001Z"},
      {system_clock::time_point{} - 1us, "1969-12-31T23:59:59.999999Z"},
  };
  for (const auto& row : rows) {
    std::string out;
    ConsoleFormatter::append_timestamp(row.time, out);
    EXPECT_EQ(out, row.expected);
  }
}

// Strings are quoted while display() values are not, a whole double keeps its ".0", and the
// largest 64-bit unsigned value must not turn negative.
TEST(LogLine, EventLayoutLevelsAndValues) {
  auto lines = std::make_shared<Lines>();
  ScopedDefaultSubscriber guard(make_subscriber("trace", lines));
  const Point point{3, -4};
  VORNEK_ERROR("vornek::lifecycle", "run failed", field("run_id", "r-1"), field("attempt", 3));
  VORNEK_WARN("vornek_llm::retry", "retrying after 250ms, attempt 1/3");
  VORNEK_INFO("t", "values", field("yes", true), field("neg", -7),
              field("max", std::numeric_limits<std::uint64_t>::max()), field("whole", 1.0),
              field("half", 0.5f), field("shown", display(point)),
              field("text", std::string("a b")));
  // With an empty message the fields follow the target after a single space, not two.
  VORNEK_DEBUG("t", "", field("only", 1));
  // Line breaks and the escape byte are written as visible escapes, so one event stays on one line
  // and cannot send terminal codes. The quoted string also escapes its quotes, backslash and tab;
  // the display() value gets the same newline escape but no quotes.
  VORNEK_TRACE("t", "escaped\n\x1b[31m", field("quote", "say \"hi\"\\\tnow"),
               field("nl", display("x\ny")));

  EXPECT_EQ(lines->take(),
            (std::vector<std::string>{
                line(" ERROR vornek::lifecycle: run failed run_id=\"r-1\" attempt=3"),
                line("  WARN vornek_llm::retry: retrying after 250ms, attempt 1/3"),
                line("  INFO t: values yes=true neg=-7 max=18446744073709551615 "
                     "whole=1.0 half=0.5 shown=(3, -4) text=\"a b\""),
                line(" DEBUG t: only=1"),
                line(" TRACE t: escaped\\n\\u{1b}[31m quote=\"say \\\"hi\\\"\\\\\\tnow\" "
                     "nl=x\\ny"),
            }));
}

TEST(LogLine, SpansNestRootFirst) {
  auto lines = std::make_shared<Lines>();
  ScopedDefaultSubscriber guard(make_subscriber("trace", lines));
  {
    auto run = VORNEK_SPAN(Level::Info, "vornek::core", "workflow.run", field("run_id", "r-1"));
    // Each enter() result is kept in a named variable, since the span stays current only while
    // that guard lives.
    auto in_run = run.enter();
    auto step = VORNEK_SPAN(Level::Debug, "vornek::core", "workflow.step");
    auto in_step = step.enter();
    auto call =
        VORNEK_SPAN(Level::Info, "vornek_llm", "llm.complete", field("model", "m"), field("n", 2));
    auto in_call = call.enter();
    VORNEK_WARN("vornek_llm::retry", "deep");
    // Recording replaces a field that exists and appends a new one: n goes from 2 to 3 in its old
    // place and tokens=17 follows it. The line already printed keeps n=2.
    call.record({field("n", 3), field("tokens", 17)});
    VORNEK_WARN("vornek_llm::retry", "recorded");
  }
  // The guards ended with the block, so this line has no span prefix.
  VORNEK_WARN("vornek::core", "outside");

  EXPECT_EQ(
      lines->take(),
      (std::vector<std::string>{
          line("  WARN workflow.run{run_id=\"r-1\"}:workflow.step:llm.complete{model=\"m\" n=2}: "
               "vornek_llm::retry: deep"),
          line("  WARN workflow.run{run_id=\"r-1\"}:workflow.step:llm.complete{model=\"m\" n=3 "
               "tokens=17}: vornek_llm::retry: recorded"),
          line("  WARN vornek::core: outside"),
      }));
}

// The span "other" stays entered throughout, so any event that wrongly fell back to the current
// span would show "other" in its prefix.
TEST(LogLine, ExplicitParentOverridesTheCurrentSpan) {
  auto lines = std::make_shared<Lines>();
  ScopedDefaultSubscriber guard(make_subscriber("trace", lines));
  auto task = VORNEK_SPAN_IN(Parent::root(), Level::Info, "t", "task", field("id", 7));
  auto other = VORNEK_SPAN(Level::Info, "t", "other");
  auto in_other = other.enter();
  auto child = VORNEK_SPAN_IN(task, Level::Info, "t", "child");
  VORNEK_EVENT_IN(child, Level::Warn, "t", "in child");
  VORNEK_EVENT_IN(Parent::root(), Level::Warn, "t", "at root");
  VORNEK_EVENT(Level::Warn, "t", "current");
  // A default-constructed span used as parent gives an event without a prefix; it does not fall
  // back to "other".
  Span disabled;
  VORNEK_EVENT_IN(disabled, Level::Warn, "t", "disabled parent");

  EXPECT_EQ(lines->take(), (std::vector<std::string>{
                               line("  WARN task{id=7}:child: t: in child"),
                               line("  WARN t: at root"),
                               line("  WARN other: t: current"),
                               line("  WARN t: disabled parent"),
                           }));
}

TEST(LogLine, ColourStylesEveryPart) {
  auto lines = std::make_shared<Lines>();
  ScopedDefaultSubscriber guard(make_subscriber("trace", lines, /*colour=*/true));
  auto span = VORNEK_SPAN(Level::Info, "t", "run", field("id", 1));
  auto entered = span.enter();
  VORNEK_WARN("vornek::x", "hello", field("n", 2));
  VORNEK_ERROR("t", "e");
  VORNEK_INFO("t", "i");
  VORNEK_DEBUG("t", "d");
  VORNEK_TRACE("t", "t");

  // The time is dim, and the space after it lies outside the styling.
  const std::string time = "\x1b[2m" + std::string(kTime) + "\x1b[0m ";
  // Span names and braces are bold and the colon is dim, while a span's own fields stay plain. An
  // event's field names, by contrast, are italic with a dim equals sign.
  const std::string spans = "\x1b[1mrun\x1b[0m\x1b[1m{\x1b[0mid=1\x1b[1m}\x1b[0m\x1b[2m:\x1b[0m ";
  EXPECT_EQ(lines->take(),
            (std::vector<std::string>{
                time + "\x1b[33m WARN\x1b[0m " + spans +
                    "\x1b[2mvornek::x:\x1b[0m hello \x1b[3mn\x1b[0m\x1b[2m=\x1b[0m2\n",
                time + "\x1b[31mERROR\x1b[0m " + spans + "\x1b[2mt:\x1b[0m e\n",
                time + "\x1b[32m INFO\x1b[0m " + spans + "\x1b[2mt:\x1b[0m i\n",
                time + "\x1b[34mDEBUG\x1b[0m " + spans + "\x1b[2mt:\x1b[0m d\n",
                time + "\x1b[35mTRACE\x1b[0m " + spans + "\x1b[2mt:\x1b[0m t\n",
            }));
}

// A null pointer stands for an unset variable. Any readable text turns colour off, "0" included,
// but a lone 0xff byte, which is not valid UTF-8, leaves it on.
TEST(LogLine, ColourIsOffOnlyForANonEmptyNoColor) {
  EXPECT_TRUE(ConsoleFormatter::colour_from_variable(nullptr));
  EXPECT_TRUE(ConsoleFormatter::colour_from_variable(""));
  EXPECT_TRUE(ConsoleFormatter::colour_from_variable("\xff"));
  EXPECT_FALSE(ConsoleFormatter::colour_from_variable("1"));
  EXPECT_FALSE(ConsoleFormatter::colour_from_variable("0"));
}

}  // namespace

}  // namespace console_formatter_test
