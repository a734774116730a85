#pragma once
// The curl transport: every request of every DefaultHttpClient on a runtime goes through one
// curl multi handle that the runtime drives. Its sockets and its timer are Asio waits on one
// strand, so every curl call is made there, one at a time; no runtime thread ever blocks in
// curl. A transfer's outcome reaches the task that awaits it through a oneshot, and a streamed
// body through a channel with back-pressure: while too many of its bytes wait unread the
// transfer is paused.
//
// Redirects are followed here, not by curl: a GET follows up to 10 of them, never from https to
// http, and a hop to another origin carries only the headers that hold no credentials. A request
// that turns following off gets the redirect itself as its response.
//
// The transport ends with the runtime's io_context: its transfers are dropped and curl's handles
// released. At process exit no thread is let into curl (or OpenSSL, through it) any more.
//
// Internal to the transport; included by its .cpp files only.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "common/duration.hpp"
#include "llm/http/curl_request.hpp"
#include "llm/http/http_response.hpp"
#include "llm/http/http_streaming_response.hpp"
#include "runtime/oneshot.hpp"

namespace vornek::runtime {
class Runtime;
}

namespace vornek::llm::detail {

//! What one client asks of its transfers.
struct TransferSettings {
  std::optional<common::Duration> request_timeout;
  std::optional<common::Duration> connect_timeout;
  std::optional<std::string> user_agent;  //!< already checked
  std::optional<std::string> ca_file;     //!< trusted roots instead of the system's
  std::optional<std::string> ca_path;
};

//! A transport failure's text, as the transport words it.
using SendOutcome = std::expected<HttpResponse, std::string>;
using StreamOutcome = std::expected<HttpStreamingResponse, std::string>;

struct TransferControl;

//! Held by the task that awaits a transfer: dropping it unreleased (the task was cancelled)
//! removes the transfer at once.
class TransferGuard {
 public:
  explicit TransferGuard(std::shared_ptr<TransferControl> control) : control_(std::move(control)) {}
  TransferGuard(TransferGuard&&) noexcept = default;
  TransferGuard& operator=(TransferGuard&&) noexcept = default;
  ~TransferGuard();

  //! The transfer's outcome has been taken: dropping the guard leaves the transfer alone.
  void release() noexcept { control_.reset(); }

 private:
  std::shared_ptr<TransferControl> control_;
};

struct PendingSend {
  runtime::OneshotReceiver<SendOutcome> outcome;
  TransferGuard guard;
};

struct PendingStream {
  runtime::OneshotReceiver<StreamOutcome> head;  //!< the response with its body stream
  TransferGuard guard;
};

//! Starts `request` on the transport of `runtime`. When the transport has stopped, the
//! receiver is closed without an outcome.
PendingSend start_send(runtime::Runtime& runtime, CurlRequest request,
                       const TransferSettings& settings);
PendingStream start_stream(runtime::Runtime& runtime, CurlRequest request,
                           const TransferSettings& settings);

}  // namespace vornek::llm::detail
