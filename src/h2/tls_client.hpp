#pragma once
// TlsClient: the TLS side of a ByteStream, one OpenSSL client session over a non-blocking socket.
// Its context, TlsClientContext, is built from the configured PEM material before the first
// connection is made, so that material OpenSSL cannot use fails without one; its steps never wait
// themselves, they say which readiness the caller must wait for. OpenSSL's headers stay in the
// .cpp file.

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "h2/byte_stream.hpp"
#include "peer/tls.hpp"

struct ssl_st;
struct ssl_ctx_st;

namespace vornek::h2 {

//! What every connection of one channel shares: the context that trusts only `ca_pem`, presents
//! the client's chain and key (none when both are empty) and requires TLS 1.2 at least. The
//! material is read once, when the context is made; nothing changes the context after, and
//! OpenSSL lets sessions on any thread share such a context. Material it cannot use fails each
//! connection of the context, as it would fail each connection that read it again.
class TlsClientContext {
 public:
  explicit TlsClientContext(const peer::ClientTlsSettings& settings);
  ~TlsClientContext();
  TlsClientContext(const TlsClientContext&) = delete;
  TlsClientContext& operator=(const TlsClientContext&) = delete;

 private:
  friend class TlsClient;
  struct FreeContext {
    void operator()(ssl_ctx_st* context) const;
  };
  //! The context, or "TLS setup: ..." and OpenSSL's reason. A session takes a reference of its
  //! own.
  std::expected<std::unique_ptr<ssl_ctx_st, FreeContext>, std::string> context_;
};

class TlsClient {
 public:
  //! A session of `context` that verifies `host` (a DNS name, or an IP address without brackets;
  //! SNI carries a name only) and offers "h2" alone. Fails with "TLS setup: ..." and OpenSSL's
  //! reason. The session keeps what it needs of `context`, which may go before it.
  static std::expected<std::unique_ptr<TlsClient>, std::string> create(TlsClientContext& context,
                                                                       std::string_view host);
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
