#pragma once
// The member blocks and exports of the memory classes, one function per registration. Each
// commits one block (or registers one export) and nothing else; registration.cpp calls them in
// the module's load order, which interleaves the classes.

namespace vornek::node::types {

// The memory area in its load order.
void register_memory_classes();

// memory_class.cpp
void commit_memory_core_block();          // constructor, the seven methods, `local`
void commit_memory_jsonl_valkey_block();  // localJsonl, localValkey, withJsonl, withValkey
void commit_memory_upstash_block();       // localUpstash, withUpstash

// abstract_memory_bases.cpp
void commit_memory_store_block();
void commit_memory_backend_block();

// backend_classes.cpp
void commit_jsonl_backend_block();
void commit_valkey_backend_block();
void commit_upstash_backend_block();
void commit_in_memory_backend_block();

// retry_memory_backend.cpp
void commit_retry_wrap_in_memory_block();
void commit_retry_wrap_block();  // wrap, wrapJsonl, wrapUpstash, wrapValkey

// simhash_functions.cpp
void register_simhash_to_hex();
void register_simhash_from_hex();
void register_similarity_functions();  // Zarn, text SimHash, embedding SimHash, in this order

}  // namespace vornek::node::types
