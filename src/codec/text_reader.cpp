#include "codec/text_reader.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/hex_digit.hpp"

namespace vornek::codec {

using Kind = CodecError::Kind;

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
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

// Past the digits from `p`. An embedding's reply is mostly runs of 16 or 17 digits, so eight
// are tested at a time: a byte's top bit is set in `flags` when it is below '0' (the subtraction
// borrows) or above '9' (the addition reaches 0x80, or the byte had it already). A carry or borrow
// only runs upward, from the first byte that is not a digit, so the lowest flag is that byte's.
const char* skip_digits(const char* p, const char* end) {
  if constexpr (std::endian::native == std::endian::little) {
    while (end - p >= 8) {
      std::uint64_t x;
      std::memcpy(&x, p, sizeof x);
      const std::uint64_t flags =
          ((x + 0x4646464646464646ull) | (x - 0x3030303030303030ull)) & 0x8080808080808080ull;
      if (flags != 0) return p + std::countr_zero(flags) / 8;
      p += 8;
    }
  }
  while (p != end && is_digit(*p)) ++p;
  return p;
}

// Scans -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)? from `pos` (not the text's end);
// fails with the place where the text stops being a number.
std::expected<NumberScan, std::size_t> scan_number(std::string_view text, std::size_t pos) {
  const char* const base = text.data();
  const char* const end = base + text.size();
  const char* p = base + pos;
  const auto at = [base](const char* q) { return static_cast<std::size_t>(q - base); };
  const auto digit_at = [end](const char* q) { return q != end && is_digit(*q); };
  NumberScan scan;
  if (*p == '-') ++p;
  if (p == end) return std::unexpected(at(p));
  scan.int_start = at(p);
  if (*p == '0') {
    ++p;
    if (digit_at(p)) return std::unexpected(at(p));
  } else if (is_digit(*p)) {
    p = skip_digits(p + 1, end);
  } else {
    return std::unexpected(at(p));
  }
  scan.int_end = at(p);
  if (p != end && *p == '.') {
    scan.is_float = true;
    ++p;
    if (!digit_at(p)) return std::unexpected(at(p));
    p = skip_digits(p + 1, end);
  }
  scan.mantissa_end = at(p);
  if (p != end && (*p == 'e' || *p == 'E')) {
    scan.is_float = true;
    ++p;
    bool exp_negative = false;
    if (p != end && (*p == '+' || *p == '-')) {
      exp_negative = *p == '-';
      ++p;
    }
    if (!digit_at(p)) return std::unexpected(at(p));
    while (digit_at(p)) {
      scan.exponent = std::min(scan.exponent * 10 + (*p - '0'), 100000L);
      ++p;
    }
    if (exp_negative) scan.exponent = -scan.exponent;
  }
  scan.end = at(p);
  return scan;
}

// The value of eight ASCII digits, first digit most significant, in three multiplications.
std::uint64_t eight_digits(const char* p) {
  std::uint64_t x;
  std::memcpy(&x, p, sizeof x);
  x -= 0x3030303030303030ull;
  x = (x * 10) + (x >> 8);  // each byte pair's low byte: its two digits' value
  x = (((x & 0x000000FF000000FFull) * 0x000F424000000064ull) +
       (((x >> 16) & 0x000000FF000000FFull) * 0x0000271000000001ull)) >>
      32;
  return x;
}

// Appends the digits [p, last) to `w`; false past 19 digits in all, which may not fit.
bool take_digits(const char* p, const char* last, std::uint64_t& w, std::size_t& count) {
  count += static_cast<std::size_t>(last - p);
  if (count > 19) return false;
  if constexpr (std::endian::native == std::endian::little) {
    for (; last - p >= 8; p += 8) w = w * 100000000 + eight_digits(p);
  }
  for (; p != last; ++p) w = w * 10 + static_cast<std::uint64_t>(*p - '0');
  return true;
}

// The double nearest the scanned float, when its digits make an integer of at most 2^53 and its
// power of ten is within 22 either way: both are then doubles exactly, and one correctly rounded
// multiplication or division of them is the correctly rounded value, which is from_chars's
// answer too. Nothing otherwise.
std::optional<double> exact_short_float(std::string_view text, std::size_t start,
                                        const NumberScan& scan) {
  static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                       1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const char* const base = text.data();
  std::uint64_t w = 0;
  std::size_t count = 0;
  // A lone "0" before the point adds nothing; the fraction's leading zeros add nothing either,
  // but they count toward the 19 digits, which stays safe.
  const bool zero_int = scan.int_end - scan.int_start == 1 && base[scan.int_start] == '0';
  if (!zero_int && !take_digits(base + scan.int_start, base + scan.int_end, w, count))
    return std::nullopt;
  long exponent = scan.exponent;
  if (scan.mantissa_end > scan.int_end) {
    const char* fraction = base + scan.int_end + 1;
    if (!take_digits(fraction, base + scan.mantissa_end, w, count)) return std::nullopt;
    exponent -= static_cast<long>(scan.mantissa_end - scan.int_end - 1);
  }
  if (w > (std::uint64_t{1} << 53) || exponent < -22 || exponent > 22) return std::nullopt;
  const auto significand = static_cast<double>(w);
  double value = exponent < 0 ? significand / kPowers[-exponent] : significand * kPowers[exponent];
  if (text[start] == '-') value = -value;
  return value;
}

}  // namespace

