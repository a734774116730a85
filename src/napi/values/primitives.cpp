#include "napi/values/primitives.hpp"

#include <fmt/format.h>

#include <array>

#include "napi/values/function.hpp"

namespace vornek::napi {
namespace {

// A failed numeric read names the value's type in its message; when even the type cannot be
// read, the error carries the status of napi_typeof and no text.
Error number_read_failure(napi_env env, napi_value value, napi_status raw,
                          std::string_view rust_type) {
  napi_valuetype type;
  napi_status type_status = sys::napi_typeof(env, value, &type);
  if (type_status != napi_ok) return Error(map_status(type_status));
  return Error(map_status(raw), fmt::format("Failed to convert napi value {} into rust type `{}`",
                                            value_type_name(map_value_type(type)), rust_type));
}

template <class T, class Getter>
Result<T> read_number(napi_env env, napi_value value, Getter getter, std::string_view rust_type) {
  T out{};
  napi_status status = getter(env, value, &out);
  if (status != napi_ok) return std::unexpected(number_read_failure(env, value, status, rust_type));
  return out;
}

// One Node-API maker call; its failure carries `failure` and the call's status.
template <class Maker, class V>
Result<napi_value> make_value(napi_env env, Maker maker, V value, const char* failure) {
  napi_value out;
  napi_status status = maker(env, value, &out);
  if (status != napi_ok) return std::unexpected(napi_failure(status, failure));
  return out;
}

Result<napi_value> string_to_napi(napi_env env, std::string_view text, const char* message) {
  napi_value out;
  napi_status status = sys::napi_create_string_utf8(env, text.data(), text.size(), &out);
  if (status != napi_ok) return std::unexpected(napi_failure(status, message));
  return out;
}

// JSON.stringify(value), read as text; the description of objects in conversion errors.
Result<std::string> stringify(napi_env env, napi_value value) {
  napi_value global;
  napi_status status = sys::napi_get_global(env, &global);
  if (status != napi_ok)
    return std::unexpected(napi_failure(status, "Get global object from Env failed"));
  napi_value json;
  status = sys::napi_get_named_property(env, global, "JSON", &json);
  if (status != napi_ok)
    return std::unexpected(napi_failure(status, "get_named_property_unchecked error"));
  napi_value stringify_fn;
  status = sys::napi_get_named_property(env, json, "stringify", &stringify_fn);
  if (status != napi_ok)
    return std::unexpected(napi_failure(status, "get_named_property_unchecked error"));
  return Function(env, stringify_fn).call_as<std::string>(std::array{value});
}

}  // namespace

Result<double> FromNapiValue<double>::from_napi_value(napi_env env, napi_value value) {
  return read_number<double>(env, value, sys::napi_get_value_double, "f64");
}

Result<std::int32_t> FromNapiValue<std::int32_t>::from_napi_value(napi_env env, napi_value value) {
  return read_number<std::int32_t>(env, value, sys::napi_get_value_int32, "i32");
}

Result<std::int64_t> FromNapiValue<std::int64_t>::from_napi_value(napi_env env, napi_value value) {
  return read_number<std::int64_t>(env, value, sys::napi_get_value_int64, "i64");
}

Result<std::uint32_t> FromNapiValue<std::uint32_t>::from_napi_value(napi_env env,
                                                                    napi_value value) {
  return read_number<std::uint32_t>(env, value, sys::napi_get_value_uint32, "u32");
}

Result<std::uint16_t> FromNapiValue<std::uint16_t>::from_napi_value(napi_env env,
                                                                    napi_value value) {
  auto wide = read_number<std::uint32_t>(env, value, sys::napi_get_value_uint32, "u16");
  if (!wide) return std::unexpected(std::move(wide.error()));
  if (*wide > 0xFFFF)
    return std::unexpected(Error(Status::GenericFailure, "Failed to convert u32 to u16"));
  return static_cast<std::uint16_t>(*wide);
}

Result<bool> FromNapiValue<bool>::from_napi_value(napi_env env, napi_value value) {
  bool out = false;
  napi_status status = sys::napi_get_value_bool(env, value, &out);
  if (status != napi_ok) {
    return std::unexpected(
        napi_failure(status, "Failed to convert napi value into rust type `bool`"));
  }
  return out;
}

Result<std::string> FromNapiValue<std::string>::from_napi_value(napi_env env, napi_value value) {
  // Most texts are short: one call into a buffer on the stack reads them. Node-API stops before a
  // character that does not fit, so a text is known whole only when the room left could have
  // taken one more character (four bytes at most); longer ones are measured first.
  constexpr std::size_t kShortText = 256;
  char buffer[kShortText];
  std::size_t copied = 0;
  if (sys::napi_get_value_string_utf8(env, value, buffer, kShortText, &copied) == napi_ok &&
      copied + 4 < kShortText - 1) {
    return std::string(buffer, copied);
  }
  std::size_t length = 0;
  napi_status status = sys::napi_get_value_string_utf8(env, value, nullptr, 0, &length);
  if (status != napi_ok) {
    auto desc = describe_value(env, value);
    if (!desc) return std::unexpected(std::move(desc.error()));
    return std::unexpected(napi_failure(
        status,
        fmt::format("Failed to convert JavaScript value `{}` into rust type `String`", *desc)));
  }
  std::string text(length + 1, '\0');
  std::size_t written = 0;
  status = sys::napi_get_value_string_utf8(env, value, text.data(), text.size(), &written);
  if (status != napi_ok) {
    auto desc = describe_value(env, value);
    if (!desc) return std::unexpected(std::move(desc.error()));
    return std::unexpected(napi_failure(
        status, fmt::format("Failed to convert napi `{}` into rust type `String`", *desc)));
  }
  text.resize(written);
  return text;
}

Result<napi_value> ToNapiValue<double>::to_napi_value(napi_env env, double value) {
  return make_value(env, sys::napi_create_double, value,
                    "Failed to convert rust type `f64` into napi value");
}

Result<napi_value> ToNapiValue<std::uint32_t>::to_napi_value(napi_env env, std::uint32_t value) {
  return make_value(env, sys::napi_create_uint32, value,
                    "Failed to convert rust type `u32` into napi value");
}

Result<napi_value> ToNapiValue<bool>::to_napi_value(napi_env env, bool value) {
  return make_value(env, sys::napi_get_boolean, value,
                    "Failed to convert rust type `bool` into napi value");
}

Result<napi_value> ToNapiValue<std::string>::to_napi_value(napi_env env, const std::string& value) {
  return string_to_napi(env, value, "Failed to convert rust `String` into napi `string`");
}

Result<napi_value> ToNapiValue<std::string_view>::to_napi_value(napi_env env,
                                                                std::string_view value) {
  return string_to_napi(env, value, "Failed to convert rust `&str` into napi `string`");
}

Result<napi_value> ToNapiValue<Undefined>::to_napi_value(napi_env env, Undefined) {
  return get_undefined(env);
}

Result<napi_value> ToNapiValue<std::int32_t>::to_napi_value(napi_env env, std::int32_t value) {
  return make_value(env, sys::napi_create_int32, value,
                    "Failed to convert rust type `i32` into napi value");
}

Result<napi_value> ToNapiValue<std::int64_t>::to_napi_value(napi_env env, std::int64_t value) {
  return make_value(env, sys::napi_create_int64, value,
                    "Failed to convert rust type `i64` into napi value");
}

Result<ValueType> type_of(napi_env env, napi_value value) {
  napi_valuetype type;
  napi_status status = sys::napi_typeof(env, value, &type);
  if (status != napi_ok) return std::unexpected(Error(map_status(status)));
  return map_value_type(type);
}

Result<napi_value> get_undefined(napi_env env) {
  napi_value out;
  napi_status status = sys::napi_get_undefined(env, &out);
  if (status != napi_ok)
    return std::unexpected(napi_failure(status, "Failed to create napi undefined value"));
  return out;
}

Result<napi_value> get_global(napi_env env) {
  napi_value out;
  napi_status status = sys::napi_get_global(env, &out);
  if (status != napi_ok)
    return std::unexpected(napi_failure(status, "Get global object from Env failed"));
  return out;
}

Result<napi_value> async_iterator_symbol(napi_env env) {
  auto global = get_global(env);
  if (!global) return std::unexpected(std::move(global.error()));
  napi_value symbol_class;
  napi_status status = sys::napi_get_named_property(env, *global, "Symbol", &symbol_class);
  if (status != napi_ok)
    return std::unexpected(napi_failure(status, "get_named_property_unchecked error"));
  napi_value symbol;
  status = sys::napi_get_named_property(env, symbol_class, "asyncIterator", &symbol);
  if (status != napi_ok)
    return std::unexpected(napi_failure(status, "get_named_property_unchecked error"));
  return symbol;
}

Result<std::string> read_string_unchecked(napi_env env, napi_value value) {
  std::size_t length = 0;
  napi_status status = sys::napi_get_value_string_utf8(env, value, nullptr, 0, &length);
  if (status != napi_ok) return std::unexpected(Error(map_status(status)));
  std::string text(length + 1, '\0');
  std::size_t written = 0;
  status = sys::napi_get_value_string_utf8(env, value, text.data(), text.size(), &written);
  if (status != napi_ok) return std::unexpected(Error(map_status(status)));
  text.resize(written);
  return text;
}

Result<void> check_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    std::size_t width = c < 0x80           ? 1
                        : (c >> 5) == 0x6  ? 2
                        : (c >> 4) == 0xE  ? 3
                        : (c >> 3) == 0x1E ? 4
                                           : 0;
    auto invalid = [&](std::size_t len) {
      return std::unexpected(
          Error(Status::InvalidArg,
                fmt::format("invalid utf-8 sequence of {} bytes from index {}", len, i)));
    };
    if (width == 0) return invalid(1);
    if (width == 1) {
      ++i;
      continue;
    }
    std::size_t j = 1;
    for (; j < width; ++j) {
      if (i + j >= n) {
        return std::unexpected(Error(
            Status::InvalidArg, fmt::format("incomplete utf-8 byte sequence from index {}", i)));
      }
      if ((s[i + j] & 0xC0) != 0x80) return invalid(j);
    }
    std::uint32_t cp = width == 2 ? ((c & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu)
                       : width == 3
                           ? ((c & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu)
                           : ((c & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) |
                                 ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu);
    bool overlong =
        (width == 2 && cp < 0x80) || (width == 3 && cp < 0x800) || (width == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return invalid(1);
    i += width;
  }
  return {};
}

Result<std::string> coerce_to_string(napi_env env, napi_value value) {
  napi_value text;
  napi_status status = sys::napi_coerce_to_string(env, value, &text);
  if (status != napi_ok) return std::unexpected(napi_failure(status, "Failed to coerce to string"));
  return from_napi<std::string>(env, text);
}

Result<std::string> describe_value(napi_env env, napi_value value) {
  auto type = type_of(env, value);
  if (!type) return std::unexpected(std::move(type.error()));
  switch (*type) {
    case ValueType::Boolean:
    case ValueType::Number:
    case ValueType::BigInt: {
      napi_value text;
      napi_status status = sys::napi_coerce_to_string(env, value, &text);
      if (status != napi_ok) return std::unexpected(Error(map_status(status)));
      auto bytes = read_string_unchecked(env, text);
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      if (auto valid = check_utf8(*bytes); !valid) return std::unexpected(std::move(valid.error()));
      return fmt::format("{} {} ", value_type_name(*type), *bytes);
    }
    case ValueType::Object: {
      auto json = stringify(env, value);
      if (!json) return std::unexpected(std::move(json.error()));
      return "Object " + *json;
    }
    case ValueType::Function: {
      auto name = Function(env, value).name();
      if (!name) return std::unexpected(std::move(name.error()));
      return fmt::format("function {}(..) ", name->empty() ? "anonymous" : *name);
    }
    default:
      return std::string(value_type_name(*type));
  }
}

Result<void> validate_type(napi_env env, napi_value value, ValueType expected) {
  napi_valuetype raw;
  napi_status status = sys::napi_typeof(env, value, &raw);
  if (status != napi_ok)
    return std::unexpected(napi_failure(status, "Failed to detect napi value type"));
  ValueType actual = map_value_type(raw);
  if (actual != expected) {
    return std::unexpected(
        Error(Status::InvalidArg, fmt::format("Expect value to be {}, but received {}",
                                              value_type_name(expected), value_type_name(actual))));
  }
  return {};
}

Result<void> validate_string(napi_env env, napi_value value) {
  return validate_type(env, value, ValueType::String);
}

}  // namespace vornek::napi
