#include "h2/grpc_stream.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <mutex>
#include <optional>
#include <type_traits>

#include "h2/byte_stream.hpp"
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

// g++ 12 inlines Asio's coroutine-frame allocator into these coroutines and then takes the
// frame's class-specific operator delete for a mismatch with the ::operator new inside it; they
// do pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::h2 {

using runtime::Awaitable;

namespace {

// A ping every interval, each answered within the next.
constexpr std::chrono::seconds kPingEvery = peer::kKeepalivePingEvery;
// gRPC's clients send no more pings than this until they send data again: a server counts pings
// that come while it has nothing to say as abuse, and ends the connection after a few.
constexpr unsigned kPingsWithoutData = 2;
// What one read takes from the socket at most: more than a TLS record holds, so that OpenSSL
// keeps no decrypted bytes back when the reader waits for the socket.
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kReadsBeforeYielding = 256 * 1024;

struct Kick {};

// What the session reported under the lock, to be passed on outside it.
struct Arrivals {
  std::vector<std::vector<std::uint8_t>> messages;
  std::optional<CallStatus> status;
  bool empty() const { return messages.empty() && !status; }
};

class Stream final : public GrpcStream,
                     private CallEvents,
                     public std::enable_shared_from_this<Stream> {
 public:
  Stream(std::unique_ptr<ByteStream> io, peer::ChannelEndpoint endpoint)
      : io_(std::move(io)), endpoint_(std::move(endpoint)) {}

  void start(std::string path, std::vector<std::pair<std::string, std::string>> metadata,
             OnMessage on_message, OnStatus on_status) override;
  std::uint64_t send(std::span<const std::uint8_t> message) override;
  std::uint64_t written() const override {
    std::lock_guard lock(mutex_);
    return written_;
  }
  Awaitable<bool> wait_written(std::uint64_t unwritten) override;
  void close_send() override;
  void cancel() override;

 private:
  struct RoomWait {
    std::uint64_t written_at_least;
    runtime::OneshotSender<bool> wake;
  };
  // What a section under the lock settled, to be handed on once it is released: the waits
  // it answered, the keep-alive it stops.
  struct Settled {
    std::vector<std::pair<runtime::OneshotSender<bool>, bool>> waits;
    bool stop_keepalive = false;
  };

  // CallEvents: called by the session, always under the lock.
  void on_message(std::vector<std::uint8_t> message) override {
    arrivals_.messages.push_back(std::move(message));
  }
  // Every end of the call passes here, so the waits for room end here: nothing more will be
  // written.
  void on_status(CallStatus status) override {
    arrivals_.status = std::move(status);
    ended_ = true;
    end_waits();
  }
  void on_ping_ack() override { ping_answered_ = true; }

  // Runs `settle` under the lock, then, with the lock released, hands on what it settled and
  // what arrived: a wake, a completion or a callback never runs under the lock.
  template <typename Settle>
  std::invoke_result_t<Settle&> locked(Settle settle);
  void unlock_and_hand_on(std::unique_lock<std::mutex>& lock);

  static Awaitable<void> read_loop(std::shared_ptr<Stream> self);
  static Awaitable<void> flush_loop(std::shared_ptr<Stream> self,
                                    runtime::UnboundedReceiver<Kick> kicks);
  static Awaitable<void> keepalive_loop(std::weak_ptr<Stream> self);

  // One read into `buffer` handed to the session; `answer` when the session has to write.
  IoResult read_once(std::vector<std::uint8_t>& buffer, bool& answer);
  // One turn of the flusher, into `result`: true once the connection is closed.
  bool flush_once(IoResult& result);
  void end_waits();
  // Writes what the session has until it has nothing or the socket is full.
  IoResult write_pending();
  void count_written();
  void shut_down();
  void stop_keepalive();
  void kick();
  // Passes on what arrived, in order, from one caller at a time.
  void deliver();

  mutable std::mutex mutex_;
  std::unique_ptr<ByteStream> io_;
  peer::ChannelEndpoint endpoint_;
  std::unique_ptr<GrpcCallSession> session_;
  OnMessage on_message_;
  OnStatus on_status_;
  Arrivals arrivals_;
  bool delivering_ = false;
  bool ended_ = false;  // the status is known
  bool shut_ = false;   // the connection is closed
  // Messages queued, and known to be in the connection.
  std::uint64_t sent_ = 0;
  std::uint64_t written_ = 0;
  std::vector<RoomWait> room_waits_;
  // Filled inside locked() only (the session reports from the calls made there), and emptied
  // when it releases the lock.
  Settled settled_;
  std::optional<runtime::UnboundedSender<Kick>> kicks_;
  bool kicked_ = false;
  unsigned pings_unanswered_by_data_ = 0;
  bool ping_answered_ = true;
  runtime::AbortHandle keepalive_;
};

std::string authority_of(const peer::ChannelEndpoint& endpoint) {
  constexpr std::string_view kDns = "dns:///";
  std::string_view target = endpoint.target;
  if (target.starts_with(kDns)) return std::string(target.substr(kDns.size()));
  return "localhost";  // a unix socket's, as gRPC sends it
}

template <typename Settle>
std::invoke_result_t<Settle&> Stream::locked(Settle settle) {
  std::unique_lock lock(mutex_);
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<Settle&>>) {
      settle();
      unlock_and_hand_on(lock);
    } else {
      auto result = settle();
      unlock_and_hand_on(lock);
      return result;
    }
  } catch (...) {
    // A section that failed part-way (out of memory in the session) hands nothing on: the
    // waits it answered are dropped, outside the lock, and so end unanswered at once.
    if (lock.owns_lock()) {
      Settled dropped = std::exchange(settled_, {});
      lock.unlock();
    }
    throw;
  }
}

