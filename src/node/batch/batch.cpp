#include "node/batch/batch.hpp"

namespace vornek::node::batch {

void register_batch_exports() {}

}  // namespace vornek::node::batch
