#pragma once
// The Prometheus endpoint: the process-wide metrics recorder (a prometheus-cpp registry) and an
// HTTP/1.1 listener on a thread of its own that serves the recorder's text exposition.
//
// Once per process: the first successful start makes its registry the recorder for good; there
// is no stop. The listener answers "/health" with 200 "OK" (text/plain) and every other path
// with 200 and the exposition. It reads at most 8 KiB of request head, gives a client 10 s to
// send it, holds at most 64 connections at once, and answers one request per connection.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace prometheus {
class Registry;
}

namespace vornek::telemetry {

class PrometheusError {
 public:
  enum class Kind : std::uint8_t {
    Runtime,   //!< the listener's thread could not be started
    Listener,  //!< the port could not be bound
    Recorder,  //!< a recorder was already installed
  };

  static PrometheusError runtime(std::string cause) { return {Kind::Runtime, std::move(cause)}; }
  static PrometheusError listener(std::string cause) { return {Kind::Listener, std::move(cause)}; }
  static PrometheusError recorder() { return {Kind::Recorder, {}}; }

  Kind kind() const noexcept { return kind_; }
  //! The display text: the kind's fixed text followed by the cause.
  std::string message() const;

 private:
  PrometheusError(Kind kind, std::string cause) : kind_(kind), cause_(std::move(cause)) {}
  Kind kind_;
  std::string cause_;  //!< the system's text for Runtime and Listener
};

//! Starts the endpoint on every IPv4 interface (0.0.0.0) at `port` and installs the recorder.
std::expected<void, PrometheusError> init_prometheus(std::uint16_t port);

//! The same on the IPv4 address `address` (dotted text; tests use 127.0.0.1). Port 0 binds a
//! free port. When a recorder is already installed, the socket just bound is closed again and
//! the endpoint that installed it keeps serving.
std::expected<void, PrometheusError> init_prometheus_at(std::string_view address,
                                                        std::uint16_t port);

//! The installed recorder; null before a successful start.
std::shared_ptr<prometheus::Registry> prometheus_recorder() noexcept;

}  // namespace vornek::telemetry
