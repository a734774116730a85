/*
 * Reads the PEM files for a model-server connection into memory without looking inside them. Each
 * file goes through one helper that puts its role and path into the failure text. The first
 * failure ends the sequence, so a partly filled result is never returned.
 */
#include "controlplane/model_server/tls_material.hpp"

#include "common/blocking_file.hpp"

namespace vornek::controlplane::model_server {

namespace {

std::expected<std::string, std::string> read_pem(const char* what, const std::string& path) {
  auto bytes = common::read_whole_file(path);
  if (!bytes) {
    return std::unexpected(std::string("failed to read ") + what + " " + path + ": " +
                           bytes.error().numbered());
  }
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace

std::expected<TlsMaterial, std::string> read_tls_material(
    const std::string& ca_path, const std::optional<std::string>& cert_path,
    const std::optional<std::string>& key_path) {
  auto ca = read_pem("ca cert", ca_path);
  if (!ca) return std::unexpected(std::move(ca.error()));
  TlsMaterial material{std::move(*ca), std::nullopt};
  // Checked after the CA is read, so an unreadable CA is reported ahead of a lone certificate
  // path. Past this point cert_path alone tells whether key_path may be dereferenced.
  if (cert_path.has_value() != key_path.has_value()) {
    return std::unexpected(std::string("clientCert and clientKey must be provided together"));
  }
  if (!cert_path) return material;
  auto cert = read_pem("client cert", *cert_path);
  if (!cert) return std::unexpected(std::move(cert.error()));
  auto key = read_pem("client key", *key_path);
  if (!key) return std::unexpected(std::move(key.error()));
  material.identity.emplace(std::move(*cert), std::move(*key));
  return material;
}

}  // namespace vornek::controlplane::model_server
