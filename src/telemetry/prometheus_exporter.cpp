#include "telemetry/prometheus_exporter.hpp"

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <pthread.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "telemetry/trace.hpp"

namespace vornek::telemetry {

namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::string_view kMetricsTarget = "vornek_telemetry::exporters::prometheus";
constexpr std::size_t kMetricsMaxHeadBytes = 8 * 1024;
constexpr auto kMetricsIdleTimeout = 10s;
constexpr std::size_t kMetricsMaxConnections = 64;
// After an answer: how long, and how much, the client's leftovers are read before closing.
constexpr auto kMetricsDrainTimeout = 1s;
constexpr std::size_t kMetricsMaxDrainBytes = 64 * 1024;
// After a failed accept (out of descriptors, for one), so that the loop does not spin.
constexpr auto kMetricsAcceptBackoff = 100ms;

constexpr auto kMetricsNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

// The recorder slot. Never destroyed: the listener thread reads it until the process ends,
// after static destructors have run.
struct RecorderSlot {
  std::mutex mutex;  //!< held through a whole start, so that two starts cannot both install
  std::shared_ptr<prometheus::Registry> registry;
};

RecorderSlot& recorder_slot() {
  static auto* slot = new RecorderSlot();
  return *slot;
}

std::string metrics_exposition(const prometheus::Registry& registry) {
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, registry.Collect());
  return std::move(out).str();
}

std::string http_reply(std::string_view status, std::string_view content_type,
                       std::string_view body) {
  std::string text = "HTTP/1.1 ";
  text += status;
  text += "\r\nContent-Type: ";
  text += content_type;
  text += "\r\nContent-Length: " + std::to_string(body.size());
  text += "\r\nConnection: close\r\n\r\n";
  text += body;
  return text;
}

// The answer to one request head: "/health" is the liveness check, every other path (a query
// left aside) the exposition.
std::string answer_request(std::string_view head, const prometheus::Registry& registry) {
  const std::size_t line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  const std::size_t first = line.find(' ');
  const std::size_t second = first == line.npos ? line.npos : line.find(' ', first + 1);
  if (second == line.npos || !line.substr(second + 1).starts_with("HTTP/1.")) {
    return http_reply("400 Bad Request", "text/plain", "bad request");
  }
  std::string_view path = line.substr(first + 1, second - first - 1);
  path = path.substr(0, path.find('?'));
  if (path == "/health") return http_reply("200 OK", "text/plain", "OK");
  return http_reply("200 OK", "text/plain; version=0.0.4; charset=utf-8",
                    metrics_exposition(registry));
}

class MetricsListener {
 public:
  MetricsListener(tcp::acceptor acceptor, std::shared_ptr<prometheus::Registry> registry)
      : acceptor_(std::move(acceptor)), registry_(std::move(registry)) {}

  // Static, with the listener as a parameter: the coroutine starts later, on the listener's
  // thread, and must own the listener from the moment it is made.
  static asio::awaitable<void> accept_loop(std::shared_ptr<MetricsListener> self) {
    for (;;) {
      auto [error, socket] = co_await self->acceptor_.async_accept(kMetricsNoThrow);
      if (error) {
        VORNEK_DEBUG(kMetricsTarget, "prometheus: accept failed", field("error", error.message()));
        asio::steady_timer pause(self->acceptor_.get_executor(), kMetricsAcceptBackoff);
        co_await pause.async_wait(kMetricsNoThrow);
        continue;
      }
      if (self->connections_ >= kMetricsMaxConnections) {
        VORNEK_DEBUG(kMetricsTarget, "prometheus: connection refused, too many open");
        std::error_code ignored;
        socket.close(ignored);
        continue;
      }
      ++self->connections_;
      asio::co_spawn(self->acceptor_.get_executor(), serve(self, std::move(socket)),
                     asio::detached);
    }
  }

