/*
 * Turns a scalar into the phrase an error message uses for it, letting the type tag pick the one
 * payload member that is read.
 */
#include "codec/scalar.hpp"

#include <fmt/format.h>

#include "codec/error.hpp"
#include "codec/float_text.hpp"

namespace vornek::codec {

std::string describe(const Scalar& value) {
  switch (value.type) {
    case Scalar::Type::Null:
      return "null";
    case Scalar::Type::Bool:
      return value.boolean ? "boolean `true`" : "boolean `false`";
    case Scalar::Type::Unsigned:
      return fmt::format("integer `{}`", value.unsigned_value);
    case Scalar::Type::Negative:
      return fmt::format("integer `{}`", value.negative_value);
    case Scalar::Type::Float:
      return "floating point `" + format_f64(value.float_value) + "`";
    case Scalar::Type::String:
      // Returned unchanged, so any leading word must come from the helper.
      return quote_for_message(value.text);
  }
  // Reached only if the tag holds no named enumerator; the result is then empty.
  return {};
}

}  // namespace vornek::codec
