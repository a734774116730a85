#include "codec/text_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

namespace vornek::codec {

using Kind = CodecError::Kind;

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of the well-formed UTF-8 sequence starting at s[0], or 0 when it is not one
// (overlong forms, surrogates and code points above U+10FFFF are refused).
std::size_t utf8_sequence(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;
    if (c == 0xED && b(1) >= 0xA0) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;
    if (c == 0xF4 && b(1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

TextPosition TextReader::position_of(std::size_t end) const {
  TextPosition p;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < end; ++i)
    if (text_[i] == '\n') {
      ++p.line;
      line_start = i + 1;
    }
  p.column = end - line_start;
  return p;
}

std::unexpected<CodecError> TextReader::fail(Kind kind, std::size_t at) const {
  // A syntax failure's column includes the byte where it was found (at the end of the text,
  // all bytes of the last line).
  // A raw line feed found inside a string belongs to the line it ends.
  std::size_t end = std::min(at + 1, text_.size());
  if (end > at && text_[at] == '\n') end = at;
  auto error = CodecError::syntax(kind);
  error.set_position(position_of(end));
  return std::unexpected(std::move(error));
}

CodecError TextReader::locate(CodecError error) const {
  // A decoding failure's column counts the bytes read so far on the line.
  if (!error.position()) error.set_position(position_of(pos_));
  return error;
}

CodecError TextReader::syntax_here(Kind kind) {
  skip_white();
  return fail(kind, pos_).error();
}

void TextReader::skip_white() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

std::expected<Token, CodecError> TextReader::peek() {
  skip_white();
  if (at_end()) return fail(Kind::EofWhileParsingValue, pos_);
  switch (text_[pos_]) {
    case 'n':
      return Token::Null;
    case 't':
    case 'f':
      return Token::Bool;
    case '"':
      return Token::String;
    case '[':
      return Token::Array;
    case '{':
      return Token::Object;
    default:
      if (text_[pos_] == '-' || is_digit(text_[pos_])) return Token::Number;
      return fail(Kind::ExpectedValue, pos_);
  }
}

std::expected<void, CodecError> TextReader::read_ident(std::string_view rest) {
  ++pos_;
  for (char c : rest) {
    if (at_end()) return fail(Kind::EofWhileParsingValue, pos_);
    if (text_[pos_] != c) return fail(Kind::ExpectedIdent, pos_);
    ++pos_;
  }
  return {};
}

std::expected<Scalar, CodecError> TextReader::scalar() {
  Scalar out;
  switch (text_[pos_]) {
    case 'n':
      if (auto r = read_ident("ull"); !r) return std::unexpected(r.error());
      return out;
    case 't':
    case 'f': {
      bool value = text_[pos_] == 't';
      if (auto r = read_ident(value ? "rue" : "alse"); !r) return std::unexpected(r.error());
      out.type = Scalar::Type::Bool;
      out.boolean = value;
      return out;
    }
    case '"':
      out.type = Scalar::Type::String;
      if (auto r = read_string(out.text); !r) return std::unexpected(r.error());
      return out;
    default:
      if (auto r = read_number(out); !r) return std::unexpected(r.error());
      return out;
  }
}

namespace {

// Where the JSON number at `pos` ends, and what reading its value needs.
struct NumberScan {
  std::size_t end = 0;
  bool is_float = false;  // it has a fraction or an exponent
  std::size_t int_start = 0;
  std::size_t int_end = 0;
  std::size_t mantissa_end = 0;
  long exponent = 0;  // clamped to 100,000 either way
};

// Scans -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)? from `pos` (not the text's end);
// fails with the place where the text stops being a number.
std::expected<NumberScan, std::size_t> scan_number(std::string_view text, std::size_t pos) {
  const auto at_end = [&] { return pos == text.size(); };
  NumberScan scan;
  if (text[pos] == '-') ++pos;
  if (at_end()) return std::unexpected(pos);
  scan.int_start = pos;
  if (text[pos] == '0') {
    ++pos;
    if (!at_end() && is_digit(text[pos])) return std::unexpected(pos);
  } else if (is_digit(text[pos])) {
    while (!at_end() && is_digit(text[pos])) ++pos;
  } else {
    return std::unexpected(pos);
  }
  scan.int_end = pos;
  if (!at_end() && text[pos] == '.') {
    scan.is_float = true;
    ++pos;
    if (at_end() || !is_digit(text[pos])) return std::unexpected(pos);
    while (!at_end() && is_digit(text[pos])) ++pos;
  }
  scan.mantissa_end = pos;
  if (!at_end() && (text[pos] == 'e' || text[pos] == 'E')) {
    scan.is_float = true;
    ++pos;
    bool exp_negative = false;
    if (!at_end() && (text[pos] == '+' || text[pos] == '-')) {
      exp_negative = text[pos] == '-';
      ++pos;
    }
    if (at_end() || !is_digit(text[pos])) return std::unexpected(pos);
    while (!at_end() && is_digit(text[pos])) {
      scan.exponent = std::min(scan.exponent * 10 + (text[pos] - '0'), 100000L);
      ++pos;
    }
    if (exp_negative) scan.exponent = -scan.exponent;
  }
  scan.end = pos;
  return scan;
}

}  // namespace

std::optional<double> TextReader::plain_float() {
  if (at_end()) return std::nullopt;
  const auto scan = scan_number(text_, pos_);
  if (!scan || !scan->is_float) return std::nullopt;
  const char* first = text_.data() + pos_;
  const char* last = text_.data() + scan->end;
  double value = 0;
  // The same call on the same text as read_number's; out of range, that one decides.
  const auto [ptr, ec] = std::from_chars(first, last, value);
  if (ec != std::errc{} || ptr != last) return std::nullopt;
  pos_ = scan->end;
  return value;
}

std::expected<void, CodecError> TextReader::read_number(Scalar& out) {
  const std::size_t start = pos_;
  const auto scan = scan_number(text_, pos_);
  if (!scan) {
    pos_ = scan.error();
    return fail(Kind::InvalidNumber, pos_);
  }
  const auto [end, is_float, int_start, int_end, mantissa_end, exponent] = *scan;
  pos_ = end;
  const bool negative = text_[start] == '-';
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  if (!is_float) {
    if (!negative) {
      std::uint64_t value = 0;
      if (std::from_chars(first, last, value).ec == std::errc{}) {
        out.type = Scalar::Type::Unsigned;
        out.unsigned_value = value;
        return {};
      }
    } else {
      // "-0" is no negative integer: it reads as the float minus zero.
      std::int64_t value = 0;
      if (std::from_chars(first, last, value).ec == std::errc{} && value != 0) {
        out.type = Scalar::Type::Negative;
        out.negative_value = value;
        return {};
      }
    }
  }
  // A float, or an integer outside both integer ranges.
  out.type = Scalar::Type::Float;
  auto [ptr, ec] = std::from_chars(first, last, out.float_value);
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: find the magnitude from the first significant
    // digit. Too small reads as zero; too large is a failure.
    long magnitude = exponent;
    std::size_t i = int_start;
    while (i < int_end && text_[i] == '0') ++i;
    if (i < int_end) {
      magnitude += static_cast<long>(int_end - i);
    } else {
      std::size_t j = int_end + 1;
      while (j < mantissa_end && text_[j] == '0') ++j;
      magnitude -= static_cast<long>(j - int_end - 1);
    }
    if (magnitude > 0) return fail(Kind::NumberOutOfRange, pos_ - 1);
    out.float_value = negative ? -0.0 : 0.0;
  } else if (ec != std::errc{} || ptr != last) {
    return fail(Kind::InvalidNumber, pos_ - 1);
  }
  return {};
}

std::expected<unsigned, CodecError> TextReader::read_hex4() {
  unsigned value = 0;
  for (int i = 0; i < 4; ++i) {
    if (at_end()) return fail(Kind::EofWhileParsingString, pos_);
    int digit = hex_value(text_[pos_]);
    if (digit < 0) return fail(Kind::UnexpectedEndOfHexEscape, pos_);
    value = value * 16 + static_cast<unsigned>(digit);
    ++pos_;
  }
  return value;
}

std::expected<void, CodecError> TextReader::read_hex_escape(std::string& out) {
  auto first = read_hex4();
  if (!first) return std::unexpected(first.error());
  unsigned cp = *first;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(Kind::InvalidUnicodeCodePoint, pos_ - 1);
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    // A leading surrogate must be followed at once by the escape of its trailing partner.
    if (at_end()) return fail(Kind::EofWhileParsingString, pos_);
    if (text_[pos_] != '\\') return fail(Kind::LoneLeadingSurrogate, pos_);
    ++pos_;
    if (at_end()) return fail(Kind::EofWhileParsingString, pos_);
    if (text_[pos_] != 'u') return fail(Kind::LoneLeadingSurrogate, pos_);
    ++pos_;
    auto second = read_hex4();
    if (!second) return std::unexpected(second.error());
    if (*second < 0xDC00 || *second > 0xDFFF) return fail(Kind::LoneLeadingSurrogate, pos_ - 1);
    cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
  }
  append_utf8(out, cp);
  return {};
}

std::expected<void, CodecError> TextReader::read_string(std::string& out) {
  ++pos_;  // the opening quote
  for (;;) {
    // Copy the run of plain bytes up to the next quote, backslash or control character.
    std::size_t run = pos_;
    while (run < text_.size()) {
      auto c = static_cast<unsigned char>(text_[run]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      if (c < 0x80) {
        ++run;
        continue;
      }
      std::size_t n = utf8_sequence(text_.substr(run));
      if (n == 0) return fail(Kind::InvalidUnicodeCodePoint, run);
      run += n;
    }
    out.append(text_.data() + pos_, run - pos_);
    pos_ = run;
    if (at_end()) return fail(Kind::EofWhileParsingString, pos_);
    char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return {};
    }
    if (c != '\\') return fail(Kind::ControlCharacterInString, pos_);
    ++pos_;
    if (at_end()) return fail(Kind::EofWhileParsingString, pos_);
    char escape = text_[pos_++];
    switch (escape) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u':
        if (auto r = read_hex_escape(out); !r) return r;
        break;
      default:
        return fail(Kind::InvalidEscape, pos_ - 1);
    }
  }
}

