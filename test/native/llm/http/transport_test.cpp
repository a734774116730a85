/*
 * Exercises DefaultHttpClient against a local TCP listener that speaks no HTTP by itself, so a
 * test decides whether a connection gets a response, silence or no answer to its connect. Requests
 * run as tasks on a runtime through two coroutines, one for whole responses and one for streamed
 * bodies. Meanwhile the test thread may accept the connection, send bytes, abort the task or shut
 * the runtime down, and it collects the outcome with finish. Results come in two layers: how the
 * task ended outside, how the request ended inside.
 */
#include "llm/http/default_http_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/awaitable.hpp>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "../../runtime/async_support.hpp"
#include "../../send_all.hpp"
#include "llm/llm_error.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace transport_test {

using namespace std::chrono_literals;
using vornek::llm::DefaultHttpClient;
using vornek::llm::HttpClientConfig;
using vornek::llm::HttpRequest;
using vornek::llm::HttpResponse;
using vornek::llm::LlmError;
using vornek::runtime::Awaitable;
using vornek::runtime::testing::finish;
using vornek::runtime::testing::make_runtime;
using vornek::testing::send_all;
using Clock = std::chrono::steady_clock;

// A TCP listener on 127.0.0.1 that answers nothing: the tests decide what its connections see.
class Listener {
 public:
  explicit Listener(int backlog = 16) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, so the kernel picks a free one; getsockname then
    // reads it back for url(). Tests can therefore run side by side without agreeing on a port.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, backlog), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~Listener() {
    for (int fd : accepted_) ::close(fd);
    for (int fd : fillers_) ::close(fd);
    ::close(fd_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  //! The next connection, or -1 when none came within `limit`.
  int accept_within(std::chrono::milliseconds limit) {
    pollfd waiting{fd_, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(limit.count())) != 1) return -1;
    int fd = ::accept(fd_, nullptr, nullptr);
    // The listener owns what it accepts: callers get the bare descriptor to use, and the
    // destructor closes it.
    if (fd >= 0) accepted_.push_back(fd);
    return fd;
  }

  //! Connects until the kernel's accept queue is full: a further connect then gets no answer to
  //! its SYN and hangs. False when the queue did not fill.
  bool fill_backlog() {
    // Gives up after 8 connects, so a system with a longer queue yields false and not an endless
    // loop. The sockets are non-blocking, which leaves the waiting to the poll below.
    for (int i = 0; i < 8; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      // Kept open until the destructor: closing a filler here could free the place it takes in the
      // queue.
      fillers_.push_back(fd);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(port_);
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      pollfd connecting{fd, POLLOUT, 0};
      if (::poll(&connecting, 1, 200) == 0) return true;  // this one hangs: the queue is full
    }
    return false;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> accepted_;
  std::vector<int> fillers_;
};

//! Whether the peer of `fd` closed its end within `limit`.
bool closed_within(int fd, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  char buffer[4096];
  while (Clock::now() < end) {
    pollfd readable{fd, POLLIN, 0};
    // Waits in slices of 10 ms so that the deadline is looked at again even when nothing arrives.
    if (::poll(&readable, 1, 10) == 1) {
      // Bytes that do arrive, such as the request itself, are read and dropped. A result of 0 is
      // an orderly close, and a negative one, as after a reset, counts as closed too.
      ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) return true;
    }
  }
  return false;
}

// Takes its arguments by value because the coroutine frame must own them after the caller's
// expression ends. The client is a local of the same frame, so it lives until the response is
// there or the task is dropped.
Awaitable<std::expected<HttpResponse, LlmError>> send_once(HttpClientConfig config,
                                                           std::string url) {
  auto client = DefaultHttpClient::from_config(std::move(config));
  HttpRequest request;
  request.url = std::move(url);
  auto response = co_await client->send(std::move(request));
  co_return response;
}

//! Reads `url`'s streamed body after `delay`, concatenated; an error item ends it as "error: ...".
Awaitable<std::string> read_streamed(std::string url, std::chrono::milliseconds delay) {
  auto client = DefaultHttpClient::from_config(HttpClientConfig{});
  HttpRequest request;
  request.url = std::move(url);
  auto response = co_await client->send_streaming(std::move(request));
  if (!response) co_return "error: " + response.error().message();
  // The wait falls between the response head and the first read of the body, so the body piles up
  // on the sending side while nobody reads.
  co_await vornek::runtime::sleep(delay);
  std::string body;
  while (auto item = co_await response->body.next()) {
    if (!item->has_value()) co_return body + "error: " + item->error().message;
    body.append((**item)->begin(), (**item)->end());
  }
  co_return body;
}

