#pragma once
// ByteStream: a connection for an HTTP/2 client, opened to a control-plane endpoint as
// peer::ChannelEndpoint reads it ("dns:///host:port" or "unix:path"), plain or in TLS. Its
// reads and writes never block; the thread that opened it waits for readiness through its
// FdWatch (runtime/fd_watch.hpp) and does all of its I/O. TCP connections probe a silent peer
// after 30 s of quiet, as every control-plane channel does; TLS trusts only the configured CA,
// verifies the endpoint's host, presents the client's certificate and insists on "h2" by ALPN.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "peer/grpc_channel.hpp"
#include "runtime/asio_fwd.hpp"

namespace vornek::h2 {

class TlsClientContext;

//! What a read or a write did.
struct IoResult {
  enum class Kind : std::uint8_t {
    Done,       //!< `bytes` were moved (a read of 0 bytes never is Done)
    WantRead,   //!< nothing now: wait until readable (TLS may need it for a write too)
    WantWrite,  //!< nothing now: wait until writable
    Closed,     //!< the peer ended the connection cleanly
    Failed,     //!< the connection is broken; `error` says how
  };
  Kind kind = Kind::Done;
  std::size_t bytes = 0;
  std::string error;

  static IoResult done(std::size_t bytes) { return {Kind::Done, bytes, {}}; }
  static IoResult want_read() { return {Kind::WantRead, 0, {}}; }
  static IoResult want_write() { return {Kind::WantWrite, 0, {}}; }
  static IoResult closed() { return {Kind::Closed, 0, {}}; }
  static IoResult failed(std::string why) { return {Kind::Failed, 0, std::move(why)}; }
};

class ByteStream {
 public:
  //! Resolves the endpoint's host (off the calling thread), connects to its addresses in turn,
  //! and completes TLS when the endpoint asks for it, in `tls`, the context that every
  //! connection of the channel shares (h2/tls_client.hpp), which must then be given. The
  //! failure's text names the step that failed ("resolve", "connect", "TLS setup" for material
  //! OpenSSL cannot use, "TLS handshake") and why. `endpoint` is read before this returns. No
  //! deadline of its own: the awaiting task's cancellation ends it.
  static runtime::Awaitable<std::expected<std::unique_ptr<ByteStream>, std::string>> connect(
      const peer::ChannelEndpoint& endpoint, const std::shared_ptr<TlsClientContext>& tls);
  //! Closes the connection; no wait may be in progress any more.
  virtual ~ByteStream() = default;

  //! Into a non-empty span. A TLS peer that ends without close_notify fails the read: that end
  //! cannot be told from a cut connection.
  virtual IoResult read(std::span<std::uint8_t> into) = 0;
  //! A write that wanted readiness is retried with the same bytes first (from wherever they are
  //! now; more may follow them), as TLS requires.
  virtual IoResult write(std::span<const std::uint8_t> bytes) = 0;
  //! Readiness of the connection, for a read or write that wanted it; false once closed.
  virtual runtime::Awaitable<bool> readable() = 0;
  virtual runtime::Awaitable<bool> writable() = 0;
  //! Ends the waits in progress (they return false) and shuts the connection down; reads and
  //! writes fail from then on. The descriptor itself is released with the stream. Idempotent.
  virtual void close() = 0;

 protected:
  ByteStream() = default;
};

}  // namespace vornek::h2
