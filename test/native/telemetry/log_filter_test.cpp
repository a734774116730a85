/*
 * Checks, mostly through tables of rows, how a log filter text is parsed and which events and
 * spans the resulting filter lets through. Parsing is tested by writing the filter back as text,
 * so a row shows both acceptance and the normal form. Decisions are tested at two stages:
 * `interest` judges from the metadata alone and may answer Sometimes, while `enabled` also looks
 * at the open spans in a Registry. The tests of span selectors therefore create spans in a
 * registry of their own and pass an id as the context, with 0 for no span.
 */
#include "telemetry/log_filter.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "telemetry/registry.hpp"

namespace log_filter_test {

using vornek::telemetry::CallsiteKind;
using vornek::telemetry::Field;
using vornek::telemetry::FieldValue;
using vornek::telemetry::Interest;
using vornek::telemetry::Level;
using vornek::telemetry::LogFilter;
using vornek::telemetry::MaxLevel;
using vornek::telemetry::Metadata;
using vornek::telemetry::Registry;
using vornek::telemetry::SpanId;

namespace {

struct ParseCase {
  const char* input;
  std::optional<std::string> canonical;  // nullopt: the whole value is refused
};

// The normal form writes levels as lower-case words, so "4" comes back as "debug", and keeps the
// directives in their order. Commas inside braces do not split the list: "model=a{1,2}" stays one
// value. A value that is a broken expression, such as "(1", is refused, but "C++" is accepted. One
// bad directive refuses the whole text, even next to good ones.
const ParseCase kParseCases[] = {
    // Levels: words in any case, numbers 0..5.
    {"warn", "warn"},
    {"TRACE", "trace"},
    {"Info", "info"},
    {"off", "off"},
    {"0", "off"},
    {"1", "error"},
    {"3", "info"},
    {"5", "trace"},
    {"6", std::nullopt},
    {"-1", std::nullopt},
    {"05", std::nullopt},
    {"verbose", std::nullopt},
    {"warning", std::nullopt},
    // Target selectors.
    {"vornek=debug", "vornek=debug"},
    {"vornek_llm::retry=4", "vornek_llm::retry=debug"},
    {"my-area=off", "my-area=off"},
    {"vornek=verbose", std::nullopt},
    {"vornek=", std::nullopt},
    {"=info", std::nullopt},
    {"vornek", std::nullopt},
    {"vornek=info=debug", std::nullopt},
    {"workflow.run=info", std::nullopt},
    {"vornek = info", std::nullopt},
    {"vor nek=info", std::nullopt},
    // Lists: white space around pieces trimmed, empty pieces skipped, no default added.
    {" info , , vornek=debug ", "info,vornek=debug"},
    {"warn,vornek_llm=debug,vornek_llm::retry=off", "warn,vornek_llm=debug,vornek_llm::retry=off"},
    {",,,", ""},
    {"", ""},
    {"   ", ""},
    {"info,vornek=loud", std::nullopt},
    {"vornek=debug,bogus", std::nullopt},
    // Span selectors.
    {"[workflow.run]=debug", "[workflow.run]=debug"},
    {"vornek[workflow.run{run_id=r-1}]=trace", "vornek[workflow.run{run_id=r-1}]=trace"},
    {"[{run_id=r-[0-9]+}]=4", "[{run_id=r-[0-9]+}]=debug"},
    {"[llm.complete{gen_ai.system, model=a{1,2}}]=info",
     "[llm.complete{gen_ai.system,model=a{1,2}}]=info"},
    {"[span{query=a=b}]=info", "[span{query=a=b}]=info"},
    {"[x{lang=C++}]=debug,warn", "[x{lang=C++}]=debug,warn"},
    {"[workflow.run]", std::nullopt},
    {"[workflow.run=debug", std::nullopt},
    {"workflow.run]=debug", std::nullopt},
    {"[]=info", std::nullopt},
    {"[{}]=info", std::nullopt},
    {"[span{a=}]=info", std::nullopt},
    {"[span{=1}]=info", std::nullopt},
    {"[span{a=1},]=info", std::nullopt},
    {"[span{a=1}x]=info", std::nullopt},
    {"vornek[span]x=info", std::nullopt},
    {"[sp an]=info", std::nullopt},
    {"[span{a=(1}]=info", std::nullopt},
};

TEST(LogFilter, ParsesValidValuesAndRefusesAnyBadDirective) {
  for (const auto& row : kParseCases) {
    SCOPED_TRACE(std::string("input \"") + row.input + "\"");
    auto parsed = LogFilter::parse(row.input);
    if (row.canonical) {
      // Fatal, because the next line reads the parsed filter. The message is only built on
      // failure, which is when there is an error to read.
      ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
      EXPECT_EQ(parsed->to_string(), *row.canonical);
    } else {
      // Here too the message is built only on failure, when a filter does exist and its text shows
      // how the bad input was understood.
      EXPECT_FALSE(parsed.has_value()) << "parsed as " << parsed->to_string();
    }
  }
}

// The message quotes just the bad piece, with the white space around it trimmed, not the whole
// list.
TEST(LogFilter, ErrorNamesTheDirective) {
  auto parsed = LogFilter::parse("info, vornek=loud ,debug");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().message(), "invalid level in log directive \"vornek=loud\"");
}

// A null value is an unset variable and gives "warn", but an empty one is set and valid and gives
// a filter with no directives. Nothing is rescued from a partly bad value: "info,bogus=loud"
// becomes "warn", not "info". Bytes outside ASCII are accepted when they form valid UTF-8, as in
// the row that keeps its text.
TEST(LogFilter, VariableFallsBackToWarnWhenUnsetInvalidOrUnparsable) {
  struct Row {
    const char* value;
    const char* expected;
  } rows[] = {
      {nullptr, "warn"},
      {"debug", "debug"},
      {"", ""},
      {"info,bogus=loud", "warn"},
      {"info,\xff=1", "warn"},
      {"[x{a=\xc3\xa9}]=info", "[x{a=\xc3\xa9}]=info"},
      {"\xed\xa0\x80", "warn"},  // an encoded surrogate is not valid UTF-8
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value ? row.value : "(unset)");
    EXPECT_EQ(LogFilter::from_variable(row.value).to_string(), row.expected);
  }
}

