#pragma once
// The JavaScript forms of what `ContentStore` takes and gives: content handles (camelCase keys,
// unlike the snake_case wire form custom stores see), the options and body of `put`, and content
// kinds read strictly from a `kind` property.

#include <optional>

#include "llm/content/content_handle.hpp"
#include "llm/stores/content_body.hpp"
#include "llm/stores/content_hint.hpp"
#include "napi/values/fields.hpp"

namespace vornek::node::content_area {

//! A handle as a method argument or result: {id, kind, mimeType?, byteSize?, displayName?}.
struct JsContentHandle {
  static constexpr std::string_view kTypeName = "JsContentHandle";
  llm::ContentHandle handle;
};

//! The `kind` property of the object `read` reads: none when undefined; any other value (null
//! too) must be one of the kind names exactly. Failures carry " on {Type}.kind".
napi::Result<std::optional<llm::ContentKind>> read_content_kind(const napi::FieldReader& read);

//! `put`'s options (`PutOptions`): mimeType, kind, displayName, byteSize, each optional.
napi::Result<llm::ContentHint> read_put_options(napi_env env, napi_value options);

//! `put`'s body: a Buffer (its bytes copied now, so later changes to it, a transfer of its memory
//! or the end of its worker cannot reach the stored content), else a string: a URL when it holds
//! "://", a local path otherwise.
napi::Result<llm::ContentBody> read_put_body(napi_env env, napi_value body);

}  // namespace vornek::node::content_area

namespace vornek::napi {

//! Keys read in the order id, kind, mimeType, byteSize, displayName; id and kind required,
//! undefined and null absent except for kind, whose null fails; a negative byteSize fails.
template <>
struct FromNapiValue<node::content_area::JsContentHandle> {
  static Result<node::content_area::JsContentHandle> from_napi_value(napi_env env,
                                                                     napi_value value);
};

//! id and kind defined first, then mimeType, byteSize, displayName as far as present.
template <>
struct ToNapiValue<node::content_area::JsContentHandle> {
  static Result<napi_value> to_napi_value(napi_env env, node::content_area::JsContentHandle value);
};

}  // namespace vornek::napi
