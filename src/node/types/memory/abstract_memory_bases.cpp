#include "node/types/memory/memory_registration.hpp"

namespace vornek::node::types {

void commit_memory_store_block() {}
void commit_memory_backend_block() {}

}  // namespace vornek::node::types
