#pragma once
// The mutual-TLS settings of a gRPC connection, from three PEM files each. The loaders only read
// the files: certificates and keys are parsed by gRPC when the settings are applied, so a file
// that holds no PEM at all loads here and fails only then. The peer client and server of this
// build run without TLS; the control-plane connections use the client side.

#include <expected>
#include <string>

#include "peer/peer_error.hpp"

namespace vornek::peer {

//! The side that connects: the CA bundle is the only trust root (no system roots) and the host
//! of the endpoint is what is verified; the certificate chain and key are presented to the
//! server.
struct ClientTlsSettings {
  std::string ca_pem;
  std::string cert_chain_pem;
  std::string private_key_pem;
};

//! The side that serves: its certificate chain and key, and the CA that every client's
//! certificate must chain to (a client without one is refused).
struct ServerTlsSettings {
  std::string cert_chain_pem;
  std::string private_key_pem;
  std::string client_ca_pem;
};

//! Reads the certificate, the key and the CA file, in that order, with blocking reads on the
//! calling thread. The first that cannot be read fails with Tls and "failed to read client cert
//! {path}: {reason}", "failed to read client key {path}: {reason}" or "failed to read CA cert
//! {path}: {reason}".
std::expected<ClientTlsSettings, PeerError> load_client_tls(const std::string& cert_path,
                                                            const std::string& key_path,
                                                            const std::string& ca_path);

//! The same with "failed to read server cert …" and "failed to read server key …".
std::expected<ServerTlsSettings, PeerError> load_server_tls(const std::string& cert_path,
                                                            const std::string& key_path,
                                                            const std::string& ca_path);

}  // namespace vornek::peer