// Many small chunks, more than the transport holds unread: the transfer pauses for the late
// reader and resumes as it reads, and every byte arrives once and in order.
TEST(HttpTransport, StreamedBodyOfSmallChunksArrivesWholeThroughPauses) {
  Listener listener;
  auto runtime = make_runtime();
  std::string expected;
  std::string wire = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  // Pieces are 62 to 66 bytes long, so the body comes to 2,628,890 bytes. The leading number and
  // the changing letter make each piece differ from its neighbours, so a lost, doubled or swapped
  // chunk breaks the comparison.
  for (int i = 0; i < 40000; ++i) {
    std::string piece = std::to_string(i) + std::string(60, 'a' + i % 26) + ";";
    expected += piece;
    char size[16];
    // The chunk size line is hexadecimal: the first piece, "0" with 60 letters and ";", is 62
    // bytes and goes out as "3e".
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    wire += size + piece + "\r\n";
  }
  wire += "0\r\n\r\n";
  auto task = vornek::runtime::spawn(*runtime, read_streamed(listener.url(), 300ms));
  const int connection = listener.accept_within(5s);
  ASSERT_GE(connection, 0);
  // Sending needs its own thread, since it blocks once the paused reader lets the socket buffers
  // fill, while this thread has to wait in finish.
  std::thread server([&] { send_all(connection, wire); ::shutdown(connection, SHUT_WR); });
  auto result = finish(task, 20s);
  // Joined before the first ASSERT after it: a failed ASSERT returns from the test, and destroying
  // a thread that is still joinable ends the process.
  server.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->size(), expected.size());
  // Compared as a boolean so that a mismatch does not print megabytes of text.
  EXPECT_TRUE(*result == expected);
}

TEST(HttpTransport, ConnectTimeLimitEndsAConnectThatHangs) {
  // A backlog of 0 keeps the accept queue as short as the kernel allows, so few fillers are
  // needed.
  Listener listener(0);
  if (!listener.fill_backlog()) GTEST_SKIP() << "the loopback accept queue did not fill";
  auto runtime = make_runtime();
  const auto started = Clock::now();
  HttpClientConfig config;
  config.connect_timeout = 200ms;
  auto result = finish(vornek::runtime::spawn(*runtime, send_once(config, listener.url())));
  const auto elapsed = Clock::now() - started;
  // The task itself ended normally; the failure sits in the inner result, as an error of kind
  // Request.
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().kind(), LlmError::Kind::Request);
  const std::string message = result->error().message();
  // curl words it one of two ways, depending on where it notices the time is up.
  const std::regex connect_timed_out(
      "request failed: (Failed to connect to 127\\.0\\.0\\.1 port \\d+ after \\d+ ms: "
      "Timeout was reached|Connection timeout after \\d+ ms)");
  EXPECT_TRUE(std::regex_match(message, connect_timed_out)) << message;
  // The lower bound leaves 10 ms of slack under the 200 ms limit for timer rounding. The upper one
  // shows that the limit, and not some longer default, ended the connect.
  EXPECT_GE(elapsed, 190ms);
  EXPECT_LT(elapsed, 1s);
}

TEST(HttpTransport, AbortingTheTaskDropsItsConnection) {
  Listener listener;
  auto runtime = make_runtime();
  auto task = vornek::runtime::spawn(*runtime, send_once(HttpClientConfig{}, listener.url()));
  // Accepting first proves that the connection exists before the abort; otherwise the task could
  // be dropped before it ever connected.
  const int connection = listener.accept_within(5s);
  ASSERT_GE(connection, 0);
  task.abort();
  EXPECT_TRUE(closed_within(connection, 2s));
  auto result = finish(task);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is_cancelled());
}

TEST(HttpTransport, TransfersEndWithTheRuntime) {
  Listener listener;
  auto runtime = make_runtime();
  auto task = vornek::runtime::spawn(*runtime, send_once(HttpClientConfig{}, listener.url()));
  const int connection = listener.accept_within(5s);
  ASSERT_GE(connection, 0);
  runtime->shutdown_background();
  runtime.reset();  // joins the workers and takes down the io_context with its transport
  EXPECT_TRUE(closed_within(connection, 2s));
  // The task handle still gives its outcome after the runtime is gone, and the outcome is a
  // cancellation, not an HTTP error.
  auto result = finish(task);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is_cancelled());
}

TEST(HttpTransport, DebugTextShowsTheSettingsAsGiven) {
  auto plain = DefaultHttpClient::from_config(HttpClientConfig::provider_defaults());
  EXPECT_EQ(plain->debug_string(),
            "DefaultHttpClient { client: CurlClient { .. }, config: HttpClientConfig { "
            "request_timeout: Some(60s), connect_timeout: Some(10s), user_agent: None } }");
  HttpClientConfig config;
  // Holds a real line feed. The debug text below must show it escaped, as a backslash and an "n",
  // while config() returns it unchanged.
  config.user_agent = "a\nb";
  auto odd = DefaultHttpClient::from_config(config);
  EXPECT_EQ(odd->config().user_agent, "a\nb");  // kept, though it is not used
  EXPECT_EQ(odd->debug_string(),
            "DefaultHttpClient { client: CurlClient { .. }, config: HttpClientConfig { "
            "request_timeout: None, connect_timeout: None, user_agent: Some(\"a\\nb\") } }");
}

}  // namespace transport_test
