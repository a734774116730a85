#pragma once
// Peer errors as binding errors: each kind becomes its JavaScript class under VornekError.

#include "napi/error.hpp"

namespace vornek::peer {
class PeerError;
}

namespace vornek::node::errors {

//! GenericFailure with the error's message and the kind's class: PeerEncodeError,
//! PeerTransportError, PeerEnvelopeVersionError, PeerWorkflowError, PeerTlsError or
//! PeerUnknownStepError. No properties of its own.
napi::Error peer_error_to_napi(const peer::PeerError& error);

}  // namespace vornek::node::errors
