#include "node/workflow/area_parts.hpp"

namespace vornek::node::workflow {

void register_context_classes() {}

}  // namespace vornek::node::workflow
