// The quick reading of JSON texts: what JsonValue::parse makes of the same text, down to the
// kind of each number, and its errors where it refuses one.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <string_view>

#include "napi/values/json_text_js.hpp"

namespace json_text_test {

using vornek::napi::json_value_of_text;
using Json = nlohmann::json;

// Equal values of equal kinds, all the way down (0 and 0u compare equal as JSON, not here).
void expect_same(const Json& got, const Json& want, std::string_view text) {
  ASSERT_EQ(got.type(), want.type()) << text;
  ASSERT_EQ(got, want) << text;
  if (got.is_object()) {
    for (const auto& [key, member] : want.items()) expect_same(got.at(key), member, text);
  } else if (got.is_array()) {
    for (std::size_t i = 0; i < want.size(); ++i) expect_same(got.at(i), want.at(i), text);
  } else if (got.is_number_float()) {
    EXPECT_EQ(std::signbit(got.get<double>()), std::signbit(want.get<double>())) << text;
  }
}

TEST(JsonValueOfText, ReadsAsParseDoes) {
  const std::string_view texts[] = {
      R"({"type":"vornek::StopEvent","result":{"n":3}})",
      R"({})",
      R"([])",
      R"(null)",
      R"(true)",
      R"(false)",
      R"("")",
      R"({"a":[1,2.5,"x",null,true,-3,4294967296.0,1e+21,[],{}]})",
      // Integers at the edges of their kinds, and past them.
      R"([0,-0,4294967295,18446744073709551615,18446744073709551616,-9223372036854775808,
          -9223372036854775809,9223372036854775807])",
      R"([0.0,-0.0,5e-324,1.7976931348623157e+308,2.5E3,1E-2,0.1])",
      // Escapes, a surrogate pair, raw UTF-8, NUL.
      R"({"s":"a\"b\\c\/d\b\f\n\r\t\u0001\u00e9\u20ac\ud83d\ude00","u":"é€😀","z":"\u0000"})",
      // The last of repeated keys stands; keys of any text.
      R"({"k":1,"k":2,"":3,"__proto__":4})",
      " { \"spaced\" : [ 1 , 2 ] } ",
  };
  for (std::string_view text : texts)
    expect_same(json_value_of_text(text), Json::parse(text), text);
}

TEST(JsonValueOfText, RefusesAsParseDoes) {
  const std::string_view texts[] = {
      "",         "{",       R"({"a":})", "[1,]",  "01",          "1.",
      "-",        "+1",      "tru",       "nul",   R"("\ud800")", R"("\udc00x")",
      "\"a\tb\"", R"("\x")", "[1] 2",     "1e400", "-1e400",
      // Not UTF-8: a lone continuation byte, a cut sequence, an overlong form, a surrogate.
      "\"\xff\"", "\"\x80\"", "[\"\xe2\x82\"]", "\"\xc0\xaf\"", "\"\xed\xa0\x80\"",
  };
  for (std::string_view text : texts) {
    std::string parse_error;
    Json want;
    try {
      want = Json::parse(text);
    } catch (const std::exception& e) {
      parse_error = e.what();
    }
    if (parse_error.empty()) {
      expect_same(json_value_of_text(text), want, text);  // parse's own reading of the text
      continue;
    }
    try {
      (void)json_value_of_text(text);
      ADD_FAILURE() << "read: " << text;
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), parse_error) << text;
    }
  }
}

}  // namespace json_text_test
