#pragma once
// What a reader hands to the field kinds: the type of the next value before it is read, and a
// scalar value once read. Numbers keep the three forms that the integer kinds judge.

#include <cstdint>
#include <string>

namespace vornek::codec {

//! The JSON type of the next value, seen without consuming it.
enum class Token : std::uint8_t { Null, Bool, Number, String, Array, Object };

struct Scalar {
  enum class Type : std::uint8_t { Null, Bool, Unsigned, Negative, Float, String };
  Type type = Type::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;  //!< Unsigned: 0 ..= 2^64-1
  std::int64_t negative_value = 0;   //!< Negative: -2^63 ..= -1
  double float_value = 0;            //!< Float
  std::string text;                  //!< String, escapes decoded
};

//! The {unexpected} text naming a scalar: "null", "boolean `true`", "integer `-1`",
//! "floating point `5.0`", "string \"x\"".
std::string describe(const Scalar& value);
//! The {unexpected} text of a container: "sequence" or "map".
inline const char* describe(Token container) {
  return container == Token::Array ? "sequence" : "map";
}

}  // namespace vornek::codec
