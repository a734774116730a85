#pragma once
// `VornekPeerServer`: makes this node a peer. The static `create` holds a server for a node id;
// `serve` serves it once, on a socket address, for as long as the process runs (its promise
// stays pending, which keeps the environment alive). Plain text, and no caller is checked.

#include <memory>
#include <mutex>
#include <string_view>

#include "peer/peer_server.hpp"

namespace vornek::node::peer_area {

//! The server until the first `serve` takes it.
struct UnservedPeer {
  std::mutex lock;
  std::shared_ptr<const peer::PeerServer> server;
};

struct JsVornekPeerServer {
  static constexpr std::string_view kJsName = "VornekPeerServer";
  static constexpr std::string_view kNativePath = "vornek_node::peer::server::JsVornekPeerServer";
  std::shared_ptr<UnservedPeer> state;
};

//! Commits the member block of `VornekPeerServer`.
void commit_vornek_peer_server_members();

}  // namespace vornek::node::peer_area
