#include "node/areas.hpp"

namespace vornek::node::types {

void register_tools_usage_events() {}

}  // namespace vornek::node::types
