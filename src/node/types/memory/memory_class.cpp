// `Memory`: the JavaScript face of memory::Memory. The constructor and the static factories
// build a memory over one of the four back-end objects, sharing that object's back-end, with the
// provider of an `EmbeddingModel` or (the local factories) with none. The instance methods
// convert their arguments on the JavaScript thread and run the memory's operation on the task
// runtime; a memory failure rejects with a plain Error carrying its text.
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/try.hpp"
#include "memory/memory.hpp"
#include "napi/async_runtime.hpp"
#include "napi/class_builder.hpp"
#include "napi/factory_receiver.hpp"
#include "napi/member_call.hpp"
#include "napi/values/fields.hpp"
#include "napi/values/json.hpp"
#include "napi/values/optional.hpp"
#include "napi/values/result_object.hpp"
#include "node/errors/memory_error.hpp"
#include "node/types/embedding_model.hpp"
#include "node/types/memory/any_memory_backend.hpp"
#include "node/types/memory/memory_registration.hpp"
#include "node/types/memory/memory_values.hpp"
#include "node/types/result_lists.hpp"

namespace vornek::node::types {

// Named, not anonymous: the unity batches put other files of this namespace beside this one.
namespace memory_class {

//! What `get` answers for a stored entry: its encodings stay inside.
struct FetchedEntry {
  std::string id;
  std::string text;
  events::SharedJson metadata;
};

// Absent metadata (undefined or null) is stored as JSON null.
events::SharedJson metadata_or_null(std::optional<napi::JsonValue> metadata) {
  if (!metadata) return events::SharedJson();
  return events::SharedJson(std::move(*metadata));
}

// A key that must be there; null counts as missing.
template <class T>
napi::Result<T> required_entry_key(const napi::FieldReader& read, std::string_view key) {
  VORNEK_TRY_VALUE(value, read.nullable<T>(key));
  if (!*value) return std::unexpected(napi::missing_field_error(key));
  return std::move(**value);
}

}  // namespace memory_class
}  // namespace vornek::node::types

namespace vornek::napi {

// One element of `addMany`, read key by key: id, text, metadata.
template <>
struct FromNapiValue<memory::MemoryEntry> {
  static Result<memory::MemoryEntry> from_napi_value(napi_env env, napi_value value) {
    using node::types::memory_class::required_entry_key;
    FieldReader read(env, value, "JsAddEntry");
    VORNEK_TRY_VALUE(id, required_entry_key<std::string>(read, "id"));
    VORNEK_TRY_VALUE(text, required_entry_key<std::string>(read, "text"));
    VORNEK_TRY_VALUE(metadata, read.nullable<JsonValue>("metadata"));
    return memory::MemoryEntry{std::move(*id), std::move(*text),
                               node::types::memory_class::metadata_or_null(std::move(*metadata))};
  }
};

template <>
struct ToNapiValue<node::types::memory_class::FetchedEntry> {
  static Result<napi_value> to_napi_value(napi_env env,
                                          const node::types::memory_class::FetchedEntry& entry) {
    ResultObject out(env);
    out.required("id", entry.id)
        .required("text", entry.text)
        .required("metadata", entry.metadata.get());
    return out.finish();
  }
};

}  // namespace vornek::napi