// The maximum is an upper bound over every directive, so a span selector counts even though it
// applies only inside its spans: "error,[workflow.run]=trace" gives Trace. A narrower "off" does
// not lower it.
TEST(LogFilter, MaximumLevelIsTheMostVerboseDirective) {
  struct Row {
    const char* value;
    MaxLevel expected;
  } rows[] = {
      {"", MaxLevel::Off},
      {"off", MaxLevel::Off},
      {"warn,vornek=debug", MaxLevel::Debug},
      {"error,[workflow.run]=trace", MaxLevel::Trace},
      {"info,vornek=off", MaxLevel::Info},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    // Dereferences the parse result directly, so each row must be a valid filter.
    EXPECT_EQ(LogFilter::parse(row.value)->max_level(), row.expected);
  }
}

// Makes event metadata in which only level and target vary, the two things a target directive
// looks at.
Metadata event_at(Level level, std::string_view target) {
  return Metadata{"event", target, level, CallsiteKind::Event, "test.cpp", 1};
}

// "vornek_llm::retry" starts with three of the prefixes here, and the longest, set to off, refuses
// even an error. Length decides and not position: "vornek=error" is written last but does not
// override "vornek_llm=debug" for the cache target.
TEST(LogFilter, LongestTargetPrefixDecides) {
  auto filter = *LogFilter::parse("warn,vornek_llm=debug,vornek_llm::retry=off,vornek=error");
  struct Row {
    std::string_view target;
    Level level;
    bool enabled;
  } rows[] = {
      {"other", Level::Warn, true},
      {"other", Level::Info, false},
      {"vornek::lifecycle", Level::Error, true},
      {"vornek::lifecycle", Level::Warn, false},
      {"vornek_core::event_loop", Level::Warn, false},  // "vornek" is a plain prefix of it
      {"vornek_llm::cache", Level::Debug, true},
      {"vornek_llm::cache", Level::Trace, false},
      {"vornek_llm::retry", Level::Error, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.target) + " " + std::string(level_name(row.level)));
    // This filter has no span directives, so the metadata settles every answer and Sometimes
    // cannot occur.
    EXPECT_EQ(filter.interest(event_at(row.level, row.target)),
              row.enabled ? Interest::Always : Interest::Never);
  }
  // On equal prefixes the later directive wins.
  EXPECT_EQ(LogFilter::parse("vornek=trace,vornek=off")->interest(event_at(Level::Error, "vornek")),
            Interest::Never);
}

