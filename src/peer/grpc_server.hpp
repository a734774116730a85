#pragma once
// Serving a PeerServer as the gRPC service vornek.peer.v1.VornekPeer: plain-text HTTP/2 with
// gRPC's default settings, the four methods routed to the handlers of peer_server.hpp (each call
// a task of its own on the runtime), any other method of the service answered UNIMPLEMENTED by
// gRPC itself. gRPC stays inside the .cpp file.

#include <expected>
#include <memory>

#include "peer/peer_error.hpp"
#include "peer/peer_server.hpp"
#include "peer/socket_address.hpp"
#include "runtime/asio_fwd.hpp"

namespace vornek::peer {

//! Binds `address` and serves until the calling task is dropped (the runtime shuts down); the
//! calls then in flight, and any that arrive while it stops, are answered UNAVAILABLE "peer
//! server is shutting down". A listener that cannot be bound (in use, not local, not permitted)
//! fails with Transport "transport error". Must run on a runtime worker.
runtime::Awaitable<std::expected<void, PeerError>> serve_peer(
    std::shared_ptr<const PeerServer> server, SocketAddress address);

}  // namespace vornek::peer
