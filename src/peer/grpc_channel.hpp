#pragma once
// The channel that the control-plane clients (the worker session, the client calls, the model
// server's client) open: one endpoint text read the same way by all of them, TLS only from the
// material the caller configured (the CA its only root, the endpoint's host verified), HTTP/2
// keep-alive pings every 20 s even while no call is open, TCP keep-alive after 30 s without
// traffic, and no deadlines of its own. Opening
// it makes no connection: callers wait for READY with wait_connected (grpc_calls.hpp). gRPC's
// headers stay in the .cpp file.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "peer/tls.hpp"

namespace grpc {
class Channel;
class ChannelArguments;
}

namespace vornek::peer {

enum class EndpointFault : std::uint8_t {
  InvalidUri,   //!< empty, holding a blank, or no scheme at all
  Unsupported,  //!< a scheme other than http, https and unix, or https without TLS material
  TlsOnUnix,    //!< TLS material given for a unix-domain socket
};

//! How often a control-plane connection pings its peer over HTTP/2.
inline constexpr std::chrono::seconds kKeepalivePingEvery{20};
//! How long a control-plane TCP connection stays quiet before it probes its peer.
inline constexpr std::chrono::seconds kTcpKeepaliveIdle{30};

//! Where gRPC connects: "dns:///host:port" or "unix:path", and whether TLS wraps it.
struct ChannelEndpoint {
  std::string target;
  std::string host;  //!< what TLS verifies; empty for a unix socket
  bool tls = false;
};

//! Reads "http://host[:port]", "https://host[:port]" (an IPv6 host in brackets) or "unix:path".
//! `with_tls` is whether the caller has TLS material; "http" with it is upgraded to TLS, since
//! material given is material meant to be used.
std::expected<ChannelEndpoint, EndpointFault> parse_channel_endpoint(std::string_view endpoint,
                                                                     bool with_tls);

//! The keep-alive settings of every such channel, HTTP/2 pings and TCP keep-alive, for a caller
//! that builds its channel itself.
void set_keepalive(grpc::ChannelArguments& args);

//! A new channel to `endpoint`; `tls` must be given when the endpoint says TLS.
std::shared_ptr<grpc::Channel> open_keepalive_channel(const ChannelEndpoint& endpoint,
                                                      const ClientTlsSettings* tls);

}  // namespace vornek::peer