std::optional<double> TextReader::plain_float() {
  if (at_end()) return std::nullopt;
  const auto scan = scan_number(text_, pos_);
  if (!scan || !scan->is_float) return std::nullopt;
  if (const std::optional<double> exact = exact_short_float(text_, pos_, *scan)) {
    pos_ = scan->end;
    return exact;
  }
  const char* first = text_.data() + pos_;
  const char* last = text_.data() + scan->end;
  double value = 0;
  // The same call on the same text as read_number's; out of range, that one decides.
  const auto [ptr, ec] = std::from_chars(first, last, value);
  if (ec != std::errc{} || ptr != last) return std::nullopt;
  pos_ = scan->end;
  return value;
}

const PreReadFloats::List* TextReader::pre_read_here() const {
  const PreReadFloats* pre_read = options_.pre_read;
  if (pre_read == nullptr || pre_read->text.data() != text_.data() ||
      pre_read->text.size() != text_.size())
    return nullptr;
  const auto found =
      std::lower_bound(pre_read->lists.begin(), pre_read->lists.end(), pos_,
                       [](const PreReadFloats::List& list, std::size_t at) { return list.open < at; });
  return found != pre_read->lists.end() && found->open == pos_ ? &*found : nullptr;
}

std::vector<PreReadFloats::List> TextReader::pre_read_floats(std::string_view text,
                                                             std::size_t from, std::size_t to) {
  std::vector<PreReadFloats::List> lists;
  to = std::min(to, text.size());
  // The grammar of next_element_in() where every element is a plain float, without its
  // failures: a place that is no such list costs no line count.
  TextReader r(text);
  std::vector<double> values;
  std::size_t at = from;
  while (at < to) {
    const void* hit = std::memchr(text.data() + at, '[', to - at);
    if (hit == nullptr) break;
    const auto open = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
    at = open + 1;
    r.pos_ = open + 1;
    values.clear();
    bool closed = false;
    for (;;) {
      r.skip_white();
      const std::optional<double> value = r.plain_float();
      if (!value) break;
      values.push_back(*value);
      r.skip_white();
      if (r.at_end()) break;
      if (r.text_[r.pos_] == ']') {
        ++r.pos_;
        closed = true;
        break;
      }
      if (r.text_[r.pos_] != ',') break;
      ++r.pos_;
    }
    if (!closed) continue;
    // Nothing between a list's brackets is another "[".
    at = r.pos_;
    lists.push_back({.open = open, .end = r.pos_, .values = values});
  }
  return lists;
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
    int digit = common::hex_digit_value(text_[pos_]);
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