namespace vornek::node::types {
namespace memory_class {

using napi::Result;

constexpr std::uint32_t kDefaultSearchLimit = 10;

Result<std::shared_ptr<llm::EmbeddingModel>> provider_of(const JsEmbeddingModel& model) {
  // An instance of a JavaScript subclass brings its own `embed`, which native code never calls.
  if (!model.provider) {
    return std::unexpected(napi::Error(
        napi::Status::GenericFailure,
        "Memory requires a concrete EmbeddingModel, not a subclassed instance without a provider"));
  }
  return model.provider;
}

template <class JsBackend>
std::shared_ptr<memory::MemoryBackend> shared_backend_of(const JsBackend& backend) {
  return std::make_shared<AnyMemoryBackend>(backend.backend);
}

// The model argument, then the back-end argument, then whether the model has a provider.
template <class JsBackend, std::size_t N>
Result<JsMemory> memory_with_model(napi_env env, const napi::CallInfo<N>& call) {
  VORNEK_TRY_VALUE(model, napi::unwrap<JsEmbeddingModel>(env, call.args[0]));
  VORNEK_TRY_VALUE(backend, napi::unwrap<JsBackend>(env, call.args[1]));
  VORNEK_TRY_VALUE(provider, provider_of(**model));
  return JsMemory{memory::Memory::create(std::move(*provider), shared_backend_of(**backend))};
}

Result<napi_value> memory_constructor(napi_env env, napi_callback_info info) {
  if (napi::constructing_from_native()) return nullptr;
  VORNEK_TRY_VALUE(call, (napi::read_constructor_call<JsMemory, 2>(env, info)));
  VORNEK_TRY_VALUE(memory, memory_with_model<JsInMemoryBackend>(env, *call));
  VORNEK_TRY_VALUE(wrapped, napi::wrap_constructed(env, call->this_value, std::move(*memory)));
  return nullptr;
}

// The factories' names appear in their instance-creation failures.
constexpr std::string_view kLocal = "local";
constexpr std::string_view kWithJsonl = "withJsonl";
constexpr std::string_view kLocalJsonl = "localJsonl";
constexpr std::string_view kWithValkey = "withValkey";
constexpr std::string_view kLocalValkey = "localValkey";
constexpr std::string_view kWithUpstash = "withUpstash";
constexpr std::string_view kLocalUpstash = "localUpstash";

template <class JsBackend, const std::string_view& Name>
Result<napi_value> memory_factory_with_model(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<2>(env, info));
  VORNEK_TRY_VALUE(receiver,
                   napi::check_factory_receiver(env, call->this_value, JsMemory::kJsName));
  VORNEK_TRY_VALUE(memory, memory_with_model<JsBackend>(env, *call));
  return napi::factory_instance(*call, std::move(*memory), Name);
}

template <class JsBackend, const std::string_view& Name>
Result<napi_value> memory_factory_local(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(receiver,
                   napi::check_factory_receiver(env, call->this_value, JsMemory::kJsName));
  VORNEK_TRY_VALUE(backend, napi::unwrap<JsBackend>(env, call->args[0]));
  return napi::factory_instance(
      *call, JsMemory{memory::Memory::local(shared_backend_of(**backend))}, Name);
}

// A body: awaits one memory operation, rejecting with its failure's text or resolving with
// `answer` of its value. The operation holds what it uses (the memory, its back-end) until it
// ends, so the body needs nothing else.
template <class T, class Answer>
runtime::Awaitable<Result<std::invoke_result_t<Answer, T&&>>> settle_memory_operation(
    memory::MemoryOutcome<T> operation, Answer answer) {
  std::expected<T, memory::MemoryError> outcome = co_await std::move(operation);
  if (!outcome) co_return std::unexpected(errors::memory_error_to_napi(outcome.error()));
  co_return answer(std::move(*outcome));
}

// Starts `operation` and answers the member's promise with it.
template <class T, class Answer, std::size_t N>
Result<napi_value> run_memory_operation(napi_env env, napi::AsyncMemberCall<JsMemory, N>& member,
                                        memory::MemoryOutcome<T> operation, Answer answer) {
  using Value = std::invoke_result_t<Answer, T&&>;
  return napi::execute_future<Value>(
      env, settle_memory_operation<T>(std::move(operation), std::move(answer)),
      std::move(member.keep));
}

constexpr auto unchanged = [](auto value) { return value; };

Result<napi_value> memory_add(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(member, (napi::begin_async_member<JsMemory, 3>(env, info)));
  VORNEK_TRY_VALUE(id, napi::from_napi<std::string>(env, member->call.args[0]));
  VORNEK_TRY_VALUE(text, napi::from_napi<std::string>(env, member->call.args[1]));
  VORNEK_TRY_VALUE(metadata,
                   napi::from_napi<std::optional<napi::JsonValue>>(env, member->call.args[2]));
  std::vector<memory::MemoryEntry> entries;
  entries.push_back({std::move(*id), std::move(*text), metadata_or_null(std::move(*metadata))});
  auto adding = member->self->memory->add(std::move(entries));
  return run_memory_operation(env, *member, std::move(adding), [](std::vector<std::string> ids) {
    return ids.empty() ? std::string() : std::move(ids.front());
  });
}

// The whole array is read before anything is stored, so a bad element stores nothing.
Result<napi_value> memory_add_many(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(member, (napi::begin_async_member<JsMemory, 1>(env, info)));
  VORNEK_TRY_VALUE(entries,
                   napi::from_napi<std::vector<memory::MemoryEntry>>(env, member->call.args[0]));
  auto adding = member->self->memory->add(std::move(*entries));
  return run_memory_operation(env, *member, std::move(adding), unchanged);
}

struct SearchArguments {
  std::string query;
  std::uint32_t limit;
  std::optional<events::OwnedJson> filter;
};

Result<SearchArguments> read_search_arguments(napi_env env, const napi::CallInfo<3>& call) {
  VORNEK_TRY_VALUE(query, napi::from_napi<std::string>(env, call.args[0]));
  VORNEK_TRY_VALUE(limit, napi::from_napi<std::optional<std::uint32_t>>(env, call.args[1]));
  VORNEK_TRY_VALUE(filter, napi::from_napi<std::optional<napi::JsonValue>>(env, call.args[2]));
  std::optional<events::OwnedJson> owned_filter;
  if (*filter) owned_filter.emplace(std::move(**filter));
  return SearchArguments{std::move(*query), limit->value_or(kDefaultSearchLimit),
                         std::move(owned_filter)};
}

// `search` and `searchLocal` differ only in the memory operation they run.
using SearchOperation = memory::MemoryOutcome<std::vector<memory::SearchResult>> (
    memory::Memory::*)(std::string, std::size_t, std::optional<events::OwnedJson>);

template <SearchOperation Search>
Result<napi_value> memory_search(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(member, (napi::begin_async_member<JsMemory, 3>(env, info)));
  VORNEK_TRY_VALUE(arguments, read_search_arguments(env, member->call));
  auto searching = ((*member->self->memory).*Search)(std::move(arguments->query), arguments->limit,
                                                     std::move(arguments->filter));
  return run_memory_operation(env, *member, std::move(searching), unchanged);
}

Result<napi_value> memory_get(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(member, (napi::begin_async_member<JsMemory, 1>(env, info)));
  VORNEK_TRY_VALUE(id, napi::from_napi<std::string>(env, member->call.args[0]));
  auto getting = member->self->memory->get(std::move(*id));
  return run_memory_operation(
      env, *member, std::move(getting), [](std::optional<memory::StoredEntry> stored) {
        std::optional<FetchedEntry> fetched;
        if (stored) {
          fetched = FetchedEntry{std::move(stored->id), std::move(stored->text),
                                 std::move(stored->metadata)};
        }
        return fetched;
      });
}

Result<napi_value> memory_delete(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(member, (napi::begin_async_member<JsMemory, 1>(env, info)));
  VORNEK_TRY_VALUE(id, napi::from_napi<std::string>(env, member->call.args[0]));
  auto removing = member->self->memory->remove(std::move(*id));
  return run_memory_operation(env, *member, std::move(removing), unchanged);
}

Result<napi_value> memory_count(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(member, (napi::begin_async_member<JsMemory, 0>(env, info)));
  auto counting = member->self->memory->count();
  // A count past 2^32 - 1 (no back-end holds that many) answers the largest, never a wrapped one.
  return run_memory_operation(env, *member, std::move(counting), [](std::size_t count) {
    return static_cast<std::uint32_t>(
        std::min<std::size_t>(count, std::numeric_limits<std::uint32_t>::max()));
  });
}

}  // namespace memory_class

