/*
 * Builds the text of codec failures. message() finds the error's kind in one table of patterns,
 * fills the pattern with the two strings stored in the error and adds the position if one was set.
 * The two free functions prepare such strings beforehand: a list of variant names, and a quoted
 * string value.
 */
#include "codec/error.hpp"

#include <fmt/format.h>

#include "common/debug_quote.hpp"

namespace vornek::codec {

namespace {

using Kind = CodecError::Kind;

// Patterns are fmt format strings, so a literal brace must be doubled, as in the
// ExpectedObjectCommaOrEnd text.
struct KindText {
  Kind kind;
  std::string_view pattern;  //!< {0}: first value, {1}: second value
};

// One fixed text per variant.
constexpr KindText kTexts[] = {
    {Kind::InvalidType, "invalid type: {0}, expected {1}"},
    {Kind::InvalidValue, "invalid value: {0}, expected {1}"},
    {Kind::MissingField, "missing field `{0}`"},
    {Kind::DuplicateField, "duplicate field `{0}`"},
    {Kind::InvalidLength, "invalid length {0}, expected {1}"},
    {Kind::UnknownVariant, "unknown variant `{0}`, expected {1}"},
    {Kind::NoVariantMatched, "data did not match any variant of untagged enum {0}"},
    {Kind::Custom, "{0}"},
    {Kind::EofWhileParsingList, "EOF while parsing a list"},
    {Kind::EofWhileParsingObject, "EOF while parsing an object"},
    {Kind::EofWhileParsingString, "EOF while parsing a string"},
    {Kind::EofWhileParsingValue, "EOF while parsing a value"},
    {Kind::ExpectedColon, "expected `:`"},
    {Kind::ExpectedListCommaOrEnd, "expected `,` or `]`"},
    {Kind::ExpectedObjectCommaOrEnd, "expected `,` or `}}`"},
    {Kind::ExpectedIdent, "expected ident"},
    {Kind::ExpectedValue, "expected value"},
    {Kind::KeyMustBeAString, "key must be a string"},
    {Kind::InvalidEscape, "invalid escape"},
    {Kind::InvalidNumber, "invalid number"},
    {Kind::NumberOutOfRange, "number out of range"},
    {Kind::InvalidUnicodeCodePoint, "invalid unicode code point"},
    {Kind::ControlCharacterInString,
     "control character (\\u0000-\\u001F) found while parsing a string"},
    {Kind::LoneLeadingSurrogate, "lone leading surrogate in hex escape"},
    {Kind::TrailingComma, "trailing comma"},
    {Kind::TrailingCharacters, "trailing characters"},
    {Kind::UnexpectedEndOfHexEscape, "unexpected end of hex escape"},
    {Kind::RecursionLimitExceeded, "recursion limit exceeded"},
};

}  // namespace

std::string CodecError::message() const {
  std::string text;
  // A kind without a row here gives an empty text, followed at most by the position, so a new Kind
  // needs a row.
  for (const auto& entry : kTexts)
    if (entry.kind == kind_) {
      // Both strings are passed whatever the pattern uses; fmt ignores surplus arguments. The
      // pattern is known only at run time, hence fmt::runtime.
      text = fmt::format(fmt::runtime(entry.pattern), first_, second_);
      break;
    }
  if (position_) text += fmt::format(" at line {} column {}", position_->line, position_->column);
  return text;
}

std::string join_variant_names(const std::string_view* names, std::size_t count) {
  // With a count of zero, names is not read.
  if (count == 0) return "there are no variants";
  if (count == 1) return fmt::format("`{}`", names[0]);
  if (count == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string text = "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ", ";
    text += fmt::format("`{}`", names[i]);
  }
  return text;
}

std::string quote_for_message(std::string_view text) {
  // The leading word belongs to the result, so it can be passed to invalid_type as it is.
  std::string out = "string ";
  common::debug_quote_into(out, text);
  return out;
}

}  // namespace vornek::codec
