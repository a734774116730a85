// The peer area's load-time registration: the peer functions, then the gRPC peer client and
// server, each declaration followed by its member block.

#include "napi/class_builder.hpp"
#include "napi/object_wrap.hpp"
#include "node/areas.hpp"
#include "node/peer/client.hpp"
#include "node/peer/functions.hpp"
#include "node/peer/server.hpp"

namespace vornek::node::peer_area {

void register_peer_area() {
  register_peer_functions();
  napi::declare_class<JsVornekPeerClient>();
  commit_vornek_peer_client_members();
  napi::declare_class<JsVornekPeerServer>();
  commit_vornek_peer_server_members();
}

}  // namespace vornek::node::peer_area