void Stream::unlock_and_hand_on(std::unique_lock<std::mutex>& lock) {
  Settled settled = std::exchange(settled_, {});
  lock.unlock();
  for (auto& [wake, room] : settled.waits) (void)wake.send(room);
  if (settled.stop_keepalive) stop_keepalive();
  deliver();
}

void Stream::start(std::string path, std::vector<std::pair<std::string, std::string>> metadata,
                   OnMessage on_message, OnStatus on_status) {
  CallRequest request{endpoint_.tls ? "https" : "http", authority_of(endpoint_), std::move(path),
                      std::move(metadata)};
  auto [kick_tx, kick_rx] = runtime::unbounded_channel<Kick>();
  {
    std::lock_guard lock(mutex_);
    on_message_ = std::move(on_message);
    on_status_ = std::move(on_status);
    kicks_ = kick_tx;
    session_ = GrpcCallSession::start(request, CallLimits{}, *this);
  }
  auto runtime = runtime::Runtime::current();
  runtime::spawn(*runtime, read_loop(shared_from_this()));
  runtime::spawn(*runtime, flush_loop(shared_from_this(), std::move(kick_rx)));
  auto keepalive = runtime::spawn(*runtime, keepalive_loop(weak_from_this()));
  {
    std::lock_guard lock(mutex_);
    keepalive_ = keepalive.abort_handle();
  }
  kick();  // the preface, the settings and the call's headers
}

std::uint64_t Stream::send(std::span<const std::uint8_t> message) {
  std::uint64_t number = 0;
  {
    std::lock_guard lock(mutex_);
    if (ended_ || !session_->send_message(message)) return 0;
    number = ++sent_;
    pings_unanswered_by_data_ = 0;
  }
  kick();
  return number;
}

Awaitable<bool> Stream::wait_written(std::uint64_t unwritten) {
  std::optional<runtime::OneshotReceiver<bool>> waiting;
  {
    std::lock_guard lock(mutex_);
    if (sent_ - written_ <= unwritten) co_return true;
    if (shut_ || ended_) co_return false;
    auto [sender, receiver] = runtime::oneshot<bool>();
    room_waits_.push_back(RoomWait{sent_ - unwritten, std::move(sender)});
    waiting.emplace(std::move(receiver));
  }
  auto answer = waiting->recv();
  std::optional<bool> room = co_await std::move(answer);
  co_return room.value_or(false);
}

