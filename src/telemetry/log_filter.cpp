/*
 * Parses comma-separated directives such as "warn,app[job{id=7}]=debug" and decides from them
 * which spans and events are let through. The text is split at commas outside brackets, and each
 * piece is cut into target, span selector and level; the first bad piece fails the whole text.
 * Queries have two stages: interest answers for a callsite from its metadata alone, and enabled
 * settles what depends on the surrounding spans.
 */
#include "telemetry/log_filter.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>

#include "common/ascii_case.hpp"
#include "telemetry/registry.hpp"
#include "telemetry/utf8.hpp"

namespace vornek::telemetry {

namespace {

// Reaches std::getenv through data(), so it must view a zero-terminated literal.
constexpr std::string_view kVariable = "VORNEK_LOG";

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

// Takes one digit from 0 to 5 or a level word in any case: "4" and "DEBUG" both give Debug. The
// text is not trimmed here, so "app= info" is an invalid level.
std::optional<MaxLevel> parse_level(std::string_view text) {
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '5')
    return static_cast<MaxLevel>(text[0] - '0');
  for (int level = 0; level <= 5; ++level) {
    auto candidate = static_cast<MaxLevel>(level);
    if (common::equals_ascii_nocase(text, max_level_word(candidate))) return candidate;
  }
  return std::nullopt;
}

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_target_char(char c) {
  return is_alnum(c) || c == '_' || c == ':' || c == '-';
}
// Span and field names are dotted ("workflow.run", "gen_ai.usage.input_tokens").
bool is_name_char(char c) {
  return is_target_char(c) || c == '.';
}

// True for empty text, which parse_directive relies on for the empty target of "[job]=debug".
bool all_of(std::string_view text, bool (*pred)(char)) {
  return std::ranges::all_of(text, pred);
}

// Walks `text` keeping track of (), [] and {} nesting (a backslash escapes the next character)
// and calls `at_top(i)` for every character outside all brackets. False on unbalanced brackets.
template <class F>
bool scan_top_level(std::string_view text, F&& at_top) {
  // The brackets still open, innermost last: "(]" fails at the mismatch, "(a" at the end because
  // one is left over.
  std::string open;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\') {
      // The escaped character is skipped whatever it is, so "\," does not split and "\[" opens
      // nothing. The backslash stays in the text and so reaches a field value's pattern.
      ++i;
      continue;
    }
    if (c == '(' || c == '[' || c == '{') {
      open.push_back(c);
    } else if (c == ')' || c == ']' || c == '}') {
      char expected = c == ')' ? '(' : c == ']' ? '[' : '{';
      if (open.empty() || open.back() != expected) return false;
      open.pop_back();
    } else if (open.empty()) {
      at_top(i);
    }
  }
  return open.empty();
}

