#include "node/types/memory/memory_registration.hpp"

namespace vornek::node::types {

void commit_memory_core_block() {}
void commit_memory_jsonl_valkey_block() {}
void commit_memory_upstash_block() {}

}  // namespace vornek::node::types
