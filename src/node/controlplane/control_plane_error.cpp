/*
 * Flattens an engine error into one line of text for JavaScript, using the error's kind as the
 * index into a constant table of tags.
 */
#include "node/controlplane/control_plane_error.hpp"

#include <array>
#include <string_view>

#include "controlplane/control_plane_error.hpp"

namespace vornek::node::controlplane {

namespace {

using vornek::controlplane::ControlPlaneError;

// The tag of each variant, in the variants' order.
constexpr std::array<std::string_view, 12> kTags = {
    "ControlPlaneEncodeError",            // Encode
    "ControlPlaneJsonError",              // Json
    "ControlPlaneTransportError",         // Transport
    "ControlPlaneEnvelopeVersionError",   // EnvelopeVersion
    "ControlPlaneTlsError",               // Tls
    "ControlPlaneUnauthenticatedError",   // Unauthenticated
    "ControlPlaneNoMatchingWorkerError",  // NoMatchingWorker
    "ControlPlaneMissingVramHintError",   // MissingVramHint
    "ControlPlaneUnknownRunError",        // UnknownRun
    "ControlPlaneUnknownWorkerError",     // UnknownWorker
    "ControlPlaneWorkflowError",          // Workflow
    "ControlPlaneRpcError",               // Rpc
};
// Only the count is checked: a variant added without a tag stops the build, but a reordering must
// be repeated in the table by hand.
static_assert(ControlPlaneError::kKindCount == kTags.size());

}  // namespace

napi::Error control_plane_error_to_napi(ControlPlaneError error) {
  std::string reason = "[";
  // The subscript is unchecked, so kinds must run from 0 without gaps; kind 8, for example, gives
  // "[ControlPlaneUnknownRunError] " before the message.
  reason += kTags[static_cast<std::size_t>(error.kind())];
  reason += "] ";
  reason += error.message();
  return napi::Error(napi::Status::GenericFailure, std::move(reason));
}

}  // namespace vornek::node::controlplane
