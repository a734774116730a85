#pragma once
// `HttpPeerClient`: a peer reached over HTTP with JSON bodies. The static `newHttp` makes one for
// a base URL and this node's id, with a transport of its own; its three methods are the peer
// calls (node/peer/peer_calls.hpp).

#include <memory>
#include <string_view>

#include "peer/http_client.hpp"

namespace vornek::node::peer_area {
template <class Client>
struct Guarded;
}

namespace vornek::node::peer_http {

struct JsHttpPeerClient {
  static constexpr std::string_view kJsName = "HttpPeerClient";
  static constexpr std::string_view kNativePath =
      "vornek_node::peer_http::client::JsHttpPeerClient";
  std::shared_ptr<peer_area::Guarded<peer::HttpPeerClient>> client;
};

//! Declares `HttpPeerClient` and commits its member block.
void register_http_peer_client();

}  // namespace vornek::node::peer_http
