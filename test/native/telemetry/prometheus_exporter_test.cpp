// The Prometheus endpoint on 127.0.0.1: its answers, its limits on heads and connections, and
// the failures of a second start. The recorder is set once per process, so one test walks it all.

#include "telemetry/prometheus_exporter.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <prometheus/counter.h>
#include <prometheus/registry.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "../runtime/async_support.hpp"
#include "../send_all.hpp"

namespace prometheus_exporter_test {

namespace {

using namespace vornek::telemetry;
using vornek::runtime::testing::eventually;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A port nobody listens on right now.
std::uint16_t free_port() {
  Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address = loopback(0);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t size = sizeof address;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size);
  return ntohs(address.sin_port);
}

// A connected socket, or errno of the failed connect.
std::expected<Fd, int> connect_to(std::uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address = loopback(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return std::unexpected(errno);
  return fd;
}

// Everything the server sends until it closes (at most `wait_ms` of waiting for each piece).
std::string read_all(const Fd& fd, int wait_ms = 5000) {
  std::string out;
  char buffer[4096];
  for (;;) {
    pollfd ready{fd.get(), POLLIN, 0};
    if (::poll(&ready, 1, wait_ms) <= 0) return out + "<no close>";
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string exchange(std::uint16_t port, const std::string& request) {
  auto fd = connect_to(port);
  if (!fd) return "connect failed";
  vornek::testing::send_all(fd->get(), request);
  return read_all(*fd);
}

std::string reply(std::string_view status, std::string_view type, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         std::string(body);
}

constexpr std::string_view kExpositionType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace

TEST(PrometheusExporter, ServesLimitsAndRefusesASecondStart) {
  const std::uint16_t port = free_port();
  ASSERT_EQ(prometheus_recorder(), nullptr);
  ASSERT_TRUE(init_prometheus_at("127.0.0.1", port));
  auto registry = prometheus_recorder();
  ASSERT_NE(registry, nullptr);
  // Checked at the end: a client that never sends its head is let go after 10 s.
  auto silent = connect_to(port);
  ASSERT_TRUE(silent);
  const auto silent_since = std::chrono::steady_clock::now();

  struct Case {
    const char* name;
    std::string request;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"health", "GET /health HTTP/1.1\r\nHost: a\r\n\r\n", reply("200 OK", "text/plain", "OK")},
      {"health with a query", "GET /health?x=1 HTTP/1.0\r\n\r\n",
       reply("200 OK", "text/plain", "OK")},
      {"metrics, nothing recorded", "GET /metrics HTTP/1.1\r\n\r\n",
       reply("200 OK", kExpositionType, "")},
      {"any other path", "POST /anything/else HTTP/1.1\r\n\r\n",
       reply("200 OK", kExpositionType, "")},
      {"no HTTP version", "GET /health\r\n\r\n",
       reply("400 Bad Request", "text/plain", "bad request")},
      {"a head beyond 8 KiB", "GET /" + std::string(9000, 'a'),
       reply("431 Request Header Fields Too Large", "text/plain", "head too large")},
      {"closed before a whole head", "GET /health HTTP/1.1\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.answer.empty()) {
      auto fd = connect_to(port);
      ASSERT_TRUE(fd);
      vornek::testing::send_all(fd->get(), c.request);
      ::shutdown(fd->get(), SHUT_WR);
      EXPECT_EQ(read_all(*fd), "");
    } else {
      EXPECT_EQ(exchange(port, c.request), c.answer);
    }
  }

  // What the recorder holds is served, label values escaped.
  prometheus::BuildCounter()
      .Name("jobs_total")
      .Help("Jobs.")
      .Register(*registry)
      .Add({{"name", "a\"b\\c\nd"}})
      .Increment(2);
  EXPECT_EQ(exchange(port, "GET /metrics HTTP/1.1\r\n\r\n"),
            reply("200 OK", kExpositionType,
                  "# HELP jobs_total Jobs.\n# TYPE jobs_total counter\n"
                  "jobs_total{name=\"a\\\"b\\\\c\\nd\"} 2\n"));

  // 64 connections that send nothing (the silent one and 63 more) hold every place; the next
  // one is closed unanswered, and once one of them goes a new one is served again.
  std::vector<Fd> idle;
  for (int i = 0; i < 63; ++i) {
    auto fd = connect_to(port);
    ASSERT_TRUE(fd);
    idle.push_back(std::move(*fd));
  }
  // The server counts a connection once it has accepted it: probe until the 65th is turned away.
  EXPECT_TRUE(eventually([&] { return exchange(port, "GET /health HTTP/1.1\r\n\r\n").empty(); }));
  idle.pop_back();
  EXPECT_TRUE(eventually([&] {
    return exchange(port, "GET /health HTTP/1.1\r\n\r\n") == reply("200 OK", "text/plain", "OK");
  }));
  idle.clear();

  // A second start: the port in use fails at the bind; another port at the recorder, and that
  // port is closed again while the first endpoint goes on.
  auto same = init_prometheus_at("127.0.0.1", port);
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().message(), "failed to create HTTP listener: Address already in use");
  const std::uint16_t other = free_port();
  auto second = init_prometheus_at("127.0.0.1", other);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "failed to install exporter as global recorder: attempted to set a recorder after the "
            "metrics system was already initialized");
  auto refused = connect_to(other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ECONNREFUSED);
  EXPECT_EQ(prometheus_recorder(), registry);
  EXPECT_EQ(exchange(port, "GET /health HTTP/1.1\r\n\r\n"), reply("200 OK", "text/plain", "OK"));

  EXPECT_EQ(read_all(*silent, 15000), "");
  EXPECT_GE(std::chrono::steady_clock::now() - silent_since, std::chrono::milliseconds(9900));
}

}  // namespace prometheus_exporter_test
