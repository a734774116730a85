#pragma once
// Two value kinds that records write as JSON strings: a UUID (read in any of its four text forms,
// written hyphenated in lower case; a failure quotes the UUID parser) and a UTC time stamp (read
// as RFC 3339 with any offset by the given reading rules, written by format_utc_time; a failure
// is the time-stamp parser's own message). A field takes one with `.as<UuidText>()` or
// `.as<UtcTimeText<reading>>()` in its record table.

#include <string>
#include <type_traits>

#include "codec/record.hpp"
#include "common/utc_time.hpp"
#include "common/uuid.hpp"

namespace vornek::codec {

struct UuidText {
  common::Uuid value;
};

template <common::UtcTimeReading Reading = common::UtcTimeReading{}>
struct UtcTimeText {
  common::UtcTime value;
};

template <class R>
Result codec_read(std::type_identity<UuidText>, R& r, UuidText& out, Token token) {
  if (token != Token::String) return wrong_type(r, token, "a formatted UUID string");
  auto value = r.scalar();
  if (!value) return failure(value.error());
  auto parsed = common::Uuid::parse(value->text);
  if (!parsed)
    return failure(r.locate(CodecError::custom("UUID parsing failed: " + parsed.error().message())));
  out.value = *parsed;
  return {};
}
inline void codec_write_text(std::string& out, const UuidText& id) {
  append_quoted(out, id.value.to_string());
}
inline JsonValue codec_write_value(const UuidText& id) { return id.value.to_string(); }

template <class R, common::UtcTimeReading Reading>
Result codec_read(std::type_identity<UtcTimeText<Reading>>, R& r, UtcTimeText<Reading>& out,
                  Token token) {
  if (token != Token::String)
    return wrong_type(r, token, "an RFC 3339 formatted date and time string");
  auto value = r.scalar();
  if (!value) return failure(value.error());
  auto parsed = common::parse_utc_time(value->text, Reading);
  if (!parsed) return failure(r.locate(CodecError::custom(parsed.error().message())));
  out.value = *parsed;
  return {};
}
template <common::UtcTimeReading Reading>
void codec_write_text(std::string& out, const UtcTimeText<Reading>& time) {
  append_quoted(out, common::format_utc_time(time.value));
}
template <common::UtcTimeReading Reading>
JsonValue codec_write_value(const UtcTimeText<Reading>& time) {
  return common::format_utc_time(time.value);
}

}  // namespace vornek::codec
