#include "node/agent/agent.hpp"
#include "node/areas.hpp"
#include "node/batch/batch.hpp"

namespace vornek::node::agent_area {

// The agent functions, then batch completion.
void register_agent_batch_area() {
  agent::register_agent_exports();
  batch::register_batch_exports();
}

}  // namespace vornek::node::agent_area
