#pragma once
// GrpcStream: one streaming gRPC call on a connection of its own (h2/byte_stream.hpp), driven
// by tasks of the thread that opened it: on the JavaScript thread, a message read from the
// socket reaches its handler, and a message sent goes into the socket, without any other
// thread. Its tasks:
// - the reader takes what the socket has, hands it to the call's HTTP/2 session
//   (h2/grpc_call_session.hpp), and passes the messages and the status on;
// - the flusher writes what the session has to send, once per turn of the loop however many
//   messages were queued in it, and waits for the socket when it is full;
// - the keep-alive pings the server every 20 s, as every control-plane channel does, and ends
//   the call when a ping goes unanswered for 20 s. Like gRPC's own clients, it sends at most two
//   pings until the call sends data again, so that a quiet server does not take it for a flood.
// The session is guarded by a lock of its own, so that tasks on the runtime's workers (where no
// loop is hosted) may use the stream as well.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "h2/grpc_call_session.hpp"
#include "peer/grpc_channel.hpp"
#include "runtime/asio_fwd.hpp"

namespace vornek::h2 {

class TlsClientContext;

class GrpcStream {
 public:
  using OnMessage = std::function<void(std::vector<std::uint8_t>)>;
  using OnStatus = std::function<void(CallStatus)>;

  //! Connects to `endpoint` (TLS when it says so, in the channel's context `tls`). The failure's
  //! text says which step failed and why.
  static runtime::Awaitable<std::expected<std::shared_ptr<GrpcStream>, std::string>> connect(
      const peer::ChannelEndpoint& endpoint, std::shared_ptr<TlsClientContext> tls);
  virtual ~GrpcStream() = default;

  //! Starts the call of `path` with `metadata` (checked by the caller: lower-case names, no CR,
  //! LF or NUL). Each message the server sends goes to `on_message`, then the status to
  //! `on_status`, once; both are called from the stream's tasks, never under its lock. Once.
  virtual void start(std::string path, std::vector<std::pair<std::string, std::string>> metadata,
                     OnMessage on_message, OnStatus on_status) = 0;

  //! Queues one message: its number (the first is 1), or 0 once the call takes no more.
  virtual std::uint64_t send(std::span<const std::uint8_t> message) = 0;
  //! How many of the messages are known to be written into the connection.
  virtual std::uint64_t written() const = 0;
  //! Waits until at most `unwritten` of the queued messages are not written yet (true), or the
  //! call has ended (false).
  virtual runtime::Awaitable<bool> wait_written(std::uint64_t unwritten) = 0;
  //! No more messages: the server is told once the queued ones are out.
  virtual void close_send() = 0;
  //! Ends the call (CANCELLED, unless a status came) and the connection. Idempotent; any thread.
  virtual void cancel() = 0;

 protected:
  GrpcStream() = default;
};

}  // namespace vornek::h2
