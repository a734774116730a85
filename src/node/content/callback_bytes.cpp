#include "node/content/callback_bytes.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <string>

#include "common/base64.hpp"
#include "napi/values/json.hpp"
#include "napi/values/object.hpp"

namespace vornek::node::content_area {
namespace {

using napi::Result;

llm::LlmError refusal(std::string message) {
  return llm::LlmError::provider("custom", std::move(message));
}

llm::LlmError element_refusal(std::string_view method, ByteArrayShape shape) {
  return refusal(
      shape == ByteArrayShape::Returned
          ? fmt::format("ContentStore `{}` returned array element out of u8 range", method)
          : fmt::format("ContentStore `{}` returned Buffer-shaped object with non-u8 data element",
                        method));
}

llm::LlmError shape_refusal(std::string_view method, std::string_view got) {
  return refusal(fmt::format(
      "ContentStore `{}` must return Buffer / Uint8Array / number[] (got {})", method, got));
}

// A JavaScript number is a byte when it is whole and from 0 to 255.
std::optional<std::uint8_t> byte_of(double number) {
  if (!(number >= 0 && number < 256) || std::trunc(number) != number) return std::nullopt;
  return static_cast<std::uint8_t>(number);
}

std::optional<std::uint8_t> byte_of(const nlohmann::json& element) {
  if (element.is_number_unsigned()) {
    auto value = element.get<std::uint64_t>();
    if (value < 256) return static_cast<std::uint8_t>(value);
  } else if (element.is_number_integer()) {
    auto value = element.get<std::int64_t>();
    if (value >= 0 && value < 256) return static_cast<std::uint8_t>(value);
  }
  return std::nullopt;
}

napi_valuetype type_of(napi_env env, napi_value value, napi_status& status) {
  napi_valuetype type = napi_undefined;
  status = napi::sys::napi_typeof(env, value, &type);
  return type;
}

// The elements of a JavaScript array read one by one, without a JSON tree in between.
Result<CallbackBytes> bytes_from_js_elements(napi_env env, napi_value array,
                                             std::string_view method, ByteArrayShape shape) {
  std::uint32_t length = 0;
  napi_status status = napi::sys::napi_get_array_length(env, array, &length);
  if (status != napi_ok) return std::unexpected(napi::napi_failure(status, "Failed to read array"));
  std::vector<std::uint8_t> bytes;
  // A sparse array may claim 2^32 - 1 elements it does not have: reserve no more than a bound.
  bytes.reserve(std::min(length, napi::Array::kReserveAhead));
  for (std::uint32_t i = 0; i < length; ++i) {
    napi_value element = nullptr;
    status = napi::sys::napi_get_element(env, array, i, &element);
    if (status != napi_ok)
      return std::unexpected(napi::napi_failure(status, "Failed to read array element"));
    napi_valuetype type = type_of(env, element, status);
    double number = -1;
    if (status == napi_ok && type == napi_number)
      status = napi::sys::napi_get_value_double(env, element, &number);
    if (status != napi_ok)
      return std::unexpected(napi::napi_failure(status, "Failed to read array element"));
    std::optional<std::uint8_t> byte = type == napi_number ? byte_of(number) : std::nullopt;
    if (!byte) return CallbackBytes(std::unexpected(element_refusal(method, shape)));
    bytes.push_back(*byte);
  }
  return CallbackBytes(std::move(bytes));
}

Result<bool> is_array(napi_env env, napi_value value) {
  bool array = false;
  napi_status status = napi::sys::napi_is_array(env, value, &array);
  if (status != napi_ok) return std::unexpected(napi::napi_failure(status, "napi_is_array failed"));
  return array;
}

// The `data` array of an object, when it has one.
Result<std::optional<napi_value>> data_array_of(napi_env env, napi_value object) {
  napi_value data = nullptr;
  napi_status status = napi::sys::napi_get_named_property(env, object, "data", &data);
  if (status != napi_ok)
    return std::unexpected(napi::napi_failure(status, "Failed to read property `data`"));
  auto array = is_array(env, data);
  if (!array) return std::unexpected(std::move(array.error()));
  return *array ? std::optional<napi_value>(data) : std::nullopt;
}

}  // namespace

CallbackBytes bytes_from_json_elements(const nlohmann::json& elements, std::string_view method,
                                       ByteArrayShape shape) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(elements.size());
  for (const nlohmann::json& element : elements) {
    std::optional<std::uint8_t> byte = byte_of(element);
    if (!byte) return std::unexpected(element_refusal(method, shape));
    bytes.push_back(*byte);
  }
  return bytes;
}

