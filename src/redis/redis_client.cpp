/*
 * Turns argument lists into RESP bytes, writes them to one socket shared by many tasks and hands
 * the parsed replies back through oneshot channels. A call first obtains the current connection,
 * reconnecting if it has broken, then queues its bytes and one sender per command in a single
 * strand step and awaits the matching receivers. On the strand a write chain and a read loop run
 * side by side, joined by the queue of waiting senders. The retry state lives beside the
 * connection in the shared Impl under a plain mutex, while an awaitable mutex spans the
 * reconnection itself.
 */
#include "redis/redis_client.hpp"

#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/awaitable.hpp>
#include <asio/bind_executor.hpp>
#include <asio/connect.hpp>
#include <asio/generic/stream_protocol.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>

#include "common/os_error.hpp"
#include "runtime/mutex.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime_asio.hpp"
#include "runtime/time.hpp"

namespace vornek::redis {

namespace {

using namespace std::chrono_literals;
using Socket = asio::generic::stream_protocol::socket;
using Strand = asio::strand<asio::io_context::executor_type>;
using Reply = std::expected<RedisReply, std::string>;

// One budget for name resolution, the socket connect, AUTH and SELECT together, not for each of
// them.
constexpr auto kConnectLimit = 1s;
constexpr auto kReplyLimit = 500ms;
// The most bytes one reply may take, the server's own default limit of a bulk string: a peer
// that streams more is cut off instead of growing the reader's buffer without end.
constexpr std::size_t kLongestReply = 512u * 1024 * 1024;
// Successive failed reconnections wait 100, 200, 400, 800, 1600, 3200 and then 5000 ms, since the
// doubled 6400 is capped.
constexpr auto kFirstRetryDelay = 100ms;
constexpr auto kLongestRetryDelay = 5000ms;

// A system failure as "{text} (os error {n})"; other categories (the resolver's) by their text.
std::string io_error_text(const std::error_code& ec) {
  if (ec.category() == asio::system_category())
    return common::os_error_text(ec.value());
  return ec.message();
}

// Deep copy of hiredis's reply tree, recursing into arrays, so that the caller can free the
// original at once. Text is copied by length, which keeps zero bytes inside binary values. Types
// without a case of their own become Nil.
RedisReply owned_reply(const redisReply* r) {
  RedisReply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = RedisReply::Type::String;
      out.text.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = RedisReply::Type::Status;
      out.text.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = RedisReply::Type::Error;
      out.text.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = RedisReply::Type::Integer;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = RedisReply::Type::Array;
      out.elements.reserve(r->elements);
      for (std::size_t i = 0; i < r->elements; ++i)
        out.elements.push_back(owned_reply(r->element[i]));
      break;
    default:
      out.type = RedisReply::Type::Nil;
  }
  return out;
}

// The RESP form of one command: {"SELECT", "2"} becomes "*2\r\n$6\r\nSELECT\r\n$1\r\n2\r\n". The
// pointers in `parts` refer to the strings of `argv`, and the separate lengths let arguments hold
// zero bytes.
std::string format_command(const std::vector<std::string>& argv) {
  std::vector<const char*> parts;
  std::vector<std::size_t> lengths;
  for (const std::string& a : argv) {
    parts.push_back(a.data());
    lengths.push_back(a.size());
  }
  char* out = nullptr;
  const int n = redisFormatCommandArgv(&out, static_cast<int>(argv.size()), parts.data(),
                                       lengths.data());
  if (n < 0 || out == nullptr) throw std::bad_alloc();
  // The buffer belongs to hiredis and must go back through redisFreeCommand, hence the copy.
  std::string bytes(out, static_cast<std::size_t>(n));
  redisFreeCommand(out);
  return bytes;
}

// One open socket. Everything but send() and close() runs on its strand: writes go out in the
// order sent and each reply goes to the oldest waiting sender.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Socket socket, Strand strand)
      : strand_(std::move(strand)), socket_(std::move(socket)), reader_(redisReaderCreate()) {}
  ~Connection() { redisReaderFree(reader_); }