void Stream::close_send() {
  {
    std::lock_guard lock(mutex_);
    if (!session_ || session_->sending_closed()) return;
    session_->close_send();
  }
  kick();
}

void Stream::cancel() {
  locked([this] {
    if (session_ && !ended_) session_->cancel();
    // The reset goes out if the socket takes it now; the connection closes either way.
    if (session_ && !shut_) (void)write_pending();
    shut_down();
  });
}

void Stream::kick() {
  std::optional<runtime::UnboundedSender<Kick>> kicks;
  {
    std::lock_guard lock(mutex_);
    if (kicked_ || shut_ || !kicks_) return;
    kicked_ = true;
    kicks = kicks_;
  }
  (void)kicks->send(Kick{});
}

IoResult Stream::read_once(std::vector<std::uint8_t>& buffer, bool& answer) {
  if (shut_) return IoResult::closed();
  IoResult result = io_->read(buffer);
  switch (result.kind) {
    case IoResult::Kind::Done:
      session_->receive(std::span<const std::uint8_t>(buffer.data(), result.bytes));
      // What was read may call for an answer (settings, pings, window updates).
      answer = !session_->output().empty();
      break;
    case IoResult::Kind::Closed:
      session_->fail("connection closed by the server");
      break;
    case IoResult::Kind::Failed:
      session_->fail(result.error);
      break;
    default:
      break;
  }
  return result;
}

Awaitable<void> Stream::read_loop(std::shared_ptr<Stream> self) {
  std::vector<std::uint8_t> buffer(kReadChunk);
  std::size_t taken = 0;  // since the last wait: a server that never stops sending
                          // must not keep the thread from its other tasks
  for (;;) {
    bool answer = false;
    const IoResult result = self->locked([&] { return self->read_once(buffer, answer); });
    if (answer) self->kick();
    if (result.kind == IoResult::Kind::Done) {
      taken += result.bytes;
      if (taken < kReadsBeforeYielding) continue;
    }
    bool ready = false;
    if (result.kind == IoResult::Kind::Done || result.kind == IoResult::Kind::WantRead) {
      // Readiness is level-triggered: with bytes left, the wait ends at the loop's next turn.
      taken = 0;
      auto waiting = self->io_->readable();
      ready = co_await std::move(waiting);
    } else if (result.kind == IoResult::Kind::WantWrite) {
      // TLS has to write before it reads on.
      auto waiting = self->io_->writable();
      ready = co_await std::move(waiting);
    }
    if (!ready) break;
  }
  self->locked([&] { self->shut_down(); });
}

void Stream::end_waits() {
  for (RoomWait& wait : room_waits_) settled_.waits.emplace_back(std::move(wait.wake), false);
  room_waits_.clear();
}

// The messages that the session has handed out, now that all of its output is written. Once
// the call has ended the session drops what it held: those messages count as never written.
void Stream::count_written() {
  if (ended_) return;
  written_ = session_->messages_out();
  std::erase_if(room_waits_, [&](RoomWait& wait) {
    if (written_ < wait.written_at_least) return false;
    settled_.waits.emplace_back(std::move(wait.wake), true);
    return true;
  });
}

IoResult Stream::write_pending() {
  for (;;) {
    std::span<const std::uint8_t> output = session_->output();
    if (output.empty()) return IoResult::done(0);
    IoResult result = io_->write(output);
    if (result.kind != IoResult::Kind::Done) return result;
    session_->consumed(result.bytes);
    // All that the session handed out is written now: count it before output() takes more.
    if (result.bytes == output.size()) count_written();
  }
}

