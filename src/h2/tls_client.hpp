#pragma once
// TlsClient: the TLS side of a ByteStream, one OpenSSL client session over a non-blocking socket.
// It is built from the configured PEM material before any connection is made, so that material
// OpenSSL cannot use fails at once; its steps never wait themselves, they say which readiness
// the caller must wait for. OpenSSL's headers stay in the .cpp file.

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "h2/byte_stream.hpp"
#include "peer/tls.hpp"

struct ssl_st;

namespace vornek::h2 {

class TlsClient {
 public:
  //! A session that trusts only `settings.ca_pem`, verifies `host` (a DNS name, or an IP address
  //! without brackets; SNI carries a name only), presents the client's chain and key (none when
  //! both are empty) and offers "h2" alone. Fails with "TLS setup: ..." and OpenSSL's reason.
  static std::expected<std::unique_ptr<TlsClient>, std::string> create(
      const peer::ClientTlsSettings& settings, std::string_view host);
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  //! Runs the session over the connected socket `fd`, which stays the caller's.
  void attach(int fd);
  //! One step of the handshake: Done once it completed and the server chose "h2"; WantRead or
  //! WantWrite to wait for; otherwise Failed with "TLS handshake: ...".
  IoResult handshake();
  //! As ByteStream's: a peer that ends without close_notify fails the read.
  IoResult read(std::span<std::uint8_t> into);
  IoResult write(std::span<const std::uint8_t> bytes);

 private:
  explicit TlsClient(ssl_st* ssl) : ssl_(ssl) {}

  struct FreeSsl {
    void operator()(ssl_st* ssl) const;
  };
  std::unique_ptr<ssl_st, FreeSsl> ssl_;
};

}  // namespace vornek::h2
