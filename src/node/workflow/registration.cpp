#include "node/areas.hpp"

namespace vornek::node::workflow {

void register_workflow_area() {}

}  // namespace vornek::node::workflow
