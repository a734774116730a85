// h2::GrpcStream against a server whose frames a thread of the test writes by hand on a unix
// socket: what the stream counts as written when the call ends while the socket is full, how
// the request's end goes out, and a server that floods the connection with frames that ask for
// nothing.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/awaitable.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "h2/grpc_stream.hpp"
#include "peer/grpc_channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

#include "../runtime/async_support.hpp"
#include "../send_all.hpp"
#include "../temp_dir.hpp"
#include "h2_frames.hpp"
#include "server_socket.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace h2_grpc_stream_test {
namespace {

using namespace std::chrono_literals;
using namespace vornek;
using Bytes = std::vector<std::uint8_t>;
using vornek::testing::append_raw_frame;
using vornek::testing::big_endian32;

// As long as eventually() waits: what the server threads wait on fails then instead of hanging
// the test, and a thread always ends, however the test does.
constexpr auto kPatience = 10s;

// SETTINGS with a huge INITIAL_WINDOW_SIZE and a connection WINDOW_UPDATE: nothing the client
// sends waits on flow control.
Bytes server_preface() {
  Bytes out;
  Bytes settings{0x00, 0x04};
  Bytes window = big_endian32(0x7fffffff);
  settings.insert(settings.end(), window.begin(), window.end());
  append_raw_frame(out, 0x4, 0, 0, settings);
  append_raw_frame(out, 0x8, 0, 0, big_endian32(0x7fffffff - 65535));
  return out;
}

struct UnixListener {
  std::string path;
  int fd;
  explicit UnixListener(std::string p)
      : path(std::move(p)), fd(vornek::testing::listen_unix_at(path)) {}
  ~UnixListener() {
    ::close(fd);
    ::unlink(path.c_str());
  }
  peer::ChannelEndpoint endpoint() const { return {"unix:" + path, "", false}; }

  //! The next connection, or -1 when none came within the patience; a read or write on it that
  //! makes no progress for as long gives up.
  int accept_patiently() const { return vornek::testing::accept_within(fd, kPatience); }
};

// What `fd` receives until `enough` holds for it, it ended, or the patience ran out; `quiet_ms`
// with nothing new also ends it (0: only the others do).
Bytes read_until(int fd, const std::function<bool(const Bytes&)>& enough, int quiet_ms) {
  Bytes received;
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  pollfd waiting{fd, POLLIN, 0};
  while (!enough(received) && std::chrono::steady_clock::now() < give_up) {
    const int ready = ::poll(&waiting, 1, quiet_ms > 0 ? quiet_ms : 100);
    if (ready == 0 && quiet_ms > 0) break;
    if (ready != 1) continue;
    std::uint8_t chunk[65536];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN)) break;
    if (n > 0) received.insert(received.end(), chunk, chunk + n);
  }
  return received;
}

// What `fd` receives until nothing more came for a while (its peer stopped sending) or it ended.
Bytes read_until_quiet(int fd) {
  return read_until(
      fd, [](const Bytes&) { return false; }, 200);
}

struct Client {
  std::shared_ptr<h2::GrpcStream> stream;
  std::atomic<int> messages{0};
  std::atomic<bool> ended{false};
  std::atomic<int> code{-1};
};

runtime::Awaitable<bool> open_client(peer::ChannelEndpoint endpoint, std::shared_ptr<Client> c) {
  auto connecting = h2::GrpcStream::connect(endpoint, nullptr);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return false;
  c->stream = std::move(*connected);
  c->stream->start(
      "/x.Y/Z", {}, [c](Bytes) { ++c->messages; },
      [c](h2::CallStatus status) {
        c->code = status.code;
        c->ended = true;
      });
  co_return true;
}

// Opens `client`'s call to `listener`, whose end answers with the server's preface and then reads
// nothing; the server's end of the connection, or -1 (the test failed) when the call did not open.
int open_call_to_quiet_server(runtime::Runtime& rt, const UnixListener& listener,
                              const std::shared_ptr<Client>& client) {
  std::atomic<int> server_fd{-1};
  std::jthread accepter([&] {
    const int fd = listener.accept_patiently();
    if (fd >= 0) vornek::testing::send_all(fd, server_preface());
    server_fd = fd;
  });
  const bool opened = runtime::testing::value_of(rt, open_client(listener.endpoint(), client));
  EXPECT_TRUE(opened);
  accepter.join();
  if (opened) return server_fd;
  if (server_fd >= 0) ::close(server_fd);
  return -1;
}

