#include "node/types/citation.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "napi/class_builder.hpp"
#include "napi/values/fields.hpp"
#include "napi/values/json.hpp"
#include "napi/values/optional.hpp"
#include "node/types/members.hpp"

namespace vornek::node::types {
namespace {

using napi::JsonValue;
using napi::Result;

struct JsCitationClass {
  static constexpr std::string_view kJsName = "Citation";
  static constexpr std::string_view kNativePath = "vornek_node::types::citation::JsCitationClass";
  std::optional<std::int64_t> start;
  std::optional<std::int64_t> end;
  std::string url;
  std::optional<std::string> title;
  std::optional<std::string> snippet;
  std::optional<std::string> document_id;
  JsonValue metadata;  //!< null when not given
};

// Reads the keys in the options' order: url, title, snippet, start, end, documentId, metadata.
Result<JsCitationClass> read_citation_options(napi_env env, napi_value options) {
  napi::FieldReader read(env, options, "CitationOptions");
  auto url = read.required<std::string>("url");
  if (!url) return std::unexpected(std::move(url.error()));
  auto title = read.optional<std::string>("title");
  if (!title) return std::unexpected(std::move(title.error()));
  auto snippet = read.optional<std::string>("snippet");
  if (!snippet) return std::unexpected(std::move(snippet.error()));
  auto start = read.optional<std::int64_t>("start");
  if (!start) return std::unexpected(std::move(start.error()));
  auto end = read.optional<std::int64_t>("end");
  if (!end) return std::unexpected(std::move(end.error()));
  auto document_id = read.optional<std::string>("documentId");
  if (!document_id) return std::unexpected(std::move(document_id.error()));
  auto metadata = read.optional<JsonValue>("metadata");
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  return JsCitationClass{*start,
                         *end,
                         std::move(*url),
                         std::move(*title),
                         std::move(*snippet),
                         std::move(*document_id),
                         std::move(*metadata).value_or(JsonValue())};
}

Result<napi_value> citation_constructor(napi_env env, napi_callback_info info) {
  if (napi::constructing_from_native()) return nullptr;
  auto call = read_constructor_call<JsCitationClass>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto citation = read_citation_options(env, call->args[0]);
  if (!citation) return std::unexpected(std::move(citation.error()));
  auto wrapped = napi::wrap_constructed(env, call->this_value, std::move(*citation));
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  return nullptr;
}

// A getter of one field; an absent one reads null.
template <auto Field>
Result<napi_value> citation_field(napi_env env, const JsCitationClass& self) {
  return napi::to_napi(env, self.*Field);
}

// The metadata as a new JavaScript value on every read, so changing one read changes no other.
Result<napi_value> citation_metadata(napi_env env, const JsCitationClass& self) {
  return napi::to_napi(env, self.metadata);
}

}  // namespace

void register_citation_class() {
  constexpr auto id = napi::class_id_of<JsCitationClass>();
  constexpr auto kName = JsCitationClass::kJsName;
  napi::declare_class(id, kName);
  napi::ClassBlock(id, kName)
      .constructor(napi::js_callback<citation_constructor>)
      .getter("documentId",
              member_callback<JsCitationClass, citation_field<&JsCitationClass::document_id>>)
      .getter("end", member_callback<JsCitationClass, citation_field<&JsCitationClass::end>>)
      .getter("metadata", member_callback<JsCitationClass, citation_metadata>)
      .getter("snippet",
              member_callback<JsCitationClass, citation_field<&JsCitationClass::snippet>>)
      .getter("start", member_callback<JsCitationClass, citation_field<&JsCitationClass::start>>)
      .getter("title", member_callback<JsCitationClass, citation_field<&JsCitationClass::title>>)
      .getter("url", member_callback<JsCitationClass, citation_field<&JsCitationClass::url>>)
      .commit();
}

}  // namespace vornek::node::types
