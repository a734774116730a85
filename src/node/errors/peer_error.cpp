#include "node/errors/peer_error.hpp"

#include <array>
#include <string_view>

#include "peer/peer_error.hpp"

namespace vornek::node::errors {

namespace {

// The class of each kind, in the kinds' order.
constexpr std::array<std::string_view, 6> kPeerErrorClasses = {
    "PeerEncodeError",           // Encode
    "PeerTransportError",        // Transport
    "PeerEnvelopeVersionError",  // EnvelopeVersion
    "PeerWorkflowError",         // Workflow
    "PeerTlsError",              // Tls
    "PeerUnknownStepError",      // UnknownStep
};
static_assert(static_cast<std::size_t>(peer::PeerError::Kind::UnknownStep) + 1 ==
              kPeerErrorClasses.size());

}  // namespace

napi::Error peer_error_to_napi(const peer::PeerError& error) {
  napi::Error out(napi::Status::GenericFailure, error.message());
  out.class_name = kPeerErrorClasses[static_cast<std::size_t>(error.kind())];
  return out;
}

}  // namespace vornek::node::errors
