/*
 * Reads single properties and builds the errors that name the field concerned; the header's
 * converting readers all go through field.
 */
#include "napi/values/fields.hpp"

#include <fmt/format.h>

#include "napi/values/object.hpp"

namespace vornek::napi {

Error missing_field_error(std::string_view key) {
  return Error(Status::InvalidArg, fmt::format("Missing field `{}`", key));
}

// A reason "Bad value" becomes "Bad value on TokenUsageOptions.promptTokens".
Error object_field_error(Error error, std::string_view type_name, std::string_view key) {
  error.reason += " on ";
  error.reason += type_name;
  error.reason += '.';
  error.reason += key;
  return error;
}

Result<std::optional<napi_value>> FieldReader::field(std::string_view key) const {
  auto read = Object(env_, object_).get_field(key);
  if (!read) return std::unexpected(object_field_error(std::move(read.error()), type_name_, key));
  // Absence is a success holding an empty optional, which lets callers tell it from a failed read.
  if (!read->first) return std::optional<napi_value>();
  return std::optional<napi_value>(read->second);
}

}  // namespace vornek::napi
