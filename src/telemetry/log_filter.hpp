#pragma once
// The level filter: which spans and events are created at all, from directives such as
// "warn,vornek_llm=debug,[workflow.run{run_id=r-1}]=trace" in VORNEK_LOG.
//
// Directives, separated by commas (white space around each is trimmed, empty ones skipped):
//   level                       every target: off, error, warn, info, debug, trace
//                               (any case) or 0..5
//   target=level                targets starting with `target` (letters, digits, _ : -)
//   [span]=level                inside a span named `span`, and that span itself
//   [span{f=v,g}]=level         ... whose field f matches v and that has a field g
//   [{f=v}]=level               ... inside any span whose field f matches v
//   target[span{...}]=level     both: events of `target` inside such a span
// A directive without "=" must be a level: a bare target is refused, like an unknown level.
// A field value matches a recorded value when it equals the value's text (text unquoted) or,
// read as a regular expression, matches the whole text. A value that is no valid expression
// only matches by equality, so "C++" or "a(b" need no escaping.
//
// Decision for one span or event: the innermost span (the new span itself first, then its or the
// event's parent, grandparent, ...) that some span directive of a matching target selects
// decides, with the most verbose of the directives selecting it. When no span directive selects
// anything, the target directive with the longest matching prefix decides (the later one on a
// tie), a bare level counting as the empty prefix; with none, nothing passes.

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/callsite.hpp"
#include "telemetry/field.hpp"
#include "telemetry/level.hpp"
#include "telemetry/span.hpp"

namespace re2 {
class RE2;
}

namespace vornek::telemetry {

class Registry;

//! Why a filter value did not parse. Only tests and diagnostics see it: a bad VORNEK_LOG falls
//! back to "warn" without a message.
class FilterError {
 public:
  enum class Kind {
    InvalidLevel,   //!< not a level word or number
    InvalidTarget,  //!< a character outside letters, digits, "_", ":" and "-"
    InvalidSpan,    //!< a malformed span selector
    InvalidField,   //!< a malformed field matcher
    UnbalancedBrackets,
  };
  FilterError(Kind kind, std::string directive) : directive_(std::move(directive)), kind_(kind) {}

  Kind kind() const noexcept { return kind_; }
  const std::string& directive() const noexcept { return directive_; }
  //! e.g. "invalid level in log directive \"vornek=loud\"".
  std::string message() const;

 private:
  std::string directive_;
  Kind kind_;
};

struct FieldMatcher {
  std::string name;
  std::optional<std::string> value;         //!< absent: the span need only have the field
  std::shared_ptr<const re2::RE2> pattern;  //!< `value` as an expression; null when invalid
};

struct SpanSelector {
  std::string name;  //!< empty: any span
  std::vector<FieldMatcher> fields;
};

struct Directive {
  std::string target;  //!< prefix; empty: every target
  std::optional<SpanSelector> span;
  MaxLevel level = MaxLevel::Trace;
};

class LogFilter {
 public:
  //! A filter with no directives: it enables nothing.
  LogFilter() = default;

  //! Parses a whole value strictly: any directive that does not parse fails the whole value.
  static std::expected<LogFilter, FilterError> parse(std::string_view text);
  //! The filter for a value of VORNEK_LOG (null when unset): "warn" when unset, not valid UTF-8
  //! or not parsable; a set but empty value gives a filter that enables nothing.
  static LogFilter from_variable(const char* value);
  //! from_variable(getenv("VORNEK_LOG")).
  static LogFilter from_environment();
  //! The single directive "warn".
  static LogFilter warn();

  const std::vector<Directive>& directives() const noexcept { return directives_; }
  //! The directives in canonical form, e.g. "vornek=debug,[workflow.run{run_id=1}]=trace".
  std::string to_string() const;

  //! The most verbose level of any directive (Off without directives).
  MaxLevel max_level() const noexcept;

  //! Never or Always when the target directives decide alone; Sometimes when a span directive
  //! could change the decision, depending on the spans around.
  Interest interest(const Metadata& metadata) const noexcept;

  //! The decision for a callsite of Sometimes interest: `own_fields` are a new span's values
  //! (empty for events), `context` the new span's or event's parent (0 for none).
  bool enabled(const Metadata& metadata, std::span<const Field> own_fields, SpanId context,
               const Registry& registry) const;

 private:
  MaxLevel target_level(std::string_view target) const noexcept;

  std::vector<Directive> directives_;
};

}  // namespace vornek::telemetry