runtime::Awaitable<bool> wait_all_written(std::shared_ptr<h2::GrpcStream> stream) {
  auto waiting = stream->wait_written(0);
  co_return co_await std::move(waiting);
}

TEST(GrpcStream, WhenTheCallEndsWhatReachedTheServerCountsAsWrittenAndWaitsForRoomEnd) {
  auto rt = runtime::testing::make_runtime(2);
  const vornek::testing::TempDir dir("vornek-h2-written");
  UnixListener listener(dir.file("server.sock").string());
  auto client = std::make_shared<Client>();
  const int server_fd = open_call_to_quiet_server(*rt, listener, client);
  ASSERT_GE(server_fd, 0);

  // 4000 messages of 1000 bytes, each starting with its number: far more than the socket holds.
  constexpr int kMessages = 4000;
  for (int i = 0; i < kMessages; ++i) {
    Bytes message(1000, static_cast<std::uint8_t>('a' + i % 26));
    std::snprintf(reinterpret_cast<char*>(message.data()), 16, "#msg%08d#", i);
    ASSERT_EQ(client->stream->send(message), static_cast<std::uint64_t>(i + 1));
  }
  std::this_thread::sleep_for(500ms);  // the flusher fills the socket and waits for room
  auto waiter = runtime::spawn(*rt, wait_all_written(client->stream));
  std::this_thread::sleep_for(200ms);  // the waiter is parked before the call ends
  ASSERT_FALSE(waiter.is_finished());

  // The server resets the call while the client's socket is full.
  Bytes reset;
  append_raw_frame(reset, 0x3, 0, 1, big_endian32(0x8));
  ASSERT_TRUE(vornek::testing::send_all(server_fd, reset));
  ASSERT_TRUE(runtime::testing::eventually([&] { return client->ended.load(); }));
  const std::uint64_t written = client->stream->written();
  // The call has ended: the wait for the queued messages must end (false) without a cancel(),
  // and before the server reads anything more.
  const bool waiter_ended = runtime::testing::eventually([&] { return waiter.is_finished(); });
  EXPECT_TRUE(waiter_ended) << "wait_written() still pending after the call ended";

  // What reached the server: the messages found whole in what it reads now.
  const Bytes received = read_until_quiet(server_fd);
  const std::string text(received.begin(), received.end());
  int highest_whole = -1;
  for (int i = 0; i < kMessages; ++i) {
    char tag[16];
    std::snprintf(tag, sizeof tag, "#msg%08d#", i);
    const auto at = text.find(tag);
    if (at == std::string::npos) break;
    // Whole: its 1000 bytes are all there (a frame header may split it; then it is not "whole"
    // here, and only a lower bound is taken).
    if (at + 1000 <= text.size()) highest_whole = i;
  }
  // Never more than reached it. The stream counts a write of a whole chunk of the session's
  // output, a DATA frame of at most 16 KiB here (16 of these messages): those in a chunk the socket
  // took only in part reached the server uncounted.
  constexpr int kMessagesPerChunk = 17;
  EXPECT_LE(written, static_cast<std::uint64_t>(highest_whole + 1))
      << "messages counted as written that never reached the server";
  EXPECT_GE(written + kMessagesPerChunk, static_cast<std::uint64_t>(std::max(highest_whole, 0)))
      << "messages the server received are counted as never written";

  client->stream->cancel();
  EXPECT_TRUE(runtime::testing::eventually([&] { return waiter.is_finished(); }));
  ::close(server_fd);
}

// The DATA frames of stream 1 in what a client sent after its preface: their payloads joined,
// and how many carried END_STREAM and whether the last one did.
struct RequestBody {
  Bytes bytes;
  int ends = 0;
  bool last_ends = false;
};
RequestBody request_body_in(const Bytes& received) {
  constexpr std::size_t kClientPreface = 24;
  RequestBody body;
  std::size_t at = kClientPreface;
  while (at + 9 <= received.size()) {
    const std::size_t length =
        (std::size_t{received[at]} << 16) | (std::size_t{received[at + 1]} << 8) | received[at + 2];
    const std::uint8_t type = received[at + 3];
    const std::uint8_t flags = received[at + 4];
    const std::uint32_t stream = (std::uint32_t{received[at + 5]} << 24) |
                                 (std::uint32_t{received[at + 6]} << 16) |
                                 (std::uint32_t{received[at + 7]} << 8) | received[at + 8];
    if (at + 9 + length > received.size()) break;
    if (type == 0x0 && stream == 1) {
      body.bytes.insert(body.bytes.end(), received.begin() + at + 9,
                        received.begin() + at + 9 + length);
      body.last_ends = (flags & 0x1) != 0;
      if (body.last_ends) ++body.ends;
    }
    at += 9 + length;
  }
  return body;
}

