#include "node/workflow/area_parts.hpp"

namespace vornek::node::workflow {

void register_dynamic_event_and_exports() {}

}  // namespace vornek::node::workflow
