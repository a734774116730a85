#pragma once
// The agent functions: `runAgent`, `runAgentWithCallback`, the finish-workflow tool exports and
// `AgentResult`.

namespace vornek::node::agent {

//! `AgentResult`, `runAgent`, the finish-workflow exports and `runAgentWithCallback`, in the
//! module's export order.
void register_agent_exports();

}  // namespace vornek::node::agent