  // Kept apart from the constructor because shared_from_this() needs an owning shared_ptr to exist
  // already. From here on the pending read holds a reference, so dropping the outside pointers
  // does not end the connection; close() or a failure does.
  void start() {
    asio::post(strand_, [self = shared_from_this()] { self->read(); });
  }

  //! `bytes` holds one command per sender, in order.
  void send_all(std::string bytes, std::vector<runtime::OneshotSender<Reply>> replies) {
    asio::post(strand_, [self = shared_from_this(), bytes = std::move(bytes),
                         replies = std::move(replies)]() mutable {
      // Checked on the strand: after a failure no read is left to answer, so the senders must be
      // told here.
      if (self->broken_) {
        for (auto& reply : replies) reply.send(std::unexpected(self->failure_));
        return;
      }
      // The senders are queued before the write starts, so a fast reply cannot find the queue
      // empty. Queueing them in the same strand step as the bytes keeps their order equal to the
      // order on the wire.
      for (auto& reply : replies) self->waiting_.push_back(std::move(reply));
      self->writes_.push_back(std::move(bytes));
      // One async_write at a time, as overlapping ones could interleave their bytes. Adding to the
      // deque leaves the string being written in place.
      if (!self->writing_) self->write_next();
    });
  }

  void close() {
    // Being posted, this runs on the strand like the other steps; commands still waiting for a
    // reply then fail with this text.
    asio::post(strand_, [self = shared_from_this()] { self->fail("connection closed"); });
  }

  // Reads the atomic twin of broken_, which itself belongs to the strand. A false answer may be
  // outdated a moment later; send_all() checks again.
  bool broken() const noexcept { return broken_flag_.load(); }

 private:
  // Writes the front of writes_, which must not be empty, and calls itself until the queue has
  // drained.
  void write_next() {
    writing_ = true;
    asio::async_write(socket_, asio::buffer(writes_.front()),
                      asio::bind_executor(strand_, [self = shared_from_this()](
                                                       std::error_code ec, std::size_t) {
                        // Removed only now, because the write's buffer pointed into this string
                        // until it completed.
                        self->writes_.pop_front();
                        if (ec) return self->fail(io_error_text(ec));
                        if (self->writes_.empty()) {
                          self->writing_ = false;
                        } else {
                          self->write_next();
                        }
                      }));
  }

  // Takes whatever bytes have arrived, which may be part of a reply or several replies, and starts
  // the next read at the end. Each failure path returns before that, which ends the loop.
  void read() {
    socket_.async_read_some(
        asio::buffer(buffer_),
        asio::bind_executor(strand_, [self = shared_from_this()](std::error_code ec,
                                                                 std::size_t n) {
          if (ec) {
            return self->fail(ec == asio::error::eof ? "connection closed by the server"
                                                     : io_error_text(ec));
          }
          // The reader copies the bytes into its own storage, so buffer_ can be reused by the next
          // read.
          if (redisReaderFeed(self->reader_, self->buffer_.data(), n) != REDIS_OK)
            return self->fail("protocol error");
          self->reply_bytes_ += n;
          // Drains the whole replies received so far; a null reply means that the reader needs
          // more bytes.
          for (;;) {
            void* raw = nullptr;
            if (redisReaderGetReply(self->reader_, &raw) != REDIS_OK)
              return self->fail(std::string("protocol error: ") + self->reader_->errstr);
            if (raw == nullptr) break;
            RedisReply reply = owned_reply(static_cast<redisReply*>(raw));
            freeReplyObject(raw);
            // A reply nobody asked for makes the matching by position meaningless: going on would
            // hand later senders the wrong replies.
            if (self->waiting_.empty()) return self->fail("protocol error: unexpected reply");
            auto sender = std::move(self->waiting_.front());
            self->waiting_.pop_front();
            sender.send(std::move(reply));
            // What is left unparsed belongs to the next reply. If 100 bytes bring replies of 30
            // and 50, the count goes from 100 to 70 and then to 20.
            self->reply_bytes_ = self->reader_->len - self->reader_->pos;
          }
          // Tested after the draining, so a run of short replies does not add up to the limit. The
          // count is kept here because the reader may discard the parsed elements of an unfinished
          // array, and its buffer length would then be too small.
          if (self->reply_bytes_ > kLongestReply)
            return self->fail("protocol error: reply longer than 512 MiB");
          self->read();
        }));
  }

