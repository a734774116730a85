#include "node/areas.hpp"

namespace vornek::node::workflow_state {

void register_core_area() {}

}  // namespace vornek::node::workflow_state