std::expected<void, CodecError> TextReader::open(char) {
  if (depth_ >= kMaxDepth) return fail(Kind::RecursionLimitExceeded, pos_);
  ++pos_;
  first_[++depth_] = true;
  return {};
}

std::expected<void, CodecError> TextReader::begin_array() {
  return open('[');
}

std::expected<bool, CodecError> TextReader::next_element() {
  return next_element_in(first_[depth_]);
}

std::expected<bool, CodecError> TextReader::next_element_in(bool& first) {
  skip_white();
  if (at_end()) return fail(Kind::EofWhileParsingList, pos_);
  char c = text_[pos_];
  if (c == ']') return false;
  if (first) {
    first = false;
    return true;
  }
  if (c != ',') return fail(Kind::ExpectedListCommaOrEnd, pos_);
  ++pos_;
  skip_white();
  if (at_end()) return fail(Kind::EofWhileParsingValue, pos_);
  if (text_[pos_] == ']') return fail(Kind::TrailingComma, pos_);
  return true;
}

std::expected<void, CodecError> TextReader::end_array() {
  skip_white();
  if (at_end()) return fail(Kind::EofWhileParsingList, pos_);
  char c = text_[pos_];
  if (c == ']') {
    ++pos_;
    --depth_;
    return {};
  }
  if (c == ',') {
    ++pos_;
    skip_white();
    if (!at_end() && text_[pos_] == ']') return fail(Kind::TrailingComma, pos_);
  }
  return fail(Kind::TrailingCharacters, pos_);
}