 private:
  static asio::awaitable<void> serve(std::shared_ptr<MetricsListener> self, tcp::socket accepted) {
    // A client that does not finish its head in time loses the connection: closing the socket
    // ends the read below. The timer's handler holds the socket, since a handler that was
    // already queued when the read ended still runs; closing twice is harmless.
    auto shared_socket = std::make_shared<tcp::socket>(std::move(accepted));
    tcp::socket& socket = *shared_socket;
    asio::steady_timer idle(socket.get_executor(), kMetricsIdleTimeout);
    idle.async_wait([shared_socket](std::error_code error) {
      std::error_code ignored;
      if (!error) shared_socket->close(ignored);
    });
    std::string head;
    auto [error, read] = co_await asio::async_read_until(
        socket, asio::dynamic_buffer(head, kMetricsMaxHeadBytes), "\r\n\r\n", kMetricsNoThrow);
    idle.cancel();
    std::string reply;
    if (!error) {
      reply = answer_request(std::string_view(head).substr(0, read), *self->registry_);
    } else if (error == asio::error::not_found) {
      reply = http_reply("431 Request Header Fields Too Large", "text/plain", "head too large");
    } else if (error != asio::error::eof && error != asio::error::operation_aborted) {
      VORNEK_DEBUG(kMetricsTarget, "prometheus: reading a request failed",
                   field("error", error.message()));
    }
    if (!reply.empty()) {
      auto [write_error, written] =
          co_await asio::async_write(socket, asio::buffer(reply), kMetricsNoThrow);
      (void)written;
      if (write_error) {
        VORNEK_DEBUG(kMetricsTarget, "prometheus: writing a response failed",
                     field("error", write_error.message()));
      }
    }
    std::error_code ignored;
    if (!reply.empty()) {
      // A close with unread bytes waiting (the rest of an oversized head, a body) makes the
      // kernel reset the connection, and the client may lose the answer with it: end our side
      // and read on until the client closes, for a short while.
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      idle.expires_after(kMetricsDrainTimeout);
      idle.async_wait([shared_socket](std::error_code error) {
        std::error_code ignored;
        if (!error) shared_socket->close(ignored);
      });
      char scratch[4096];
      std::size_t drained = 0;
      while (drained < kMetricsMaxDrainBytes) {
        auto [drain_error, n] =
            co_await socket.async_read_some(asio::buffer(scratch), kMetricsNoThrow);
        if (drain_error) break;
        drained += n;
      }
      idle.cancel();
    }
    socket.close(ignored);
    --self->connections_;
  }

  tcp::acceptor acceptor_;
  std::shared_ptr<prometheus::Registry> registry_;
  std::size_t connections_ = 0;  //!< only touched on the listener's thread
};

}  // namespace

std::string PrometheusError::message() const {
  switch (kind_) {
    case Kind::Runtime:
      return "failed to create the exporter's task runtime: " + cause_;
    case Kind::Listener:
      return "failed to create HTTP listener: " + cause_;
    case Kind::Recorder:
      return "failed to install exporter as global recorder: attempted to set a recorder after "
             "the metrics system was already initialized";
  }
  return {};
}

std::expected<void, PrometheusError> init_prometheus(std::uint16_t port) {
  return init_prometheus_at("0.0.0.0", port);
}

std::expected<void, PrometheusError> init_prometheus_at(std::string_view address,
                                                        std::uint16_t port) {
  // Declared before the acceptor, so that a failed start closes the socket before the context
  // goes. A started endpoint keeps its context for the rest of the process.
  auto io = std::make_unique<asio::io_context>(1);
  tcp::acceptor acceptor(*io);
  std::error_code error;
  const asio::ip::address_v4 ip = asio::ip::make_address_v4(std::string(address), error);
  const tcp::endpoint endpoint(ip, port);
  if (!error) acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return std::unexpected(PrometheusError::listener(error.message()));

  RecorderSlot& slot = recorder_slot();
  std::lock_guard lock(slot.mutex);
  // The first endpoint keeps serving; this one must not stay bound to a port nobody serves
  // (returning closes it).
  if (slot.registry) return std::unexpected(PrometheusError::recorder());
  auto registry = std::make_shared<prometheus::Registry>();
  asio::co_spawn(*io,
                 MetricsListener::accept_loop(
                     std::make_shared<MetricsListener>(std::move(acceptor), registry)),
                 asio::detached);
  try {
    std::thread thread([context = io.get()] {
      pthread_setname_np(pthread_self(), "vornek-metrics");
      context->run();
    });
    thread.detach();
  } catch (const std::system_error& e) {
    return std::unexpected(PrometheusError::runtime(e.what()));
  }
  (void)io.release();
  slot.registry = std::move(registry);
  return {};
}

std::shared_ptr<prometheus::Registry> prometheus_recorder() noexcept {
  RecorderSlot& slot = recorder_slot();
  std::lock_guard lock(slot.mutex);
  return slot.registry;
}

}  // namespace vornek::telemetry
