/*
 * Turns JavaScript values into the native handle, hint and body types, and turns handles back into
 * JavaScript objects. The object readers take one property at a time through a FieldReader and
 * stop at the first failure, so the order of the reads decides which error a caller with several
 * bad fields sees. The kind and byte size readers are shared by the `put` options and the handle
 * argument, so both accept the same values. Nothing is kept between calls except the table of kind
 * names.
 */
#include "node/content/content_values.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/try.hpp"
#include "napi/values/object.hpp"
#include "napi/values/optional.hpp"
#include "napi/values/string_enum.hpp"

namespace vornek::node::content_area {
namespace {

using napi::Result;

constexpr std::string_view kContentKindEnum = "JsContentKind";
// Relies on Other being the last enumerator and on the values running from 0 without gaps: a kind
// added after Other would have no entry in the table.
constexpr std::size_t kContentKindCount = static_cast<std::size_t>(llm::ContentKind::Other) + 1;

// Built on first use and indexed by the enum's value, so read_content_kind can cast the position
// of a matching text straight back to a ContentKind.
const std::array<std::string_view, kContentKindCount>& content_kind_texts() {
  static const auto texts = [] {
    std::array<std::string_view, kContentKindCount> names{};
    for (std::size_t i = 0; i < names.size(); ++i)
      names[i] = llm::content_kind_name(static_cast<llm::ContentKind>(i));
    return names;
  }();
  return texts;
}

// Sizes travel as signed integers in JavaScript while the native size is unsigned: a negative
// one is a caller's mistake, not a huge size.
Result<std::uint64_t> read_byte_size(napi_env env, napi_value value) {
  VORNEK_TRY_VALUE(size, napi::from_napi<std::int64_t>(env, value));
  // Without this test the cast below would turn -1 into 18446744073709551615.
  if (*size < 0) {
    return std::unexpected(napi::Error(
        napi::Status::InvalidArg, fmt::format("byte size must not be negative, got {}", *size)));
  }
  return static_cast<std::uint64_t>(*size);
}

Result<std::optional<std::uint64_t>> byte_size_field(const napi::FieldReader& read) {
  using Size = std::optional<std::uint64_t>;
  VORNEK_TRY_VALUE(
      size, read.optional_with<Size>("byteSize", [](napi_env env, napi_value raw) -> Result<Size> {
        // The null test has to be made here, because optional_with deals with undefined but hands
        // null on to the converter.
        VORNEK_TRY_VALUE(none, napi::is_nullish(env, raw));
        if (*none) return Size();
        return read_byte_size(env, raw);
      }));
  // Two layers of optional are flattened: the outer is empty when the property is undefined, the
  // inner when it is null, and both end as no size.
  return size->value_or(Size());
}

Result<std::vector<std::uint8_t>> copy_body_buffer(napi_env env, napi_value buffer) {
  void* data = nullptr;
  std::size_t length = 0;
  napi_status status = napi::sys::napi_get_buffer_info(env, buffer, &data, &length);
  if (status != napi_ok)
    return std::unexpected(napi::napi_failure(status, "Failed to get Buffer pointer and length"));
  const auto* first = static_cast<const std::uint8_t*>(data);
  // An empty Buffer may come with a null pointer, so no pointer arithmetic is done on it.
  if (first == nullptr || length == 0) return std::vector<std::uint8_t>();
  return std::vector<std::uint8_t>(first, first + length);
}

}  // namespace

Result<std::optional<llm::ContentKind>> read_content_kind(const napi::FieldReader& read) {
  return read.optional_with<llm::ContentKind>(
      "kind", [](napi_env env, napi_value value) -> Result<llm::ContentKind> {
        VORNEK_TRY_VALUE(
            index, napi::read_string_enum(env, value, kContentKindEnum, content_kind_texts()));
        return static_cast<llm::ContentKind>(*index);
      });
}

Result<llm::ContentHint> read_put_options(napi_env env, napi_value options) {
  napi::FieldReader read(env, options, "PutOptions");
  // With both `kind` and `byteSize` wrong, the failure is about `kind`, which is read first.
  VORNEK_TRY_VALUE(mime_type, read.nullable<std::string>("mimeType"));
  VORNEK_TRY_VALUE(kind, read_content_kind(read));
  VORNEK_TRY_VALUE(display_name, read.nullable<std::string>("displayName"));
  VORNEK_TRY_VALUE(byte_size, byte_size_field(read));
  return llm::ContentHint{.kind_hint = *kind,
                          .mime_type = std::move(*mime_type),
                          .display_name = std::move(*display_name),
                          .byte_size = *byte_size};
}

Result<llm::ContentBody> read_put_body(napi_env env, napi_value body) {
  bool is_buffer = false;
  // Asked before the type test below, which would see a Buffer as a plain object and refuse it.
  napi_status status = napi::sys::napi_is_buffer(env, body, &is_buffer);
  if (status != napi_ok)
    return std::unexpected(napi::napi_failure(status, "Failed to check whether value is Buffer"));
  if (is_buffer) {
    VORNEK_TRY_VALUE(bytes, copy_body_buffer(env, body));
    return llm::ContentBody(llm::BytesBody{std::move(*bytes)});
  }
  VORNEK_TRY_VALUE(type, napi::type_of(env, body));
  if (*type != napi::ValueType::String) {
    return std::unexpected(
        napi::Error(napi::Status::InvalidArg, "Value is none of these types `Buffer`, `String`, "));
  }
  // The unchecked read depends on the type test just above.
  VORNEK_TRY_VALUE(text, napi::read_string_unchecked(env, body));
  if (text->find("://") != std::string::npos)
    return llm::ContentBody(llm::UrlBody{std::move(*text)});
  return llm::ContentBody(llm::LocalPathBody{std::move(*text)});
}

}  // namespace vornek::node::content_area

