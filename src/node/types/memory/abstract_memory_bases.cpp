// `MemoryStore` and `MemoryBackend`: the shapes of a whole memory store and of a storage back-end,
// for JavaScript to implement in a subclass. No native code calls them or accepts them where a
// back-end is wanted; a member a subclass leaves out rejects with "subclass must override
// <member>()" once its arguments have converted.

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "napi/class_builder.hpp"
#include "napi/values/json.hpp"
#include "napi/values/optional.hpp"
#include "node/types/base_defaults.hpp"
#include "node/types/memory/memory_registration.hpp"
#include "node/types/memory/memory_values.hpp"

namespace vornek::node::types {
namespace {

using napi::JsonValue;
using OptionalJson = std::optional<JsonValue>;
using JsonList = std::vector<JsonValue>;
using StringList = std::vector<std::string>;

constexpr char kAdd[] = "add";
constexpr char kDelete[] = "delete";
constexpr char kGet[] = "get";
constexpr char kLen[] = "len";
constexpr char kList[] = "list";
constexpr char kPut[] = "put";
constexpr char kSearch[] = "search";
constexpr char kSearchByBands[] = "searchByBands";
constexpr char kSearchLocal[] = "searchLocal";

// The message names the override that would make sense, but the default never consults `len`:
// a default calls no other member of its instance, so a subclass's `len` is not reached from
// here, whatever it answers.
napi::Result<napi_value> memory_store_is_empty(napi_env env, napi_callback_info info) {
  return convert_then_reject<JsMemoryStore, bool>(
      env, info,
      napi::Error(napi::Status::GenericFailure,
                  "subclass must override isEmpty() (or override len())"));
}

// search and searchLocal: query, a required limit, an optional filter.
template <const char* Member>
constexpr auto memory_store_search =
    rejecting_member<JsMemoryStore, JsonList, Member, std::string, std::uint32_t, OptionalJson>;

}  // namespace

void commit_memory_store_block() {
  using napi::js_callback;
  using S = JsMemoryStore;
  napi::class_block<S>()
      .method("add", js_callback<rejecting_member<S, StringList, kAdd, JsonList>>)
      .constructor(js_callback<base_constructor<S>>)
      .method("delete", js_callback<rejecting_member<S, bool, kDelete, std::string>>)
      .method("get", js_callback<rejecting_member<S, OptionalJson, kGet, std::string>>)
      .method("isEmpty", js_callback<memory_store_is_empty>)
      .method("len", js_callback<rejecting_member<S, std::uint32_t, kLen>>)
      .method("search", js_callback<memory_store_search<kSearch>>)
      .method("searchLocal", js_callback<memory_store_search<kSearchLocal>>)
      .commit();
}

void commit_memory_backend_block() {
  using napi::js_callback;
  using B = JsMemoryBackend;
  napi::class_block<B>()
      .constructor(js_callback<base_constructor<B>>)
      .method("delete", js_callback<rejecting_member<B, bool, kDelete, std::string>>)
      .method("get", js_callback<rejecting_member<B, OptionalJson, kGet, std::string>>)
      .method("len", js_callback<rejecting_member<B, std::uint32_t, kLen>>)
      .method("list", js_callback<rejecting_member<B, JsonList, kList>>)
      .method("put", js_callback<rejecting_member<B, napi::Undefined, kPut, JsonValue>>)
      .method("searchByBands",
              js_callback<rejecting_member<B, JsonList, kSearchByBands, StringList, std::uint32_t>>)
      .commit();
}

}  // namespace vornek::node::types
