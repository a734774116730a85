#pragma once
// The peer functions: the name and value of the peer token variable, the envelope version of
// the peer records, and the checks that a TLS client's or server's three PEM files load.

namespace vornek::node::peer_area {

//! Registers peerTokenEnv, loadClientTls, loadServerTls, resolvePeerToken and
//! peerEnvelopeVersion, in that order.
void register_peer_functions();

}  // namespace vornek::node::peer_area
