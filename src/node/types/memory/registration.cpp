#include "napi/class_builder.hpp"
#include "napi/object_wrap.hpp"
#include "node/types/memory/memory_registration.hpp"
#include "node/types/memory/memory_values.hpp"

namespace vornek::node::types {
namespace {

template <napi::JsClass T>
void declare() {
  napi::declare_class(napi::class_id_of<T>(), T::kJsName);
}

}  // namespace

void register_memory_classes() {
  declare<JsMemory>();
  declare<JsMemoryStore>();
  declare<JsJsonlBackend>();
  declare<JsMemoryBackend>();
  declare<JsValkeyBackend>();
  declare<JsUpstashBackend>();
  commit_memory_core_block();
  commit_memory_jsonl_valkey_block();
  commit_memory_upstash_block();
  declare<JsInMemoryBackend>();
  declare<JsRetryMemoryBackend>();
  commit_memory_store_block();
  register_simhash_to_hex();
  commit_jsonl_backend_block();
  commit_memory_backend_block();
  commit_valkey_backend_block();
  register_simhash_from_hex();
  commit_upstash_backend_block();
  commit_in_memory_backend_block();
  commit_retry_wrap_in_memory_block();
  commit_retry_wrap_block();
  register_similarity_functions();
}

}  // namespace vornek::node::types
