#include "napi/values/string_enum.hpp"

#include <fmt/format.h>

namespace vornek::napi {

Result<std::size_t> read_string_enum(napi_env env, napi_value value, std::string_view enum_name,
                                     std::span<const std::string_view> texts) {
  auto text = from_napi<std::string>(env, value);
  if (!text) {
    Error inner = std::move(text.error());
    return std::unexpected(
        Error(inner.status, fmt::format("Failed to convert napi value into enum `{}`. {}",
                                        enum_name, inner.display_text())));
  }
  for (std::size_t i = 0; i < texts.size(); ++i)
    if (texts[i] == *text) return i;
  return std::unexpected(
      Error(Status::InvalidArg,
            fmt::format("value `{}` does not match any variant of enum `{}`", *text, enum_name)));
}

}  // namespace vornek::napi
