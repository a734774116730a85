#include "node/areas.hpp"

namespace vornek::node::pipeline_area {

void register_pipeline_area() {}

}  // namespace vornek::node::pipeline_area
