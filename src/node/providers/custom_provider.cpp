#include "node/providers/custom_provider.hpp"

namespace vornek::node::providers {

void register_custom_provider_class() {}

}  // namespace vornek::node::providers
