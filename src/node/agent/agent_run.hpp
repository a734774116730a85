#pragma once
// `runAgent` and `runAgentWithCallback`: convert the arguments on the JavaScript thread (the
// messages are copied there, so JavaScript may change or drop them at once), then run the agent
// loop on the task runtime and resolve with an `AgentResult`. The callback form also delivers
// every event of the run to `onEvent`, all of them before its promise settles.

#include "napi/error.hpp"
#include "napi/napi_api.hpp"

namespace vornek::node::agent {

napi::Result<napi_value> js_run_agent(napi_env env, napi_callback_info info);
napi::Result<napi_value> js_run_agent_with_callback(napi_env env, napi_callback_info info);

}  // namespace vornek::node::agent
