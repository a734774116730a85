#include "node/agent/agent.hpp"

namespace vornek::node::agent {

void register_agent_exports() {}

}  // namespace vornek::node::agent