CallbackBytes bytes_from_json_value(const nlohmann::json& value, std::string_view method) {
  if (value.is_string()) {
    auto decoded = common::base64_decode(value.get_ref<const std::string&>());
    if (!decoded) {
      return std::unexpected(
          refusal(fmt::format("ContentStore `{}` returned a string that is not valid base64: {}",
                              method, decoded.error())));
    }
    return std::move(*decoded);
  }
  if (value.is_array()) return bytes_from_json_elements(value, method, ByteArrayShape::Returned);
  if (value.is_object()) {
    auto data = value.find("data");
    if (data == value.end() || !data->is_array())
      return std::unexpected(shape_refusal(method, "object"));
    return bytes_from_json_elements(*data, method, ByteArrayShape::BufferShapedData);
  }
  if (value.is_null()) return std::unexpected(shape_refusal(method, "null"));
  if (value.is_boolean()) return std::unexpected(shape_refusal(method, "boolean"));
  return std::unexpected(shape_refusal(method, "number"));
}

Result<std::optional<std::vector<std::uint8_t>>> bytes_of_byte_array(napi_env env,
                                                                     napi_value value) {
  bool typed = false;
  napi_status status = napi::sys::napi_is_typedarray(env, value, &typed);
  if (status != napi_ok)
    return std::unexpected(napi::napi_failure(status, "napi_is_typedarray failed"));
  if (!typed) return std::nullopt;
  napi_typedarray_type kind = napi_int8_array;
  std::size_t length = 0;
  void* data = nullptr;
  status = napi::sys::napi_get_typedarray_info(env, value, &kind, &length, &data, nullptr, nullptr);
  if (status != napi_ok)
    return std::unexpected(napi::napi_failure(status, "napi_get_typedarray_info failed"));
  // A Buffer is a Uint8Array too; other typed arrays are not bytes.
  if (kind != napi_uint8_array) return std::nullopt;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  return std::vector<std::uint8_t>(bytes, bytes + length);
}

Result<CallbackBytes> bytes_from_callback_value(napi_env env, napi_value value,
                                                std::string_view method) {
  auto direct = bytes_of_byte_array(env, value);
  if (!direct) return std::unexpected(std::move(direct.error()));
  if (*direct) return CallbackBytes(std::move(**direct));
  auto array = is_array(env, value);
  if (!array) return std::unexpected(std::move(array.error()));
  if (*array) return bytes_from_js_elements(env, value, method, ByteArrayShape::Returned);
  napi_status status = napi_ok;
  if (type_of(env, value, status) == napi_object && status == napi_ok) {
    auto data = data_array_of(env, value);
    if (!data) return std::unexpected(std::move(data.error()));
    if (*data) return bytes_from_js_elements(env, **data, method, ByteArrayShape::BufferShapedData);
  }
  if (status != napi_ok) return std::unexpected(napi::napi_failure(status, "napi_typeof failed"));
  napi_valuetype type = type_of(env, value, status);
  if (status == napi_ok && (type == napi_undefined || type == napi_null))
    return CallbackBytes(std::unexpected(shape_refusal(method, "null")));
  auto json = napi::from_napi<napi::JsonValue>(env, value);
  if (!json) return std::unexpected(std::move(json.error()));
  return bytes_from_json_value(*json, method);
}

}  // namespace vornek::node::content_area
