/*
 * Loads the PEM texts for either side of a mutual-TLS connection. Both loaders pass each path
 * through read_pem and return at the first failure, so a caller gets all three texts or one error,
 * and later files are not opened after a failure.
 */
#include "peer/tls.hpp"

#include <fmt/format.h>

#include "common/blocking_file.hpp"

namespace vornek::peer {
namespace {

// `what` only labels the file in the error message; the content is returned byte for byte.
std::expected<std::string, PeerError> read_pem(std::string_view what, const std::string& path) {
  auto bytes = common::read_whole_file(path);
  if (!bytes) {
    return std::unexpected(PeerError::tls(
        fmt::format("failed to read {} {}: {}", what, path, bytes.error().numbered())));
  }
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace

std::expected<ClientTlsSettings, PeerError> load_client_tls(const std::string& cert_path,
                                                            const std::string& key_path,
                                                            const std::string& ca_path) {
  auto cert = read_pem("client cert", cert_path);
  if (!cert) return std::unexpected(std::move(cert.error()));
  auto key = read_pem("client key", key_path);
  if (!key) return std::unexpected(std::move(key.error()));
  auto ca = read_pem("CA cert", ca_path);
  if (!ca) return std::unexpected(std::move(ca.error()));
  // All three members are strings, so a wrong order would still compile: here the CA comes first,
  // although it was read last.
  return ClientTlsSettings{std::move(*ca), std::move(*cert), std::move(*key)};
}

std::expected<ServerTlsSettings, PeerError> load_server_tls(const std::string& cert_path,
                                                            const std::string& key_path,
                                                            const std::string& ca_path) {
  auto cert = read_pem("server cert", cert_path);
  if (!cert) return std::unexpected(std::move(cert.error()));
  auto key = read_pem("server key", key_path);
  if (!key) return std::unexpected(std::move(key.error()));
  auto ca = read_pem("CA cert", ca_path);
  if (!ca) return std::unexpected(std::move(ca.error()));
  // Unlike the client settings, these end with the CA, so the two initializer lists cannot be
  // copied from one another.
  return ServerTlsSettings{std::move(*cert), std::move(*key), std::move(*ca)};
}

}  // namespace vornek::peer
