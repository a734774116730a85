#include "napi/values/secret_text.hpp"

#include <fmt/format.h>

#include <utility>

namespace vornek::napi {

Result<common::SecretString> FromNapiValue<common::SecretString>::from_napi_value(
    napi_env env, napi_value value) {
  auto type = type_of(env, value);
  if (!type) return std::unexpected(std::move(type.error()));
  if (*type != ValueType::String) {
    return std::unexpected(
        Error(Status::StringExpected,
              fmt::format("Failed to convert JavaScript value of type `{}` into rust type `String`",
                          value_type_name(*type))));
  }
  auto text = read_string_unchecked(env, value);
  if (!text) return std::unexpected(std::move(text.error()));
  return common::SecretString(std::move(*text));
}

}  // namespace vornek::napi
