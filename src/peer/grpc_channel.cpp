/*
 * Turns an endpoint text into a gRPC target and opens a channel on it. parse_channel_endpoint
 * works on the text alone and settles the target, the host and the TLS flag;
 * open_keepalive_channel then picks the credentials from that result and hands gRPC the target
 * unchanged. set_keepalive supplies the arguments used there and can also be called alone for a
 * channel built elsewhere. No state is kept here between calls.
 */
#include "peer/grpc_channel.hpp"

#include <grpcpp/grpcpp.h>

#include "common/grpc_process.hpp"
#include "peer/tcp_keepalive.hpp"

namespace vornek::peer {

namespace {

// "host[:port]" up to the first of "/?#", with the scheme's port when none is given.
std::expected<std::pair<std::string, std::string>, EndpointFault> authority_of(
    std::string_view rest, std::string_view default_port) {
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty()) return std::unexpected(EndpointFault::InvalidUri);
  // A colon separates a port only when it comes after the closing bracket, so the colons of an
  // IPv6 address are left alone. In "[::1]" the last colon is at 2 and the bracket at 4, which
  // gives "[::1]:443" for https; in "[::1]:8080" the colon at 5 marks a port.
  const auto bracket = authority.rfind(']');
  const auto colon = authority.rfind(':');
  const bool has_port =
      colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket);
  std::string host(has_port ? authority.substr(0, colon) : authority);
  std::string with_port(authority);
  if (!has_port) {
    with_port += ':';
    with_port += default_port;
  }
  return std::pair{std::move(host), std::move(with_port)};
}

}  // namespace

std::expected<ChannelEndpoint, EndpointFault> parse_channel_endpoint(std::string_view endpoint,
                                                                     bool with_tls) {
  if (endpoint.empty() || endpoint.find_first_of(" \t\r\n\f\v") != std::string_view::npos)
    return std::unexpected(EndpointFault::InvalidUri);
  if (endpoint.starts_with("unix:")) {
    if (with_tls) return std::unexpected(EndpointFault::TlsOnUnix);
    // Five characters are the bare prefix "unix:" with no path behind it.
    if (endpoint.size() == 5) return std::unexpected(EndpointFault::InvalidUri);
    return ChannelEndpoint{std::string(endpoint), "", false};
  }
  const auto scheme_end = endpoint.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0)
    return std::unexpected(EndpointFault::InvalidUri);
  const std::string_view scheme = endpoint.substr(0, scheme_end);
  const std::string_view rest = endpoint.substr(scheme_end + 3);
  bool tls = false;
  std::string_view default_port = "80";
  if (scheme == "https") {
    // Never plaintext where TLS was asked for, and no system roots stand in for missing ones.
    if (!with_tls) return std::unexpected(EndpointFault::Unsupported);
    tls = true;
    default_port = "443";
  } else if (scheme == "http") {
    tls = with_tls;
  } else {
    return std::unexpected(EndpointFault::Unsupported);
  }
  auto authority = authority_of(rest, default_port);
  if (!authority) return std::unexpected(authority.error());
  // Named as a DNS target: given bare, gRPC would read an authority such as "unix:name" as a
  // target of its own scheme.
  return ChannelEndpoint{"dns:///" + authority->second, std::move(authority->first), tls};
}

void set_keepalive(grpc::ChannelArguments& args) {
  // gRPC takes the interval as an int of milliseconds, so 20 s becomes 20000.
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS,
              static_cast<int>(std::chrono::milliseconds(kKeepalivePingEvery).count()));
  // Without this, gRPC holds its pings back while no call is open.
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  set_tcp_keepalive(args, kTcpKeepaliveIdle);
}

std::shared_ptr<grpc::Channel> open_keepalive_channel(const ChannelEndpoint& endpoint,
                                                      const ClientTlsSettings* tls) {
  common::prepare_grpc();
  grpc::ChannelArguments args;
  set_keepalive(args);
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  if (endpoint.tls && tls != nullptr) {
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = tls->ca_pem;
    options.pem_cert_chain = tls->cert_chain_pem;
    options.pem_private_key = tls->private_key_pem;
    credentials = grpc::SslCredentials(options);
  } else {
    credentials = grpc::InsecureChannelCredentials();
  }
  return grpc::CreateCustomChannel(endpoint.target, credentials, args);
}

}  // namespace vornek::peer
