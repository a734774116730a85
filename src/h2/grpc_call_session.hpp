#pragma once
// GrpcCallSession: the HTTP/2 connection of one gRPC call, without I/O. It is a client session
// (nghttp2) that carries exactly one streaming call: it takes the bytes read from the connection,
// gives the bytes to write to it, and tells its owner each message that arrives and the call's
// status, once. Whoever owns it moves the bytes (h2/grpc_stream.hpp over a socket, the tests
// and the fuzz target over buffers), on one thread.
//
// Bounded: a message larger than the limit, a header list larger than its limit, or a peer that
// breaks the protocol ends the call with a status, before the excess is kept.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vornek::h2 {

//! A gRPC status: the code as gRPC numbers it (0 OK, 1 CANCELLED, 2 UNKNOWN, 8
//! RESOURCE_EXHAUSTED, 13 INTERNAL, 14 UNAVAILABLE, 16 UNAUTHENTICATED, ...) and its message.
struct CallStatus {
  int code = 0;
  std::string message;
  bool ok() const noexcept { return code == 0; }
};

//! gRPC's codes that this code names.
namespace status_code {
inline constexpr int kOk = 0;
inline constexpr int kCancelled = 1;
inline constexpr int kUnknown = 2;
inline constexpr int kPermissionDenied = 7;
inline constexpr int kResourceExhausted = 8;
inline constexpr int kUnimplemented = 12;
inline constexpr int kInternal = 13;
inline constexpr int kUnavailable = 14;
inline constexpr int kUnauthenticated = 16;
}  // namespace status_code

//! What the call's HEADERS say.
struct CallRequest {
  std::string scheme;     //!< "http" or "https"
  std::string authority;  //!< "host:port", or "localhost" for a unix socket
  std::string path;       //!< "/package.Service/Method"
  //! Sent as they are (lower-case names); the caller has checked them (no CR, LF or NUL).
  std::vector<std::pair<std::string, std::string>> metadata;
};

struct CallLimits {
  //! A message the server sends that is larger fails the call with RESOURCE_EXHAUSTED.
  std::size_t max_message_bytes = 4 << 20;
  //! The server's header and trailer lists, each, counted as the bytes of their names and
  //! values: a larger one fails the call with RESOURCE_EXHAUSTED. Also sent to the server as
  //! SETTINGS_MAX_HEADER_LIST_SIZE.
  std::size_t max_header_list_bytes = 16 << 10;
};

//! The owner's side. Called from inside receive(), cancel() or fail() only, and on_status also
//! from output() when writing ended the call: nghttp2 answers some faults of the server's on its
//! own, with a RST_STREAM or GOAWAY that it only reports as it writes it, and it may be unable
//! to send the request. A callback may call send_message(), close_send(), cancel(), fail() and
//! ping(); it must not call receive() or output(), nor destroy the session.
class CallEvents {
 public:
  virtual ~CallEvents() = default;
  virtual void on_message(std::vector<std::uint8_t> message) = 0;
  //! Once: the server's status, or why the call ended without one.
  virtual void on_status(CallStatus status) = 0;
  virtual void on_ping_ack() {}
};

class GrpcCallSession {
 public:
  //! The session with the client's preface, its settings and the call's HEADERS queued as output.
  //! `events` must outlive it. Throws std::bad_alloc when nghttp2 finds no memory.
  static std::unique_ptr<GrpcCallSession> start(const CallRequest& request, CallLimits limits,
                                                CallEvents& events);
  virtual ~GrpcCallSession() = default;

  //! Bytes read from the connection. A protocol fault reports its status (INTERNAL, or
  //! UNAVAILABLE for a GOAWAY that drops the call), here or from the output() that writes
  //! nghttp2's answer to it, and the session takes nothing more. Not from inside a callback.
  virtual void receive(std::span<const std::uint8_t> bytes) = 0;
  //! The connection ended (EOF or a failed read or write): UNAVAILABLE with `why`, unless a
  //! status was reported already.
  virtual void fail(std::string why) = 0;

  //! Queues one message (copied); false once the call can send no more (ended, or
  //! close_send()), or when the message is longer than gRPC's prefix can say (4 GiB - 1).
  virtual bool send_message(std::span<const std::uint8_t> message) = 0;
  //! Ends the call's sending side after the queued messages.
  virtual void close_send() = 0;
  //! True once close_send() was called, also when the call had ended before.
  virtual bool sending_closed() const = 0;
  //! Resets the call (RST_STREAM CANCEL) and reports CANCELLED, unless a status was reported.
  virtual void cancel() = 0;
  //! Queues a PING; on_ping_ack() when it is answered.
  virtual void ping() = 0;

  //! What is to be written now: empty when nothing is. Valid until the next call of anything.
  //! Not from inside a callback.
  virtual std::span<const std::uint8_t> output() = 0;
  //! The first `n` bytes of output() were written.
  virtual void consumed(std::size_t n) = 0;
  //! Message bytes queued that output() has not handed out yet, their 5-byte prefixes
  //! included: for the sender's back-pressure.
  virtual std::size_t queued_bytes() const = 0;
  //! Messages whose last byte output() has handed out: once all of output() is written, those
  //! are in the connection.
  virtual std::uint64_t messages_out() const = 0;
  //! True once the status was reported and output() has nothing more.
  virtual bool finished() = 0;

 protected:
  GrpcCallSession() = default;
};

}  // namespace vornek::h2
