#pragma once
// `PeerClient`: the base class of custom peer transports. A JavaScript subclass overrides
// `invokeSubWorkflow`, `derefSessionRef` and `releaseSessionRef`; the base methods only reject.

#include <cstdint>
#include <string_view>

namespace vornek::node::workflow_state {

struct JsPeerClient {
  static constexpr std::string_view kJsName = "PeerClient";
  static constexpr std::string_view kNativePath = "vornek_node::core::distributed::JsPeerClient";
  std::uint8_t placeholder = 0;  //!< the transport lives in the JavaScript subclass
};

//! Commits the member block of `PeerClient`.
void commit_peer_client_members();

}  // namespace vornek::node::workflow_state