namespace vornek::napi {

using node::content_area::JsContentHandle;

Result<JsContentHandle> FromNapiValue<JsContentHandle>::from_napi_value(napi_env env,
                                                                        napi_value value) {
  FieldReader read(env, value, JsContentHandle::kTypeName);
  VORNEK_TRY_VALUE(id, read.nullable<std::string>("id"));
  // `nullable` gives an empty value for undefined and null alike, so a null id is reported as
  // missing.
  if (!*id) return std::unexpected(missing_field_error("id"));
  VORNEK_TRY_VALUE(kind, node::content_area::read_content_kind(read));
  // Reached for undefined only, since a null kind has already failed as a wrong name in the
  // reader.
  if (!*kind) return std::unexpected(missing_field_error("kind"));
  VORNEK_TRY_VALUE(mime_type, read.nullable<std::string>("mimeType"));
  VORNEK_TRY_VALUE(byte_size, node::content_area::byte_size_field(read));
  VORNEK_TRY_VALUE(display_name, read.nullable<std::string>("displayName"));
  return JsContentHandle{llm::ContentHandle{.id = std::move(**id),
                                            .kind = **kind,
                                            .mime_type = std::move(*mime_type),
                                            .byte_size = *byte_size,
                                            .display_name = std::move(*display_name)}};
}

Result<napi_value> ToNapiValue<JsContentHandle>::to_napi_value(napi_env env,
                                                               JsContentHandle value) {
  // The parameter was taken by value, so its optional strings can be moved out below.
  llm::ContentHandle& handle = value.handle;
  VORNEK_TRY_VALUE(id, to_napi(env, std::string_view(handle.id)));
  VORNEK_TRY_VALUE(kind, to_napi(env, llm::content_kind_name(handle.kind)));
  VORNEK_TRY_VALUE(object, Object::with_properties(
                               env, {data_property("id", *id), data_property("kind", *kind)}));
  // Carries the first failure through the three optional steps: once one fails, the later ones are
  // skipped and its error is returned. Absent fields get no key at all.
  Result<void> set = {};
  if (handle.mime_type) set = object->set("mimeType", std::move(*handle.mime_type));
  // Through a double, so that sizes from 2^63 on stay positive (and above 2^53 approximate).
  if (set && handle.byte_size)
    set = object->set("byteSize", static_cast<double>(*handle.byte_size));
  if (set && handle.display_name) set = object->set("displayName", std::move(*handle.display_name));
  if (!set) return std::unexpected(std::move(set.error()));
  return object->value();
}

}  // namespace vornek::napi
