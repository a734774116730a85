/*
 * Declares the eight memory classes and commits their member blocks and the SimHash and similarity
 * exports in one fixed sequence, with each class declared before its own first block.
 */
#include "napi/class_builder.hpp"
#include "napi/object_wrap.hpp"
#include "node/types/memory/memory_registration.hpp"
#include "node/types/memory/memory_values.hpp"

namespace vornek::node::types {

void register_memory_classes() {
  napi::declare_class<JsMemory>();
  napi::declare_class<JsMemoryStore>();
  napi::declare_class<JsJsonlBackend>();
  napi::declare_class<JsMemoryBackend>();
  napi::declare_class<JsValkeyBackend>();
  napi::declare_class<JsUpstashBackend>();
  commit_memory_core_block();
  commit_memory_jsonl_valkey_block();
  commit_memory_upstash_block();
  // `Memory`'s constructor and `local` already refer to this class, but their callbacks unwrap it
  // only when JavaScript calls them.
  napi::declare_class<JsInMemoryBackend>();
  napi::declare_class<JsRetryMemoryBackend>();
  commit_memory_store_block();
  register_simhash_to_hex();
  commit_jsonl_backend_block();
  commit_memory_backend_block();
  commit_valkey_backend_block();
  register_simhash_from_hex();
  commit_upstash_backend_block();
  commit_in_memory_backend_block();
  // Adds `wrapInMemory` alone; the next block adds the other four factories to the same class.
  commit_retry_wrap_in_memory_block();
  commit_retry_wrap_block();
  register_similarity_functions();
}

}  // namespace vornek::node::types
