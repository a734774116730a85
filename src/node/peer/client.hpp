#pragma once
// `VornekPeerClient`: a peer reached over gRPC. The static `connect` resolves with an instance
// once the channel is connected; its three methods are the peer calls (node/peer/peer_calls.hpp).

#include <memory>
#include <string_view>

#include "peer/grpc_client.hpp"

namespace vornek::node::peer_area {

template <class Client>
struct Guarded;

struct JsVornekPeerClient {
  static constexpr std::string_view kJsName = "VornekPeerClient";
  static constexpr std::string_view kNativePath = "vornek_node::peer::client::JsVornekPeerClient";
  std::shared_ptr<Guarded<peer::PeerGrpcClient>> client;
};

//! Commits the member block of `VornekPeerClient`.
void commit_vornek_peer_client_members();

}  // namespace vornek::node::peer_area
