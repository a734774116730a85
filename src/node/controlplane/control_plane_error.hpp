#pragma once
// Control-plane errors as binding errors. Unlike the peer errors they get no class of their own:
// JavaScript receives a plain Error whose message starts with the variant's tag in brackets, the
// form that callers of the control-plane and model-server clients match on.

#include "napi/error.hpp"

namespace vornek::controlplane {
class ControlPlaneError;
}

namespace vornek::node::controlplane {

//! GenericFailure with "[{tag}] {message}", the tag chosen by the variant's index
//! (ControlPlaneEncodeError … ControlPlaneRpcError); no class, properties or cause.
napi::Error control_plane_error_to_napi(vornek::controlplane::ControlPlaneError error);

}  // namespace vornek::node::controlplane
