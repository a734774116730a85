#pragma once
// Remote session references on the JavaScript side: the descriptor object a program passes to
// `insertRemote`, read into its native record.

#include "core/session_ref.hpp"
#include "napi/error.hpp"

namespace vornek::node::workflow_state {

//! {originNodeId, typeTag, createdAtEpochMs}, read in that order: undefined or null is "Missing
//! field `name`" (InvalidArg), any other failure the conversion's text followed by
//! " on JsRemoteRefDescriptor.name". A negative time stamp is stored as 0.
napi::Result<core::RemoteRefDescriptor> read_remote_ref_descriptor(napi_env env, napi_value value);

}  // namespace vornek::node::workflow_state
