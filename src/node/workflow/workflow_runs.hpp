#pragma once
// The run members of `Workflow`: each converts its arguments and copies the definition on the
// JavaScript thread, returns a promise, and builds and starts (or restores) the run in a body on
// the task runtime.

#include "napi/error.hpp"

namespace vornek::node::workflow {

//! `run(input)`: resolves with the run's result object.
napi::Result<napi_value> js_run(napi_env env, napi_callback_info info);
//! `runWithHandler(input)`: resolves with a `WorkflowHandler` once the run has started.
napi::Result<napi_value> js_run_with_handler(napi_env env, napi_callback_info info);
//! `runStreaming(input, callback)`: hands every event of the run to `callback`, in order, then
//! resolves with the result object after the last call has run.
napi::Result<napi_value> js_run_streaming(napi_env env, napi_callback_info info);
//! `resume(snapshotJson)`: restores a run from a snapshot; resolves with its `WorkflowHandler`.
napi::Result<napi_value> js_resume(napi_env env, napi_callback_info info);
//! `resumeWithSerializableRefs(snapshotJson)`: the same, rebuilding the snapshot's serialized
//! session references as tagged byte values.
napi::Result<napi_value> js_resume_with_serializable_refs(napi_env env, napi_callback_info info);

}  // namespace vornek::node::workflow
