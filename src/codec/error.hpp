#pragma once
// CodecError: the one failure of the record codec. A decoding failure names what was found and
// what was expected; a failure of JSON text input also carries the line and column where the
// reader stood, and its message ends with " at line L column C".

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vornek::codec {

//! Where in JSON text a failure was found: line from 1, column = bytes of that line before it.
struct TextPosition {
  std::size_t line = 1;
  std::size_t column = 0;
  bool operator==(const TextPosition&) const = default;
};

class CodecError {
 public:
  enum class Kind : std::uint8_t {
    // Decoding failures (text and value input alike).
    InvalidType,       //!< a value of the wrong JSON type
    InvalidValue,      //!< the right type, outside the kind's range
    MissingField,      //!< a required field absent
    DuplicateField,    //!< a field's key twice (text only), or its main key and its alias
    InvalidLength,     //!< an array of the wrong length
    UnknownVariant,    //!< an enumeration name that is not declared
    NoVariantMatched,  //!< no variant of an untagged enumeration read the value
    Custom,            //!< a custom kind's own message (a UUID or time stamp parser's)
    // Syntax failures of JSON text.
    EofWhileParsingList,
    EofWhileParsingObject,
    EofWhileParsingString,
    EofWhileParsingValue,
    ExpectedColon,
    ExpectedListCommaOrEnd,
    ExpectedObjectCommaOrEnd,
    ExpectedIdent,
    ExpectedValue,
    KeyMustBeAString,
    InvalidEscape,
    InvalidNumber,
    NumberOutOfRange,
    InvalidUnicodeCodePoint,
    ControlCharacterInString,
    LoneLeadingSurrogate,
    TrailingComma,
    TrailingCharacters,
    UnexpectedEndOfHexEscape,
    RecursionLimitExceeded,
  };

  //! "invalid type: {unexpected}, expected {expected}"
  static CodecError invalid_type(std::string unexpected, std::string_view expected) {
    return CodecError(Kind::InvalidType, std::move(unexpected), std::string(expected));
  }
  //! "invalid value: {unexpected}, expected {expected}"
  static CodecError invalid_value(std::string unexpected, std::string_view expected) {
    return CodecError(Kind::InvalidValue, std::move(unexpected), std::string(expected));
  }
  //! "missing field `{name}`"
  static CodecError missing_field(std::string_view name) {
    return CodecError(Kind::MissingField, std::string(name), {});
  }
  //! "duplicate field `{name}`"
  static CodecError duplicate_field(std::string_view name) {
    return CodecError(Kind::DuplicateField, std::string(name), {});
  }
  //! "invalid length {n}, expected {expected}"
  static CodecError invalid_length(std::size_t n, std::string_view expected) {
    return CodecError(Kind::InvalidLength, std::to_string(n), std::string(expected));
  }
  //! "unknown variant `{name}`, expected {names}"; `names` is already the joined list.
  static CodecError unknown_variant(std::string_view name, std::string names) {
    return CodecError(Kind::UnknownVariant, std::string(name), std::move(names));
  }
  //! "data did not match any variant of untagged enum {name}"
  static CodecError no_variant_matched(std::string_view enum_name) {
    return CodecError(Kind::NoVariantMatched, std::string(enum_name), {});
  }
  //! A custom kind's failure worded by the kind itself ("UUID parsing failed: ..."): the message
  //! as given, followed by the position suffix in text.
  static CodecError custom(std::string message) {
    return CodecError(Kind::Custom, std::move(message), {});
  }
  //! One of the fixed-text syntax failures of JSON text.
  static CodecError syntax(Kind kind) { return CodecError(kind, {}, {}); }

  Kind kind() const noexcept { return kind_; }
  //! The message with the position suffix when there is a position.
  std::string message() const;
  //! The position in JSON text; none for value input or before the text reader placed it.
  const std::optional<TextPosition>& position() const noexcept { return position_; }
  void set_position(TextPosition at) { position_ = at; }

 private:
  CodecError(Kind kind, std::string first, std::string second)
      : first_(std::move(first)), second_(std::move(second)), kind_(kind) {}
  std::string first_;   //!< the unexpected value, the field name, the length or the variant
  std::string second_;  //!< the expected text or the list of names
  std::optional<TextPosition> position_;
  Kind kind_;
};

//! The {names} text of an unknown-variant message: `a`, `a` or `b`, one of `a`, `b`, `c`.
std::string join_variant_names(const std::string_view* names, std::size_t count);

//! Escapes a text as the {unexpected} form of a string value shows it (with the quotes).
std::string quote_for_message(std::string_view text);

}  // namespace vornek::codec
