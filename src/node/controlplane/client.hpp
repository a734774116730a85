#pragma once
// `ControlPlaneClient`: the caller's side of a control plane. The static `connect` resolves with
// an instance once the channel is connected; its methods submit, cancel and describe runs,
// answer their input requests, list and drain workers, and follow run events through async
// iterators that open their stream on the first next(). The engine client does the wire work;
// this side converts arguments and results, and chooses how failures read: the typed calls with
// the workflow error's text alone, the others with the control-plane error's tag in brackets.

#include <memory>
#include <string_view>

namespace vornek::controlplane {
class ControlPlaneClient;
}

namespace vornek::node::controlplane {

struct JsControlPlaneClient {
  static constexpr std::string_view kJsName = "ControlPlaneClient";
  static constexpr std::string_view kNativePath =
      "vornek_node::controlplane::client::JsControlPlaneClient";
  std::shared_ptr<vornek::controlplane::ControlPlaneClient> client;
};

//! Registers the `JsRunStatus` export.
void register_run_status_export();
//! Declares `ControlPlaneClient` and commits its member block.
void register_control_plane_client();

}  // namespace vornek::node::controlplane