// Over once the connection is: it was closed, a write failed, or the call is over and its last
// bytes are out.
bool Stream::flush_once(IoResult& result) {
  kicked_ = false;
  if (shut_) return true;
  result = write_pending();
  bool over = false;
  if (result.kind == IoResult::Kind::Closed || result.kind == IoResult::Kind::Failed) {
    session_->fail(result.kind == IoResult::Kind::Failed ? result.error : "connection closed");
    over = true;
  } else if (result.kind == IoResult::Kind::Done && session_->finished()) {
    over = true;
  }
  if (over) shut_down();
  return over;
}

Awaitable<void> Stream::flush_loop(std::shared_ptr<Stream> self,
                                   runtime::UnboundedReceiver<Kick> kicks) {
  for (;;) {
    auto kicked = kicks.recv();
    if (!co_await std::move(kicked)) break;
    bool over = false;
    for (;;) {
      IoResult result;
      over = self->locked([&] { return self->flush_once(result); });
      if (over || result.kind == IoResult::Kind::Done) break;
      if (result.kind == IoResult::Kind::WantWrite) {
        auto waiting = self->io_->writable();
        if (!co_await std::move(waiting)) {
          over = true;
          break;
        }
      } else {
        // TLS wants to read first: the reader's next read does, and kicks the flusher after.
        break;
      }
    }
    if (over) break;
  }
}

// Each turn answers for the ping of the last: one that went unanswered for a whole interval ends
// the call, else a new one goes, unless the call has not sent data since the last two.
Awaitable<void> Stream::keepalive_loop(std::weak_ptr<Stream> weak) {
  for (;;) {
    auto pausing = runtime::sleep(kPingEvery);
    co_await std::move(pausing);
    auto self = weak.lock();
    if (!self) co_return;
    enum class Turn { Over, Pinged, Quiet };
    const Turn turn = self->locked([&] {
      if (self->shut_) return Turn::Over;
      if (!self->ping_answered_) {
        self->session_->fail("keepalive watchdog timeout");
        self->shut_down();
        return Turn::Over;
      }
      if (self->pings_unanswered_by_data_ < kPingsWithoutData) {
        ++self->pings_unanswered_by_data_;
        self->ping_answered_ = false;
        self->session_->ping();
        return Turn::Pinged;
      }
      return Turn::Quiet;
    });
    if (turn == Turn::Over) co_return;
    if (turn == Turn::Pinged) self->kick();
  }
}

// Closes the connection once: its waits end, and the call with it (which ends the waits for
// room).
void Stream::shut_down() {
  if (shut_) return;
  shut_ = true;
  if (session_ && !ended_) session_->fail("connection closed");
  io_->close();
  if (kicks_) kicks_->close();
  settled_.stop_keepalive = true;
}

void Stream::stop_keepalive() {
  runtime::AbortHandle keepalive;
  {
    std::lock_guard lock(mutex_);
    keepalive = std::move(keepalive_);
  }
  if (keepalive) keepalive.abort();
}

void Stream::deliver() {
  for (;;) {
    Arrivals taken;
    {
      std::lock_guard lock(mutex_);
      if (delivering_ || arrivals_.empty()) return;
      delivering_ = true;
      std::swap(taken, arrivals_);
    }
    for (auto& message : taken.messages) on_message_(std::move(message));
    if (taken.status) {
      on_status_(std::move(*taken.status));
      // Nothing comes after the status: what the callbacks hold (often the stream's owner)
      // goes now, not with the stream.
      on_message_ = nullptr;
      on_status_ = nullptr;
    }
    std::lock_guard lock(mutex_);
    delivering_ = false;
  }
}

}  // namespace

Awaitable<std::expected<std::shared_ptr<GrpcStream>, std::string>> GrpcStream::connect(
    const peer::ChannelEndpoint& endpoint, std::shared_ptr<TlsClientContext> tls) {
  auto connecting = ByteStream::connect(endpoint, tls);
  auto io = co_await std::move(connecting);
  if (!io) co_return std::unexpected(std::move(io.error()));
  co_return std::make_shared<Stream>(std::move(*io), endpoint);
}

}  // namespace vornek::h2