TEST(GrpcStream, CloseSendEndsTheRequestOnceAfterTheQueuedMessagesAndRefusesMore) {
  auto rt = runtime::testing::make_runtime(2);
  const vornek::testing::TempDir dir("vornek-h2-close");
  UnixListener listener(dir.file("server.sock").string());
  auto client = std::make_shared<Client>();
  const int server_fd = open_call_to_quiet_server(*rt, listener, client);
  ASSERT_GE(server_fd, 0);

  const Bytes first{'o', 'n', 'e'};
  EXPECT_EQ(client->stream->send(first), 1u);
  client->stream->close_send();
  EXPECT_EQ(client->stream->send(Bytes{'t', 'w', 'o'}), 0u) << "a message after close_send()";
  client->stream->close_send();
  EXPECT_TRUE(runtime::testing::value_of(*rt, wait_all_written(client->stream)));
  EXPECT_EQ(client->stream->written(), 1u);

  // The request's end may go out in a later turn of the flusher than the message: read until
  // it came.
  const RequestBody body = request_body_in(read_until(
      server_fd, [](const Bytes& received) { return request_body_in(received).last_ends; }, 0));
  EXPECT_EQ(body.bytes, (Bytes{0, 0, 0, 0, 3, 'o', 'n', 'e'}));
  EXPECT_EQ(body.ends, 1);
  EXPECT_TRUE(body.last_ends);
  EXPECT_FALSE(client->ended.load());

  client->stream->cancel();
  ::close(server_fd);
}

runtime::Awaitable<void> tick(std::shared_ptr<std::atomic<int>> ticks,
                              std::shared_ptr<std::atomic<bool>> stop) {
  while (!*stop) {
    auto pausing = runtime::sleep(10ms);
    co_await std::move(pausing);
    ++*ticks;
  }
}

TEST(GrpcStream, AServerThatNeverStopsSendingLeavesTheReadersThreadToItsOtherTasks) {
  // One worker: the stream's tasks and the ticker share a thread, as on the JavaScript thread.
  auto rt = runtime::testing::make_runtime(1);
  const vornek::testing::TempDir dir("vornek-h2-flood");
  UnixListener listener(dir.file("server.sock").string());
  std::atomic<std::uint64_t> flooded{0};
  // Stopped and joined however the test ends.
  std::jthread server([&](std::stop_token stop_flood) {
    const int fd = listener.accept_patiently();
    if (fd < 0) return;
    vornek::testing::send_all(fd, server_preface());
    // Frames of an unknown type (0xfa), empty, on the connection: HTTP/2 says to ignore them,
    // and they are not flow-controlled.
    Bytes junk;
    while (junk.size() < (64 << 10)) append_raw_frame(junk, 0xfa, 0, 0, {});
    while (!stop_flood.stop_requested()) {
      if (!vornek::testing::send_all(fd, junk)) break;
      flooded += junk.size();
    }
    ::shutdown(fd, SHUT_WR);
    // Drain what the client sends until it closes.
    std::uint8_t sink[4096];
    while (::recv(fd, sink, sizeof sink, 0) > 0) {
    }
    ::close(fd);
  });
  auto client = std::make_shared<Client>();
  ASSERT_TRUE(runtime::testing::value_of(*rt, open_client(listener.endpoint(), client)));

  ASSERT_TRUE(runtime::testing::eventually([&] { return flooded > 0; }));

  auto ticks = std::make_shared<std::atomic<int>>(0);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto ticker = runtime::spawn(*rt, tick(ticks, stop));
  (void)runtime::testing::eventually([&] { return ticks->load() > 20; });
  const int during = ticks->load();
  server.request_stop();
  EXPECT_GT(during, 20) << "the reader kept its thread for the whole flood";

  ASSERT_TRUE(runtime::testing::eventually([&] { return client->ended.load(); }));
  *stop = true;
  (void)runtime::testing::finish(ticker);
  client->stream->cancel();
  server.join();
}

}  // namespace
}  // namespace h2_grpc_stream_test