void commit_memory_core_block() {
  using napi::js_callback;
  using namespace memory_class;
  napi::class_block<JsMemory>()
      .method("add", js_callback<memory_add>)
      .method("addMany", js_callback<memory_add_many>)
      .constructor(js_callback<memory_constructor>)
      .method("count", js_callback<memory_count>)
      .method("delete", js_callback<memory_delete>)
      .method("get", js_callback<memory_get>)
      .static_method("local", js_callback<memory_factory_local<JsInMemoryBackend, kLocal>>)
      .method("search", js_callback<memory_search<&memory::Memory::search>>)
      .method("searchLocal", js_callback<memory_search<&memory::Memory::search_local>>)
      .commit();
}

void commit_memory_jsonl_valkey_block() {
  using napi::js_callback;
  using namespace memory_class;
  napi::class_block<JsMemory>()
      .static_method("localJsonl", js_callback<memory_factory_local<JsJsonlBackend, kLocalJsonl>>)
      .static_method("localValkey",
                     js_callback<memory_factory_local<JsValkeyBackend, kLocalValkey>>)
      .static_method("withJsonl",
                     js_callback<memory_factory_with_model<JsJsonlBackend, kWithJsonl>>)
      .static_method("withValkey",
                     js_callback<memory_factory_with_model<JsValkeyBackend, kWithValkey>>)
      .commit();
}

void commit_memory_upstash_block() {
  using napi::js_callback;
  using namespace memory_class;
  napi::class_block<JsMemory>()
      .static_method("localUpstash",
                     js_callback<memory_factory_local<JsUpstashBackend, kLocalUpstash>>)
      .static_method("withUpstash",
                     js_callback<memory_factory_with_model<JsUpstashBackend, kWithUpstash>>)
      .commit();
}

}  // namespace vornek::node::types