// The spans form a small tree: step lies in the matching run and noisy in the step, while the
// other run and the model call are roots.
TEST(LogFilter, SpanSelectorsDecideInsideMatchingSpans) {
  auto filter = *LogFilter::parse(
      "warn,[workflow.run{run_id=r-[0-9]+}]=debug,vornek_llm[llm.complete]=trace,[noisy]=off");
  Registry registry;
  static constexpr Metadata kRun{
      "workflow.run", "vornek::core", Level::Info, CallsiteKind::Span, "t", 1};
  static constexpr Metadata kStep{
      "workflow.step", "vornek::core", Level::Info, CallsiteKind::Span, "t", 2};
  static constexpr Metadata kNoisy{"noisy", "vornek::core", Level::Info, CallsiteKind::Span, "t",
                                   3};
  static constexpr Metadata kCall{"llm.complete",     "vornek_llm", Level::Info,
                                  CallsiteKind::Span, "t",          4};
  Field good_id[] = {{"run_id", FieldValue("r-17")}};
  Field other_id[] = {{"run_id", FieldValue("x-1")}};
  SpanId run = registry.create(kRun, 0, good_id).id();
  SpanId other_run = registry.create(kRun, 0, other_id).id();
  SpanId step = registry.create(kStep, run, {}).id();
  // Lies inside the matching run, but its own directive says off. As the nearest selected span it
  // wins, so even an error is refused there.
  SpanId noisy = registry.create(kNoisy, step, {}).id();
  SpanId call = registry.create(kCall, 0, {}).id();

  // The step has no directive, so the search goes on to the run around it, which allows debug. In
  // the run with id "x-1" no selector matches and the plain "warn" applies: a warning passes, a
  // debug event does not.
  struct Row {
    const char* name;
    Level level;
    std::string_view target;
    SpanId context;
    bool enabled;
  } rows[] = {
      {"debug inside a matching run", Level::Debug, "vornek::x", run, true},
      {"trace inside a matching run", Level::Trace, "vornek::x", run, false},
      {"debug inside a run whose id does not match", Level::Debug, "vornek::x", other_run, false},
      {"warn inside a run whose id does not match", Level::Warn, "vornek::x", other_run, true},
      {"debug in a step of a matching run", Level::Debug, "vornek::x", step, true},
      {"the innermost selected span decides", Level::Error, "vornek::x", noisy, false},
      {"trace of the selector's target", Level::Trace, "vornek_llm::retry", call, true},
      {"trace of another target", Level::Trace, "vornek::x", call, false},
      {"outside any span", Level::Debug, "vornek::x", 0, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(filter.enabled(event_at(row.level, row.target), {}, row.context, registry),
              row.enabled);
  }

  // A span directive also selects the new span itself, from the values it is created with.
  EXPECT_TRUE(filter.enabled(kRun, good_id, 0, registry));
  // The span is at Info. With "r-17" the selector raises the limit to debug and lets it in; with
  // "x-1" the limit remains warn, which refuses it.
  EXPECT_FALSE(filter.enabled(kRun, other_id, 0, registry));
  // Interest: Sometimes only where a span directive could change the target decision.
  EXPECT_EQ(filter.interest(event_at(Level::Debug, "vornek::x")), Interest::Sometimes);
  // The trace selector is bound to vornek_llm, so for this target the most a span could allow is
  // debug, and trace can be ruled out from the metadata alone.
  EXPECT_EQ(filter.interest(event_at(Level::Trace, "vornek::x")), Interest::Never);
  EXPECT_EQ(filter.interest(event_at(Level::Trace, "vornek_llm")), Interest::Sometimes);
  EXPECT_EQ(LogFilter::parse("warn")->interest(event_at(Level::Debug, "vornek::x")),
            Interest::Never);
}

// A value matches if it equals the field's text or if, read as an expression, it covers all of
// that text. "a.b.c" matches "a/b.c" because a dot stands for any character, whereas "a.b" covers
// only its beginning and fails. A bare name asks only that the field be present.
TEST(LogFilter, FieldValuesMatchByTextOrWholeExpression) {
  Registry registry;
  static constexpr Metadata kSpan{"s", "t", Level::Info, CallsiteKind::Span, "t", 1};
  // One field of each kind, since a selector is compared with the value's text: 42 as "42", true
  // as "true", 0.5 as "0.5".
  Field fields[] = {{"n", FieldValue(42)},
                    {"ok", FieldValue(true)},
                    {"f", FieldValue(0.5)},
                    {"lang", FieldValue("C++")},
                    {"path", FieldValue("a/b.c")}};
  SpanId span = registry.create(kSpan, 0, fields).id();
  struct Row {
    const char* filter;
    bool enabled;
  } rows[] = {
      {"[s{n=42}]=debug", true},       {"[s{n=4}]=debug", false},
      {"[s{n=[0-9]+}]=debug", true},   {"[s{ok=true}]=debug", true},
      {"[s{f=0.5}]=debug", true},      {"[s{lang=C++}]=debug", true},
      {"[s{path=a.b.c}]=debug", true}, {"[s{path=a/b.c}]=debug", true},
      {"[s{path=a.b}]=debug", false},  {"[s{missing}]=debug", false},
      {"[s{n,ok}]=debug", true},       {"[{n=42}]=debug", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.filter);
    auto filter = *LogFilter::parse(row.filter);
    // The filters have no plain level to fall back on, so a debug event passes only if the
    // selector matched the span.
    EXPECT_EQ(filter.enabled(event_at(Level::Debug, "x"), {}, span, registry), row.enabled);
  }
}

}  // namespace

}  // namespace log_filter_test
