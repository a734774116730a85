#pragma once
// What a TLS connection to a model server trusts and presents, as PEM texts, and the reading of
// them from the files a caller names. The texts are parsed when the connection is made.

#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace vornek::controlplane::model_server {

struct TlsMaterial {
  std::string ca_pem;  //!< the only roots the server's certificate may chain to
  //! The client's certificate chain and private key, when it presents one.
  std::optional<std::pair<std::string, std::string>> identity;
};

//! The files, read whole with blocking reads (call it on the blocking pool): the CA first, then
//! the client's certificate and key, which come together or not at all. Failures: "failed to
//! read {ca cert | client cert | client key} {path}: {reason}", "clientCert and clientKey must be
//! provided together".
std::expected<TlsMaterial, std::string> read_tls_material(
    const std::string& ca_path, const std::optional<std::string>& cert_path,
    const std::optional<std::string>& key_path);

}  // namespace vornek::controlplane::model_server
