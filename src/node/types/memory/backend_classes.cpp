#include "node/types/memory/memory_registration.hpp"

namespace vornek::node::types {

void commit_jsonl_backend_block() {}
void commit_valkey_backend_block() {}
void commit_upstash_backend_block() {}
void commit_in_memory_backend_block() {}

}  // namespace vornek::node::types