// The pieces are views into the text, which must outlive them. "a,b{c,d}" gives "a" and "b{c,d}";
// empty text gives one empty piece, so "job{}" ends as an invalid field matcher.
std::optional<std::vector<std::string_view>> split_top_level(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  bool balanced = scan_top_level(text, [&](std::size_t i) {
    if (text[i] == ',') {
      pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  });
  if (!balanced) return std::nullopt;
  pieces.push_back(text.substr(start));
  return pieces;
}

using ParseResult = std::expected<Directive, FilterError>;

std::unexpected<FilterError> fail(FilterError::Kind kind, std::string_view directive) {
  return std::unexpected(FilterError(kind, std::string(directive)));
}

// Cuts at the first "=", so "q=a=b" is the field q with the value "a=b". Without "=" only the
// presence of the field is asked for, while "q=" is refused.
std::expected<FieldMatcher, FilterError> parse_field_matcher(std::string_view text,
                                                             std::string_view directive) {
  text = trim(text);
  FieldMatcher matcher;
  auto equals = text.find('=');
  std::string_view name = text.substr(0, equals);
  if (name.empty() || !all_of(name, is_name_char))
    return fail(FilterError::Kind::InvalidField, directive);
  matcher.name = name;
  if (equals != std::string_view::npos) {
    std::string_view value = text.substr(equals + 1);
    if (value.empty()) return fail(FilterError::Kind::InvalidField, directive);
    matcher.value = std::string(value);
    re2::RE2::Options options(re2::RE2::Quiet);
    auto pattern =
        std::make_shared<re2::RE2>(re2::StringPiece(value.data(), value.size()), options);
    // A value that is no valid RE2 expression, such as "*x", is not an error: the pattern stays
    // null and only the literal comparison in value_matches applies.
    if (pattern->ok()) matcher.pattern = std::move(pattern);
  }
  return matcher;
}

std::expected<SpanSelector, FilterError> parse_span_selector(std::string_view inner,
                                                             std::string_view directive) {
  SpanSelector selector;
  auto brace = inner.find('{');
  std::string_view name = inner.substr(0, brace);
  if (!all_of(name, is_name_char)) return fail(FilterError::Kind::InvalidSpan, directive);
  selector.name = name;
  if (brace != std::string_view::npos) {
    // The first brace must be closed at the very end: "a{x}b" fails here. "a{x}{y}" gets past this
    // test, but its body "x}{y" is then refused as unbalanced.
    if (inner.back() != '}') return fail(FilterError::Kind::InvalidSpan, directive);
    auto body = inner.substr(brace + 1, inner.size() - brace - 2);
    auto matchers = split_top_level(body);
    if (!matchers) return fail(FilterError::Kind::UnbalancedBrackets, directive);
    for (auto text : *matchers) {
      auto matcher = parse_field_matcher(text, directive);
      if (!matcher) return std::unexpected(matcher.error());
      selector.fields.push_back(std::move(*matcher));
    }
  }
  if (selector.name.empty() && selector.fields.empty())
    return fail(FilterError::Kind::InvalidSpan, directive);
  return selector;
}

ParseResult parse_directive(std::string_view text) {
  // The level follows the last "=" outside brackets: field matchers hold "=" of their own.
  std::size_t equals = std::string_view::npos;
  if (!scan_top_level(text, [&](std::size_t i) {
        if (text[i] == '=') equals = i;
      })) {
    return fail(FilterError::Kind::UnbalancedBrackets, text);
  }

  Directive directive;
  std::string_view selector = text;
  if (equals != std::string_view::npos) {
    auto level = parse_level(text.substr(equals + 1));
    if (!level) return fail(FilterError::Kind::InvalidLevel, text);
    directive.level = *level;
    selector = text.substr(0, equals);
    if (selector.empty()) return fail(FilterError::Kind::InvalidTarget, text);
  } else {
    // Without "=" a directive is a level alone. A bare word that is no level is refused rather
    // than read as a target enabled at every level: "verbose" or "warning" is a misspelt level
    // far more often than a target, and refusing it falls back to "warn" instead of silencing
    // everything else.
    auto level = parse_level(text);
    if (!level) return fail(FilterError::Kind::InvalidLevel, text);
    directive.level = *level;
    return directive;
  }

  auto bracket = selector.find('[');
  std::string_view target = selector.substr(0, bracket);
  if (!all_of(target, is_target_char)) return fail(FilterError::Kind::InvalidTarget, text);
  directive.target = target;
  if (bracket != std::string_view::npos) {
    if (selector.back() != ']') return fail(FilterError::Kind::InvalidSpan, text);
    auto span =
        parse_span_selector(selector.substr(bracket + 1, selector.size() - bracket - 2), text);
    if (!span) return std::unexpected(span.error());
    directive.span = std::move(*span);
  }
  return directive;
}

// The literal comparison comes first so that a value with pattern characters matches itself: "a+b"
// accepts the text "a+b", which the same value as a pattern would not. A pattern must match the
// whole text, not a part of it.
bool value_matches(const FieldMatcher& matcher, const std::string& text) {
  if (!matcher.value) return true;
  if (*matcher.value == text) return true;
  return matcher.pattern && re2::RE2::FullMatch(text, *matcher.pattern);
}

// `text_of(name)` gives the text of the span's field `name`, if it has one.
template <class TextOf>
bool selector_matches(const SpanSelector& selector, std::string_view span_name, TextOf&& text_of) {
  // An empty name fits any span. All matchers must hold, and a field the span lacks fails even a
  // matcher without a value.
  if (!selector.name.empty() && selector.name != span_name) return false;
  for (const auto& matcher : selector.fields) {
    std::optional<std::string> text = text_of(matcher.name);
    if (!text || !value_matches(matcher, *text)) return false;
  }
  return true;
}

}  // namespace

std::string FilterError::message() const {
  // Indexed by the number of kind_, so the order must follow FilterError::Kind.
  constexpr std::string_view kTexts[] = {
      "invalid level",         "invalid target",      "invalid span selector",
      "invalid field matcher", "unbalanced brackets",
  };
  return std::string(kTexts[static_cast<int>(kind_)]) + " in log directive \"" + directive_ + "\"";
}

std::expected<LogFilter, FilterError> LogFilter::parse(std::string_view text) {
  LogFilter filter;
  auto pieces = split_top_level(text);
  if (!pieces)
    return std::unexpected(FilterError(FilterError::Kind::UnbalancedBrackets, std::string(text)));
  for (auto piece : *pieces) {
    piece = trim(piece);
    // Skipping empty pieces allows a trailing comma. Commas alone give a filter without
    // directives, which lets nothing through.
    if (piece.empty()) continue;
    auto directive = parse_directive(piece);
    if (!directive) return std::unexpected(directive.error());
    filter.directives_.push_back(std::move(*directive));
  }
  return filter;
}

LogFilter LogFilter::warn() {
  LogFilter filter;
  filter.directives_.push_back(Directive{{}, std::nullopt, MaxLevel::Warn});
  return filter;
}