std::expected<void, CodecError> TextReader::begin_object() {
  return open('{');
}

std::expected<std::optional<std::string>, CodecError> TextReader::next_key() {
  std::string key;
  auto more = next_key_in(first_[depth_], key);
  if (!more) return std::unexpected(std::move(more.error()));
  if (!*more) return std::nullopt;
  return key;
}

std::expected<bool, CodecError> TextReader::next_key_in(bool& first, std::string& key) {
  skip_white();
  if (at_end()) return fail(Kind::EofWhileParsingObject, pos_);
  char c = text_[pos_];
  if (c == '}') return false;
  if (first) {
    first = false;
    if (c != '"') return fail(Kind::KeyMustBeAString, pos_);
  } else if (c == ',') {
    ++pos_;
    skip_white();
    if (at_end()) return fail(Kind::EofWhileParsingValue, pos_);
    if (text_[pos_] == '}') return fail(Kind::TrailingComma, pos_);
    if (text_[pos_] != '"') return fail(Kind::KeyMustBeAString, pos_);
  } else {
    return fail(Kind::ExpectedObjectCommaOrEnd, pos_);
  }
  key.clear();
  if (auto r = read_string(key); !r) return std::unexpected(r.error());
  return true;
}

std::expected<void, CodecError> TextReader::begin_value() {
  skip_white();
  if (at_end()) return fail(Kind::EofWhileParsingObject, pos_);
  if (text_[pos_] != ':') return fail(Kind::ExpectedColon, pos_);
  ++pos_;
  return {};
}

