#pragma once
// The JavaScript form of a remote session-reference descriptor.

#include "napi/error.hpp"

namespace vornek::core {
struct RemoteRefDescriptor;
}

namespace vornek::node::types {

//! A plain object {originNodeId, typeTag, createdAtEpochMs} (defined together); the time stamp
//! is a signed 64-bit number (values beyond its range give its largest value).
napi::Result<napi_value> remote_ref_descriptor_to_js(napi_env env,
                                                     const core::RemoteRefDescriptor& descriptor);

}  // namespace vornek::node::types