LogFilter LogFilter::from_variable(const char* value) {
  if (value == nullptr || !valid_utf8(value)) return warn();
  auto parsed = parse(value);
  // A value that does not parse is dropped as a whole, silently: logging is not set up yet, and
  // a message about the filter would itself depend on the filter.
  return parsed ? std::move(*parsed) : warn();
}

LogFilter LogFilter::from_environment() {
  return from_variable(std::getenv(kVariable.data()));
}

std::string LogFilter::to_string() const {
  std::string out;
  for (const auto& directive : directives_) {
    if (!out.empty()) out += ',';
    out += directive.target;
    if (directive.span) {
      out += '[';
      out += directive.span->name;
      if (!directive.span->fields.empty()) {
        out += '{';
        for (std::size_t i = 0; i < directive.span->fields.size(); ++i) {
          const auto& matcher = directive.span->fields[i];
          if (i > 0) out += ',';
          out += matcher.name;
          if (matcher.value) out += '=' + *matcher.value;
        }
        out += '}';
      }
      out += ']';
    }
    // A level alone is written without "=", because parse_directive refuses "=warn" as an invalid
    // target.
    if (!directive.target.empty() || directive.span) out += '=';
    out += max_level_word(directive.level);
  }
  return out;
}

// Directives with a span selector count too, since they can enable their level inside a matching
// span.
MaxLevel LogFilter::max_level() const noexcept {
  MaxLevel max = MaxLevel::Off;
  for (const auto& directive : directives_) max = std::max(max, directive.level);
  return max;
}

MaxLevel LogFilter::target_level(std::string_view target) const noexcept {
  const Directive* best = nullptr;
  for (const auto& directive : directives_) {
    if (directive.span || !target.starts_with(directive.target)) continue;
    // The longest target wins, and ">=" gives a tie to the later directive. With "warn,app=debug"
    // the target "app::db" gets debug and "net" gets warn; with "app=info,app=debug" debug holds.
    if (!best || directive.target.size() >= best->target.size()) best = &directive;
  }
  return best ? best->level : MaxLevel::Off;
}

// The verdict of enabled comes either from target_level or from the level of one span directive
// for this target. If all of them agree, it is fixed; if one differs, the open spans must be asked
// each time. With "warn,app[job]=debug" a debug callsite in app is Sometimes and an error callsite
// Always.
Interest LogFilter::interest(const Metadata& metadata) const noexcept {
  bool passes = level_passes(metadata.level, target_level(metadata.target));
  for (const auto& directive : directives_) {
    if (!directive.span || !metadata.target.starts_with(directive.target)) continue;
    if (level_passes(metadata.level, directive.level) != passes) return Interest::Sometimes;
  }
  return passes ? Interest::Always : Interest::Never;
}

bool LogFilter::enabled(const Metadata& metadata, std::span<const Field> own_fields, SpanId context,
                        const Registry& registry) const {
  bool span_directives = std::ranges::any_of(directives_, [&](const Directive& directive) {
    return directive.span && metadata.target.starts_with(directive.target);
  });
  if (!span_directives) return level_passes(metadata.level, target_level(metadata.target));

  std::optional<MaxLevel> decided;
  // Weighs one span against the span directives and returns true if at least one matches; among
  // several the most verbose level wins. Both callers return on true, so levels of two spans never
  // mix in `decided`.
  auto decide = [&](std::string_view span_name, auto&& text_of) {
    for (const auto& directive : directives_) {
      if (!directive.span || !metadata.target.starts_with(directive.target)) continue;
      if (!selector_matches(*directive.span, span_name, text_of)) continue;
      decided = decided ? std::max(*decided, directive.level) : directive.level;
    }
    return decided.has_value();
  };

  // A new span is judged by its own name and creation fields before its ancestors, so
  // "[job]=debug" covers the job span itself as well as what runs inside it.
  if (metadata.kind == CallsiteKind::Span) {
    auto own_text = [&](std::string_view name) -> std::optional<std::string> {
      // Searched from the end, so that the last value of a repeated name counts.
      for (auto it = own_fields.rbegin(); it != own_fields.rend(); ++it) {
        if (it->name != name) continue;
        std::string text;
        append_value_text(it->value, text);
        return text;
      }
      return std::nullopt;
    };
    if (decide(metadata.name, own_text)) return level_passes(metadata.level, *decided);
  }
  // Climbs from the context span and stops at the first span that a directive matches, so the
  // nearest one decides even if an outer one would allow more. With "[a]=trace,[b]=error" an info
  // event in b, itself inside a, is refused.
  for (auto span = registry.get(context); span; span = registry.get(span->parent())) {
    auto recorded_text = [&](std::string_view name) {
      return span->with_fields([&](const std::vector<RecordedField>& fields) {
        auto found = std::ranges::find(fields, name, &RecordedField::name);
        return found == fields.end() ? std::nullopt : std::optional(found->value.text());
      });
    };
    if (decide(span->name(), recorded_text)) return level_passes(metadata.level, *decided);
  }
  // No span matched, so the directives without a selector decide.
  return level_passes(metadata.level, target_level(metadata.target));
}

}  // namespace vornek::telemetry