  // Ends the connection: every waiting sender gets `why`, and so does every later send.
  void fail(std::string why) {
    // The first cause stays: closing the socket below makes the pending read and write complete
    // with errors, which come back here.
    if (broken_) return;
    broken_ = true;
    // Set before the senders are told, so a task that retries on its failure no longer gets this
    // connection from healthy().
    broken_flag_ = true;
    failure_ = std::move(why);
    for (auto& sender : waiting_) sender.send(std::unexpected(failure_));
    waiting_.clear();
    std::error_code ignored;
    // Also cancels the pending operations, whose handlers hold the references that keep this
    // object alive.
    socket_.close(ignored);
  }

  Strand strand_;
  Socket socket_;
  redisReader* reader_;
  std::array<char, 16384> buffer_{};
  // One entry per command sent and not yet answered, oldest first.
  std::deque<runtime::OneshotSender<Reply>> waiting_;
  // The front is the one being written while writing_ is true.
  std::deque<std::string> writes_;
  bool writing_ = false;
  bool broken_ = false;
  std::atomic<bool> broken_flag_{false};
  std::string failure_;
  std::size_t reply_bytes_ = 0;  //!< read since the last whole reply
};

// Every reply, error replies included, or the first failure of the connection.
runtime::Awaitable<std::expected<std::vector<RedisReply>, std::string>> exchange_all(
    std::shared_ptr<Connection> connection, std::vector<std::vector<std::string>> commands) {
  // All commands are joined into one string and thus one write, so commands of other tasks cannot
  // fall between them. Senders and receivers are built in command order, which makes the result
  // line up with `commands`.
  std::string bytes;
  std::vector<runtime::OneshotSender<Reply>> senders;
  std::vector<runtime::OneshotReceiver<Reply>> receivers;
  for (const auto& argv : commands) {
    bytes += format_command(argv);
    auto [sender, receiver] = runtime::oneshot<Reply>();
    senders.push_back(std::move(sender));
    receivers.push_back(std::move(receiver));
  }
  connection->send_all(std::move(bytes), std::move(senders));
  std::vector<RedisReply> replies;
  replies.reserve(receivers.size());
  for (auto& receiver : receivers) {
    // The limit starts anew for each reply, so three commands may take up to about 1.5 s. After a
    // time-out the sender stays in the connection's queue, where the late reply still uses up its
    // own place and the following ones stay matched.
    auto got = co_await runtime::timeout(kReplyLimit, receiver.recv());
    if (!got) co_return std::unexpected(std::string("response timed out"));
    // The layers of `got` from the outside in: the time-out, a sender gone without an answer, the
    // connection's failure, the reply.
    if (!*got) co_return std::unexpected(std::string("connection closed"));
    if (!**got) co_return std::unexpected(std::move((**got).error()));
    replies.push_back(std::move(***got));
  }
  co_return replies;
}

// One command's reply; an error reply becomes the failure "{code}: {message}".
runtime::Awaitable<Reply> exchange(std::shared_ptr<Connection> connection,
                                   std::vector<std::string> argv) {
  std::vector<std::vector<std::string>> commands;
  commands.push_back(std::move(argv));
  auto replies = co_await exchange_all(std::move(connection), std::move(commands));
  if (!replies) co_return std::unexpected(std::move(replies.error()));
  // One command gives exactly one reply on success, so front() exists.
  RedisReply reply = std::move(replies->front());
  if (reply.type == RedisReply::Type::Error)
    co_return std::unexpected(redis_error_text(reply.text));
  co_return reply;
}