std::expected<void, CodecError> TextReader::end_object() {
  skip_white();
  if (at_end()) return fail(Kind::EofWhileParsingObject, pos_);
  char c = text_[pos_];
  if (c == '}') {
    ++pos_;
    --depth_;
    return {};
  }
  if (c == ',') return fail(Kind::TrailingComma, pos_);
  return fail(Kind::TrailingCharacters, pos_);
}

std::size_t TextReader::object_size() const {
  TextReader ahead = *this;
  std::size_t count = 0;
  if (!ahead.begin_object()) return 0;
  for (;;) {
    auto key = ahead.next_key();
    if (!key || !*key) break;
    ++count;
    if (!ahead.begin_value() || !ahead.skip()) break;
  }
  return count;
}

std::expected<void, CodecError> TextReader::skip() {
  // The brackets open inside the skipped value, innermost last, each with its "no element read
  // yet". A list rather than recursion: an unbounded skip may meet any depth of text.
  struct Open {
    bool object;
    bool first;
  };
  std::vector<Open> open;
  const bool counted = options_.skipped_depth == SkippedDepth::Counted;
  std::string scratch;  // keys are checked like any string, and dropped
  for (;;) {
    // At the start of a value.
    auto token = peek();
    if (!token) return std::unexpected(token.error());
    if (*token == Token::Array || *token == Token::Object) {
      if (counted && depth_ + static_cast<int>(open.size()) >= kMaxDepth)
        return fail(Kind::RecursionLimitExceeded, pos_);
      ++pos_;
      open.push_back({*token == Token::Object, true});
    } else {
      if (auto r = scalar(); !r) return std::unexpected(r.error());
    }
    // After a value or an opening bracket: close what ends here, up to the next value.
    for (;;) {
      if (open.empty()) return {};
      Open& top = open.back();
      if (top.object) {
        auto more = next_key_in(top.first, scratch);
        if (!more) return std::unexpected(more.error());
        if (*more) {
          if (auto r = begin_value(); !r) return r;
          break;
        }
      } else {
        auto more = next_element_in(top.first);
        if (!more) return std::unexpected(more.error());
        if (*more) break;
      }
      ++pos_;  // the closing bracket that next_key_in() or next_element_in() stopped at
      open.pop_back();
    }
  }
}

std::expected<JsonValue, CodecError> TextReader::take_any() {
  auto token = peek();
  if (!token) return std::unexpected(token.error());
  if (*token == Token::Array) {
    if (auto r = begin_array(); !r) return std::unexpected(r.error());
    JsonValue out = JsonValue::array();
    for (;;) {
      auto more = next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      auto element = take_any();
      if (!element) return element;
      out.push_back(std::move(*element));
    }
    if (auto r = end_array(); !r) return std::unexpected(r.error());
    return out;
  }
  if (*token == Token::Object) {
    if (auto r = begin_object(); !r) return std::unexpected(r.error());
    JsonValue out = JsonValue::object();
    for (;;) {
      auto key = next_key();
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      if (auto r = begin_value(); !r) return std::unexpected(r.error());
      auto member = take_any();
      if (!member) return member;
      out[std::move(**key)] = std::move(*member);
    }
    if (auto r = end_object(); !r) return std::unexpected(r.error());
    return out;
  }
  auto value = scalar();
  if (!value) return std::unexpected(value.error());
  switch (value->type) {
    case Scalar::Type::Null:
      return JsonValue(nullptr);
    case Scalar::Type::Bool:
      return JsonValue(value->boolean);
    case Scalar::Type::Unsigned:
      return JsonValue(value->unsigned_value);
    case Scalar::Type::Negative:
      return JsonValue(value->negative_value);
    case Scalar::Type::Float:
      return JsonValue(value->float_value);
    case Scalar::Type::String:
      return JsonValue(std::move(value->text));
  }
  return JsonValue();
}

std::expected<void, CodecError> TextReader::finish() {
  skip_white();
  if (!at_end()) return fail(Kind::TrailingCharacters, pos_);
  return {};
}

}  // namespace vornek::codec
