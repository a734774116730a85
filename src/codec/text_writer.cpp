#include "codec/text_writer.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>

#include "codec/float_text.hpp"

namespace vornek::codec {

namespace {

// Whether one of the eight bytes of `word` is below 0x20, a quote or a backslash: the bytes that
// JSON text cannot hold as they are. (A byte of 0x80 or more never counts: its high bit is set.)
bool word_needs_escape(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighs = 0x8080808080808080;
  const auto has_below = [](std::uint64_t x, std::uint8_t n) {
    return (x - kOnes * n) & ~x & kHighs;
  };
  const auto has_byte = [](std::uint64_t x, std::uint8_t byte) {
    const std::uint64_t zero_where_byte = x ^ (kOnes * byte);
    return (zero_where_byte - kOnes) & ~zero_where_byte & kHighs;
  };
  return (has_below(word, 0x20) | has_byte(word, '"') | has_byte(word, '\\')) != 0;
}

// The same for one byte.
bool byte_needs_escape(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\';
}

void append_escape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\r':
      out += "\\r";
      return;
    default:
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
  }
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  const char* run = text.data();  // the start of what is still to be copied
  const char* at = run;
  const char* end = run + text.size();
  while (at != end) {
    // Eight bytes at a time past those that need nothing; a word that holds one is looked at
    // byte by byte.
    std::uint64_t word;
    if (end - at >= 8 && (std::memcpy(&word, at, 8), !word_needs_escape(word))) {
      at += 8;
      continue;
    }
    const auto c = static_cast<unsigned char>(*at);
    if (!byte_needs_escape(c)) {
      ++at;
      continue;
    }
    out.append(run, at);
    append_escape(out, c);
    run = ++at;
  }
  out.append(run, end);
  out += '"';
}

void append_json(std::string& out, const JsonValue& value) {
  char buf[24];
  switch (value.type()) {
    case JsonValue::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case JsonValue::value_t::number_integer: {
      auto r = std::to_chars(buf, buf + sizeof buf, value.get<std::int64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case JsonValue::value_t::number_unsigned: {
      auto r = std::to_chars(buf, buf + sizeof buf, value.get<std::uint64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case JsonValue::value_t::number_float:
      append_f64(out, value.get<double>());
      return;
    case JsonValue::value_t::string:
      append_quoted(out, value.get_ref<const std::string&>());
      return;
    case JsonValue::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        append_json(out, element);
      }
      out += ']';
      return;
    }
    case JsonValue::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        append_quoted(out, key);
        out += ':';
        append_json(out, member);
      }
      out += '}';
      return;
    }
    default:
      out += "null";
      return;
  }
}

}  // namespace vornek::codec