// Opens the socket: each resolved address in turn over TCP, or the Unix socket.
runtime::Awaitable<std::expected<Socket, std::string>> open_socket(RedisUrl url, Strand strand) {
  // redirect_error stores each operation's outcome here instead of throwing it.
  std::error_code ec;
  if (url.transport == RedisUrl::Transport::Unix) {
    Socket socket(strand);
    co_await socket.async_connect(asio::local::stream_protocol::endpoint(url.socket_path),
                                  asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(io_error_text(ec));
    co_return socket;
  }
  asio::ip::tcp::resolver resolver(strand);
  auto endpoints = co_await resolver.async_resolve(
      url.host, std::to_string(url.port), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(io_error_text(ec));
  // Stays only if the resolver succeeds with an empty list; otherwise the last address's failure
  // is reported.
  std::string last = "no address to connect to";
  for (const auto& entry : endpoints) {
    // A fresh socket per address, so that nothing of a failed attempt carries over.
    Socket socket(strand);
    co_await socket.async_connect(asio::generic::stream_protocol::endpoint(entry.endpoint()),
                                  asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      // Turns off Nagle's algorithm, which could hold back small commands. The result is ignored
      // since the connection works either way.
      const int one = 1;
      ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      co_return socket;
    }
    last = io_error_text(ec);
  }
  co_return std::unexpected(last);
}

// A connection on which AUTH and SELECT (when the URL asks for them) have succeeded.
runtime::Awaitable<std::expected<std::shared_ptr<Connection>, std::string>> open_connection_now(
    RedisUrl url) {
  auto runtime = runtime::Runtime::current();
  if (!runtime) co_return std::unexpected(std::string("no task runtime"));
  // The socket and the Connection share this strand, so their handlers never run at the same time.
  Strand strand = asio::make_strand(runtime::io_context(*runtime));
  auto socket = co_await open_socket(url, strand);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  auto connection = std::make_shared<Connection>(std::move(*socket), strand);
  // Must come before AUTH and SELECT, whose replies arrive through the read loop.
  connection->start();
  // Without a password no AUTH is sent, even if there is a username. With both it has the form
  // AUTH user password. It precedes SELECT because a server that demands a login refuses other
  // commands until then.
  if (!url.password.empty()) {
    std::vector<std::string> auth{"AUTH"};
    if (!url.username.empty()) auth.push_back(url.username);
    auth.push_back(url.password);
    auto r = co_await exchange(connection, std::move(auth));
    if (!r) {
      // Needed to free the socket: the pending read would otherwise keep the connection alive.
      connection->close();
      co_return std::unexpected(std::move(r.error()));
    }
  }
  // A new connection starts on database 0, so that one needs no SELECT.
  if (url.database != 0) {
    std::vector<std::string> select{"SELECT", std::to_string(url.database)};
    auto r = co_await exchange(connection, std::move(select));
    if (!r) {
      connection->close();
      co_return std::unexpected(std::move(r.error()));
    }
  }
  co_return connection;
}

runtime::Awaitable<std::expected<std::shared_ptr<Connection>, std::string>> open_connection(
    RedisUrl url) {
  auto made = co_await runtime::abandon_after(kConnectLimit, open_connection_now(std::move(url)));
  if (!made) co_return std::unexpected(std::string("connection timed out"));
  co_return std::move(*made);
}

}  // namespace

// State that reconnecting tasks share with the client. The std::mutex is held only for short steps
// without an await; `connecting` is the one held across them. The URL is set before sharing and
// only read afterwards.
struct RedisClient::Impl {
  RedisUrl url;
  std::mutex mutex;
  std::shared_ptr<Connection> connection;  //!< guarded by mutex
  std::string last_failure;                //!< of the last connection attempt
  // The default lies in the past, so the first reconnection after a break does not wait.
  std::chrono::steady_clock::time_point next_attempt{};
  std::chrono::milliseconds delay = kFirstRetryDelay;
  runtime::Mutex connecting;  //!< one reconnection attempt at a time

  std::shared_ptr<Connection> healthy() {
    std::lock_guard lock(mutex);
    return connection && !connection->broken() ? connection : nullptr;
  }
};

namespace {

// The live connection, or a new one when it broke and the retry delay has passed.
runtime::Awaitable<std::expected<std::shared_ptr<Connection>, std::string>> current_connection(
    std::shared_ptr<RedisClient::Impl> impl) {
  if (auto c = impl->healthy()) co_return c;
  auto guard = co_await impl->connecting.lock();
  // Another task may have reconnected while this one waited for the lock.
  if (auto c = impl->healthy()) co_return c;
  {
    std::lock_guard lock(impl->mutex);
    // Inside the delay the call fails at once with the remembered cause and leaves the network
    // alone, as do tasks that queued behind a failed attempt.
    if (std::chrono::steady_clock::now() < impl->next_attempt)
      co_return std::unexpected(impl->last_failure);
  }
  auto made = co_await open_connection(impl->url);
  std::lock_guard lock(impl->mutex);
  if (!made) {
    impl->last_failure = made.error();
    // The present delay is used before it is doubled: the first failure sets a wait of 100 ms and
    // leaves 200 ms for the next.
    impl->next_attempt = std::chrono::steady_clock::now() + impl->delay;
    impl->delay = std::min<std::chrono::milliseconds>(impl->delay * 2, kLongestRetryDelay);
    co_return std::unexpected(std::move(made.error()));
  }
  impl->connection = *made;
  impl->delay = kFirstRetryDelay;
  co_return std::move(*made);
}

}  // namespace

// Only the first space counts: "ERR unknown command" becomes "ERR: unknown command", and a text
// without a space stays as it is.
std::string redis_error_text(const std::string& reply_text) {
  const std::size_t space = reply_text.find(' ');
  if (space == std::string::npos) return reply_text;
  return reply_text.substr(0, space) + ": " + reply_text.substr(space + 1);
}

RedisClient::RedisClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

RedisClient::~RedisClient() {
  // Dropping the pointer would not be enough, as the read loop owns a reference to its own
  // connection.
  std::lock_guard lock(impl_->mutex);
  if (impl_->connection) impl_->connection->close();
}

runtime::Awaitable<std::expected<std::shared_ptr<RedisClient>, std::string>> RedisClient::connect(
    RedisUrl url) {
  // Passes a copy, because the URL is kept for later reconnections.
  auto made = co_await open_connection(url);
  if (!made) co_return std::unexpected(std::move(made.error()));
  auto impl = std::make_shared<Impl>();
  impl->url = std::move(url);
  impl->connection = std::move(*made);
  // make_shared cannot reach the private constructor.
  co_return std::shared_ptr<RedisClient>(new RedisClient(std::move(impl)));
}

runtime::Awaitable<std::expected<RedisReply, std::string>> RedisClient::command(
    std::vector<std::string> argv) {
  // Reconnecting happens only here, before the send. A command that fails afterwards is not sent
  // again, since the server may already have run it.
  auto connection = co_await current_connection(impl_);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  auto reply = co_await exchange(std::move(*connection), std::move(argv));
  co_return reply;
}

runtime::Awaitable<std::expected<std::vector<RedisReply>, std::string>> RedisClient::pipeline(
    std::vector<std::vector<std::string>> commands) {
  auto connection = co_await current_connection(impl_);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  auto replies = co_await exchange_all(std::move(*connection), std::move(commands));
  co_return replies;
}

}  // namespace vornek::redis
