#include "node/types/memory/memory_registration.hpp"

namespace vornek::node::types {

void register_simhash_to_hex() {}
void register_simhash_from_hex() {}
void register_similarity_functions() {}

}  // namespace vornek::node::types
