#include "node/core/area_parts.hpp"

namespace vornek::node::workflow_state {

void register_registry_classes() {}

}  // namespace vornek::node::workflow_state
