#include "node/types/memory/memory_registration.hpp"

namespace vornek::node::types {

void commit_retry_wrap_in_memory_block() {}
void commit_retry_wrap_block() {}

}  // namespace vornek::node::types
