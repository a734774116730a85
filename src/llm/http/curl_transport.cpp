#include "llm/http/curl_transport.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <asio/awaitable.hpp>
#include <asio/bind_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "common/ascii_case.hpp"
#include "llm/http/header_rules.hpp"
#include "llm/http/url_scope.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime_asio.hpp"

namespace vornek::llm::detail {

namespace curl_impl {

using TransferClock = std::chrono::steady_clock;
using CurlStrand = asio::strand<asio::io_context::executor_type>;

// Bounds of a response head: header lines, and bytes of all its lines (interim heads included).
constexpr std::size_t kMaxHeaderLines = 256;
constexpr std::size_t kMaxHeadBytes = 256 * 1024;
// Redirects a GET follows, and how much of a redirect's own body is read (and dropped) so that
// its connection can serve the next hop; a longer one is cut off.
constexpr int kMaxRedirects = 10;
constexpr std::size_t kMaxRedirectBody = 64 * 1024;
// Back-pressure of streamed bodies: at this many unread bytes the transfer pauses, and it
// resumes once the reader has brought them down to the low mark.
constexpr std::size_t kPauseAtBytes = 1024 * 1024;
constexpr std::size_t kResumeAtBytes = 512 * 1024;
// Chunks that wait unread are handed to the reader together, up to this many bytes per item.
constexpr std::size_t kMergeUpToBytes = 256 * 1024;
// What curl reads from a socket at a time; a body of many small pieces then reaches the reader
// in few large ones.
constexpr long kReadBufferBytes = 64 * 1024;
// The longest body send() reads into memory: a reply of a model API is a fraction of this, and
// a server that sends on without end must not take the process's memory with it. Streamed
// bodies are bounded by their reader instead.
constexpr std::size_t kMaxBodyBytes = 256 * 1024 * 1024;

// ---------------------------------------------------------------------------------------------
// The gate: every curl call passes it. At process exit it closes (after the call in progress, if
// any, returns), so no thread enters curl or OpenSSL while the process tears them down. Its
// exit hook is registered after curl's global set-up, so it runs before OpenSSL's own.

struct CurlGate {
  std::recursive_mutex mutex;  // curl's callbacks call curl again (getinfo) from inside
  bool closed = false;
};

CurlGate& curl_gate() {
  static auto* gate = new CurlGate();  // never destroyed: exit hooks and late threads use it
  return *gate;
}

void close_curl_gate() {
  CurlGate& gate = curl_gate();
  std::lock_guard lock(gate.mutex);
  gate.closed = true;
}

bool curl_ready() {
  static const bool ready = [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return false;
    std::atexit(close_curl_gate);
    return true;
  }();
  return ready;
}

//! Admission to curl for one stretch of calls; false once the gate has closed.
class CurlGateScope {
 public:
  CurlGateScope() : lock_(curl_gate().mutex) {}
  explicit operator bool() const noexcept { return !curl_gate().closed; }

 private:
  std::lock_guard<std::recursive_mutex> lock_;
};

bool curl_same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && common::ascii_lowered(a) == common::ascii_lowered(b);
}

std::string_view trim_header_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

long long whole_millis_of(common::Duration duration) {
  return std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(duration).count());
}

// The parts of a URL that make its origin, by curl's reading of it.
struct UrlOrigin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const UrlOrigin&) const = default;
};

std::optional<UrlOrigin> url_origin_of(const std::string& url) {
  CURLU* parsed = curl_url();
  if (!parsed) return std::nullopt;
  std::optional<UrlOrigin> origin;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      origin = UrlOrigin{common::ascii_lowered(scheme), common::ascii_lowered(host), port};
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(parsed);
  return origin;
}

// Unread bytes of a streamed body, shared by the transfer (on the strand) and the reader.
struct CurlBodyFlow {
  std::mutex mutex;
  std::size_t unread = 0;
  bool paused = false;
};

class CurlDriver;

enum class TransferPhase : std::uint8_t { Head, Body, Done };

// One exchange, across its redirect hops. Touched on the driver's strand only.
struct CurlTransfer {
  CurlTransfer(CurlRequest req, TransferSettings set)
      : request(std::move(req)), settings(std::move(set)) {}

  CurlRequest request;
  TransferSettings settings;
  bool streaming = false;
  CurlDriver* driver = nullptr;      // set when the driver starts it
  std::weak_ptr<CurlTransfer> self;  // for what the callbacks hand out

  runtime::OneshotSender<SendOutcome> send_outcome;
  runtime::OneshotSender<StreamOutcome> stream_head;
  std::optional<runtime::UnboundedSender<ByteStreamItem>> body_items;
  std::shared_ptr<CurlBodyFlow> flow;

  // The current hop.
  CURL* easy = nullptr;
  curl_slist* header_lines = nullptr;
  std::array<char, CURL_ERROR_SIZE> error_text{};
  int redirects = 0;

  // Time limits: until the head (or, for send, the end) by `deadline`; then, streaming, each
  // wait for body bytes while not paused.
  std::optional<asio::steady_timer> timer;
  bool timer_armed = false;
  TransferClock::time_point deadline{};
  TransferClock::time_point idle_since{};

  // The response being read.
  TransferPhase phase = TransferPhase::Head;
  std::uint16_t status = 0;
  HttpHeaders headers;
  std::size_t header_count = 0;
  std::size_t head_bytes = 0;
  std::optional<std::string> location;     // the head's Location, if it has one
  std::optional<std::string> redirect_to;  // where the hop goes next
  std::size_t dropped_bytes = 0;
  std::vector<std::uint8_t> body;
  // Streamed body bytes that curl handed over in the current stretch of curl calls, queued to
  // the reader as one item when the stretch ends: an item per piece of a chunked body would
  // cost the reader a wake-up per piece.
  std::vector<std::uint8_t> arrived;
  bool paused = false;
  //! Why one of our callbacks stopped the transfer; curl's own text otherwise.
  std::optional<std::string> failure;
};

}  // namespace curl_impl

struct TransferControl {
  std::shared_ptr<curl_impl::CurlDriver> driver;
  std::weak_ptr<curl_impl::CurlTransfer> transfer;
};

namespace curl_impl {

// The reader's side of a streamed body: takes the items the transfer queued, and resumes a
// paused transfer once the unread bytes are down to the low mark. Dropping it removes the
// transfer.
class CurlBodySource final : public ByteStream::Source {
 public:
  CurlBodySource(runtime::UnboundedReceiver<ByteStreamItem> items,
                 std::shared_ptr<CurlBodyFlow> flow, std::shared_ptr<TransferControl> control)
      : items_(std::move(items)), flow_(std::move(flow)), control_(std::move(control)) {}
  ~CurlBodySource() override;
  runtime::Awaitable<std::optional<ByteStreamItem>> next() override;

 private:
  runtime::UnboundedReceiver<ByteStreamItem> items_;
  std::optional<ByteStreamItem> held_;  // an error item that waits behind merged chunks
  std::shared_ptr<CurlBodyFlow> flow_;
  std::shared_ptr<TransferControl> control_;
};

void abort_transfer(const std::shared_ptr<TransferControl>& control);

struct CurlSocketWatch {
  CurlSocketWatch(curl_socket_t s, const CurlStrand& strand) : fd(s), descriptor(strand) {}
  curl_socket_t fd;
  asio::posix::stream_descriptor descriptor;  // never owns the socket: curl closes it
  int wanted = 0;                             // CURL_POLL_IN / CURL_POLL_OUT bits
  bool reading = false;                       // a read wait is outstanding
  bool writing = false;
};

class CurlDriver : public std::enable_shared_from_this<CurlDriver> {
 public:
  explicit CurlDriver(asio::io_context& io) : strand_(asio::make_strand(io)), timer_(*strand_) {}

  //! Sets up the multi handle; false when curl could not be set up.
  bool open() {
    if (!curl_ready()) return false;
    CurlGateScope gate;
    if (!gate) return false;
    multi_ = curl_multi_init();
    if (!multi_) return false;
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlDriver::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlDriver::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    return true;
  }

  //! Runs `fn` on the strand; false (fn dropped) once the driver has stopped.
  bool post(std::move_only_function<void()> fn) {
    std::lock_guard lock(life_mutex_);
    if (!alive_) return false;
    asio::post(*strand_, std::move(fn));
    return true;
  }

  // The io_context is going away: its threads have stopped. Drops every transfer (their waiters
  // see the channel or oneshot close) and releases curl's handles.
  void shutdown() {
    {
      std::lock_guard lock(life_mutex_);
      alive_ = false;
    }
    CurlGateScope gate;
    if (!gate) return;  // the process is exiting: leave everything as it is
    auto transfers = std::move(transfers_);
    for (auto& [easy, transfer] : transfers) {
      detach(*transfer);
      transfer->timer.reset();
    }
    transfers.clear();
    if (multi_) curl_multi_cleanup(multi_);  // closes pooled connections through on_close
    multi_ = nullptr;
    for (auto& [fd, watch] : sockets_) forget(*watch);
    sockets_.clear();
    arrivals_.clear();
    timer_.reset();
    strand_.reset();
  }

  // Strand only, from here on.

  void start(std::shared_ptr<CurlTransfer> transfer) {
    CurlGateScope gate;
    if (!gate || !multi_) return;
    transfer->driver = this;
    transfer->self = transfer;
    transfer->timer.emplace(*strand_);
    if (transfer->settings.request_timeout) {
      transfer->deadline = TransferClock::now() + *transfer->settings.request_timeout;
      arm_timer(transfer, transfer->deadline);
    }
    start_hop(transfer);
  }

  void abort(const std::shared_ptr<CurlTransfer>& transfer) {
    CurlGateScope gate;
    if (!gate || transfer->phase == TransferPhase::Done) return;
    detach(*transfer);
    finish(*transfer);
    if (transfer->body_items) transfer->body_items->close();
  }

  void resume(const std::shared_ptr<CurlTransfer>& transfer) {
    CurlGateScope gate;
    if (!gate || !transfer->easy || !transfer->paused) return;
    transfer->paused = false;
    transfer->idle_since = TransferClock::now();
    if (transfer->settings.request_timeout && !transfer->timer_armed) {
      arm_timer(transfer, transfer->idle_since + *transfer->settings.request_timeout);
    }
    // Hands the held data to on_write at once, which may pause again.
    curl_easy_pause(transfer->easy, CURLPAUSE_CONT);
    queue_arrived();
    collect_done();
  }

 private:
  // --- hops

  void start_hop(const std::shared_ptr<CurlTransfer>& transfer) {
    CurlTransfer& t = *transfer;
    CURL* easy = curl_easy_init();
    if (!easy) {
      fail(transfer, "could not create a curl transfer");
      return;
    }
    t.easy = easy;
    t.error_text[0] = '\0';
    t.header_lines = nullptr;
    for (const std::string& line : curl_header_lines(t.request.headers)) {
      curl_slist* grown = curl_slist_append(t.header_lines, line.c_str());
      if (!grown) {
        detach(t);
        fail(transfer, "out of memory");
        return;
      }
      t.header_lines = grown;
    }

    curl_easy_setopt(easy, CURLOPT_URL, t.request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t.header_lines);
    const std::string_view method = http_method_name(t.request.method);
    if (t.request.body) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t.request.body->data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(t.request.body->size()));
      if (t.request.method != HttpMethod::Post) {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.data());
      }
    } else if (t.request.method == HttpMethod::Post) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    } else if (t.request.method != HttpMethod::Get) {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.data());
    }
    if (t.settings.user_agent) {
      curl_easy_setopt(easy, CURLOPT_USERAGENT, t.settings.user_agent->c_str());
    }
    if (t.settings.connect_timeout) {
      // curl reads 0 as its default of 300 s: a zero limit is the shortest it keeps.
      curl_easy_setopt(
          easy, CURLOPT_CONNECTTIMEOUT_MS,
          static_cast<long>(std::max(1LL, whole_millis_of(*t.settings.connect_timeout))));
    }
    if (t.settings.ca_file) curl_easy_setopt(easy, CURLOPT_CAINFO, t.settings.ca_file->c_str());
    if (t.settings.ca_path) curl_easy_setopt(easy, CURLOPT_CAPATH, t.settings.ca_path->c_str());
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReadBufferBytes);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.error_text.data());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CurlDriver::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CurlDriver::on_write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &CurlDriver::on_close);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);

    transfers_.emplace(easy, transfer);
    if (CURLMcode code = curl_multi_add_handle(multi_, easy)) {
      detach(t);
      fail(transfer, curl_multi_strerror(code));
    }
  }

  //! Takes the hop's handle out of curl; the response read so far stays.
  void detach(CurlTransfer& t) {
    if (t.easy) {
      if (multi_) curl_multi_remove_handle(multi_, t.easy);
      curl_easy_cleanup(t.easy);
      transfers_.erase(t.easy);
      t.easy = nullptr;
    }
    if (t.header_lines) curl_slist_free_all(t.header_lines);
    t.header_lines = nullptr;
  }

  void finish(CurlTransfer& t) {
    t.phase = TransferPhase::Done;
    if (t.timer) t.timer->cancel();
    t.timer_armed = false;
  }

  void fail(const std::shared_ptr<CurlTransfer>& transfer, std::string text) {
    CurlTransfer& t = *transfer;
    const TransferPhase phase = t.phase;
    finish(t);
    if (phase == TransferPhase::Body && t.streaming) {
      (void)t.body_items->send(std::unexpected(ByteStreamError{std::move(text)}));
      t.body_items->close();
    } else if (t.streaming) {
      t.stream_head.send(std::unexpected(std::move(text)));
    } else {
      t.send_outcome.send(std::unexpected(std::move(text)));
    }
  }

  void on_done(const std::shared_ptr<CurlTransfer>& transfer, CURLcode code) {
    CurlTransfer& t = *transfer;
    std::string curl_text = t.error_text[0] != '\0' ? std::string(t.error_text.data())
                                                    : std::string(curl_easy_strerror(code));
    detach(t);
    if (t.phase == TransferPhase::Done) return;
    if (t.redirect_to) {
      follow_redirect(transfer);
      return;
    }
    if (t.failure) {
      fail(transfer, std::move(*t.failure));
      return;
    }
    if (code != CURLE_OK) {
      fail(transfer, std::move(curl_text));
      return;
    }
    if (t.phase == TransferPhase::Head) {
      fail(transfer, "the connection ended before a response");
      return;
    }
    finish(t);
    if (t.streaming) {
      t.body_items->close();
    } else {
      t.send_outcome.send(HttpResponse{t.status, std::move(t.headers), std::move(t.body)});
    }
  }

  void follow_redirect(const std::shared_ptr<CurlTransfer>& transfer) {
    CurlTransfer& t = *transfer;
    std::string target = std::move(*t.redirect_to);
    t.redirect_to.reset();
    if (++t.redirects > kMaxRedirects) {
      fail(transfer, "too many redirects");
      return;
    }
    std::optional<UrlOrigin> from = url_origin_of(t.request.url);
    std::optional<UrlOrigin> to = url_origin_of(target);
    if (!from || !to || (to->scheme != "http" && to->scheme != "https")) {
      fail(transfer, "redirect to an unsupported location");
      return;
    }
    if (from->scheme == "https" && to->scheme == "http") {
      fail(transfer, "redirect from https to http refused");
      return;
    }
    if (*from != *to) {
      std::erase_if(t.request.headers, [](const auto& header) {
        for (std::string_view kept : {"accept", "range", "if-range", "user-agent"}) {
          if (curl_same_name(header.first, kept)) return false;
        }
        return true;
      });
    }
    const bool keeps_body = t.status == 307 || t.status == 308;
    if (!keeps_body) t.request.body.reset();
    t.request.url = std::move(target);
    t.status = 0;
    t.headers.clear();
    t.header_count = 0;
    t.head_bytes = 0;
    t.location.reset();
    t.dropped_bytes = 0;
    start_hop(transfer);
  }

  // --- the response

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<CurlTransfer*>(user);
    const std::size_t length = size * count;
    if (t.phase != TransferPhase::Head || t.redirect_to) return length;  // trailers, or a hop's end
    t.head_bytes += length;
    if (t.head_bytes > kMaxHeadBytes) {
      t.failure = "the response head is too large";
      return 0;
    }
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {  // a status line: a (new) head begins
      t.headers.clear();
      t.header_count = 0;
      t.location.reset();
      return length;
    }
    if (line.empty()) {
      long status = 0;
      curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
      if (status < 200) {  // an interim head; the real one follows
        t.headers.clear();
        t.header_count = 0;
        return length;
      }
      t.status = static_cast<std::uint16_t>(status);
      return head_complete(t) ? length : 0;
    }
    if (line.front() == ' ' || line.front() == '\t') return length;  // folded: not kept
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return length;
    if (++t.header_count > kMaxHeaderLines) {
      t.failure = "the response head has too many header lines";
      return 0;
    }
    std::string name = common::ascii_lowered(line.substr(0, colon));
    const std::string_view value = trim_header_blanks(line.substr(colon + 1));
    if (name == "location") t.location = std::string(value);
    t.headers.emplace_back(std::move(name), kept_header_value(value));
    return length;
  }

  // The final head has arrived. False stops the transfer.
  static bool head_complete(CurlTransfer& t) {
    if (t.request.method == HttpMethod::Get && t.request.follow_redirects &&
        is_followed_redirect_status(t.status) && t.location) {
      // A location that does not resolve leaves the redirect as the response.
      if (std::optional<std::string> target = resolve_url_reference(t.request.url, *t.location)) {
        t.redirect_to = std::move(target);
        return true;
      }
    }
    t.phase = TransferPhase::Body;
    return !t.streaming || t.driver->deliver_head(t);
  }

  // Hands the head and the body stream to the awaiting task; from now on the time limit is
  // per wait for body bytes.
  bool deliver_head(CurlTransfer& t) {
    auto [sender, receiver] = runtime::unbounded_channel<ByteStreamItem>();
    t.body_items.emplace(std::move(sender));
    t.flow = std::make_shared<CurlBodyFlow>();
    auto control = std::make_shared<TransferControl>(TransferControl{shared_from_this(), t.self});
    ByteStream body(std::make_unique<CurlBodySource>(std::move(receiver), t.flow, control));
    HttpStreamingResponse response{t.status, std::move(t.headers), std::move(body)};
    if (!t.stream_head.send(std::move(response))) {
      t.failure = "the response was no longer awaited";
      return false;
    }
    if (t.settings.request_timeout) {
      t.idle_since = TransferClock::now();
      if (auto transfer = t.self.lock()) {
        arm_timer(transfer, t.idle_since + *t.settings.request_timeout);
      }
    }
    return true;
  }

  static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<CurlTransfer*>(user);
    const std::size_t length = size * count;
    if (t.redirect_to) {
      t.dropped_bytes += length;
      return t.dropped_bytes > kMaxRedirectBody ? 0 : length;
    }
    if (!t.streaming) {
      if (length > kMaxBodyBytes - t.body.size()) {
        t.failure = fmt::format("the response body is longer than {} bytes", kMaxBodyBytes);
        return 0;
      }
      t.body.insert(t.body.end(), data, data + length);
      return length;
    }
    {
      std::lock_guard lock(t.flow->mutex);
      if (t.flow->unread >= kPauseAtBytes) {
        t.flow->paused = true;
        t.paused = true;
        return CURL_WRITEFUNC_PAUSE;
      }
      t.flow->unread += length;
    }
    if (t.arrived.empty()) {
      t.arrived.reserve(kReadBufferBytes);
      if (auto transfer = t.self.lock()) t.driver->arrivals_.push_back(std::move(transfer));
    }
    t.arrived.insert(t.arrived.end(), data, data + length);
    if (t.arrived.size() >= kMergeUpToBytes && !deliver_arrived(t)) {
      t.failure = "the body stream was dropped";
      return 0;
    }
    return length;
  }

  // --- time limits

  void arm_timer(const std::shared_ptr<CurlTransfer>& transfer, TransferClock::time_point at) {
    transfer->timer_armed = true;
    transfer->timer->expires_at(at);
    transfer->timer->async_wait(asio::bind_executor(
        *strand_, [self = shared_from_this(),
                   weak = std::weak_ptr<CurlTransfer>(transfer)](const std::error_code& error) {
          auto transfer = weak.lock();
          if (!transfer || error == asio::error::operation_aborted) return;
          self->on_time_limit(transfer);
        }));
  }

  void on_time_limit(const std::shared_ptr<CurlTransfer>& transfer) {
    CurlGateScope gate;
    if (!gate) return;
    CurlTransfer& t = *transfer;
    t.timer_armed = false;
    if (t.phase == TransferPhase::Done || !t.settings.request_timeout) return;
    const long long limit_ms = whole_millis_of(*t.settings.request_timeout);
    if (t.phase == TransferPhase::Head || !t.streaming) {
      detach(t);
      fail(transfer, fmt::format("operation timed out after {} milliseconds", limit_ms));
      return;
    }
    if (t.paused) return;  // waiting for the reader does not count; resume() re-arms
    const TransferClock::time_point due = t.idle_since + *t.settings.request_timeout;
    if (TransferClock::now() < due) {
      arm_timer(transfer, due);
      return;
    }
    detach(t);
    fail(transfer,
         fmt::format("operation timed out after {} milliseconds without body data", limit_ms));
  }

  // --- curl's sockets and timer

  static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* self = static_cast<CurlDriver*>(user);
    if (what == CURL_POLL_REMOVE) {
      self->remove_watch(fd);
      return 0;
    }
    auto& watch = self->sockets_[fd];
    if (!watch) {
      watch = std::make_shared<CurlSocketWatch>(fd, *self->strand_);
      std::error_code error;
      watch->descriptor.assign(fd, error);
      if (error) {
        self->sockets_.erase(fd);
        return -1;
      }
    }
    watch->wanted = what;
    if ((what & CURL_POLL_IN) && !watch->reading) self->wait_socket(watch, CURL_POLL_IN);
    if ((what & CURL_POLL_OUT) && !watch->writing) self->wait_socket(watch, CURL_POLL_OUT);
    return 0;
  }

  static int on_close(void* user, curl_socket_t fd) {
    static_cast<CurlDriver*>(user)->remove_watch(fd);
    return ::close(fd);
  }

  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto* self = static_cast<CurlDriver*>(user);
    if (timeout_ms < 0) {
      self->timer_->cancel();
      return 0;
    }
    self->timer_->expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer_->async_wait(asio::bind_executor(
        *self->strand_, [self = self->shared_from_this()](const std::error_code& error) {
          if (error == asio::error::operation_aborted) return;
          self->act(CURL_SOCKET_TIMEOUT, 0);
        }));
    return 0;
  }

  void wait_socket(const std::shared_ptr<CurlSocketWatch>& watch, int direction) {
    const bool read = direction == CURL_POLL_IN;
    (read ? watch->reading : watch->writing) = true;
    watch->descriptor.async_wait(
        read ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write,
        asio::bind_executor(
            *strand_, [self = shared_from_this(), watch, direction](const std::error_code& error) {
              self->on_socket_ready(watch, direction, error);
            }));
  }

  void on_socket_ready(const std::shared_ptr<CurlSocketWatch>& watch, int direction,
                       const std::error_code& error) {
    const bool read = direction == CURL_POLL_IN;
    (read ? watch->reading : watch->writing) = false;
    if (error == asio::error::operation_aborted) return;
    if (!current(watch) || !(watch->wanted & direction)) return;
    act(watch->fd, error ? CURL_CSELECT_ERR : (read ? CURL_CSELECT_IN : CURL_CSELECT_OUT));
    // curl tells only changes of interest: a socket it still wants is waited on again here.
    const bool pending = read ? watch->reading : watch->writing;
    if (!error && current(watch) && (watch->wanted & direction) && !pending) {
      wait_socket(watch, direction);
    }
  }

  bool current(const std::shared_ptr<CurlSocketWatch>& watch) const {
    auto found = sockets_.find(watch->fd);
    return found != sockets_.end() && found->second == watch;
  }

  void remove_watch(curl_socket_t fd) {
    auto found = sockets_.find(fd);
    if (found == sockets_.end()) return;
    forget(*found->second);
    sockets_.erase(found);
  }

  static void forget(CurlSocketWatch& watch) {
    if (watch.descriptor.is_open()) (void)watch.descriptor.release();
  }

  //! Lets curl act on a socket (or its timer), then takes what finished.
  void act(curl_socket_t fd, int events) {
    CurlGateScope gate;
    if (!gate || !multi_) return;
    int running = 0;
    curl_multi_socket_action(multi_, fd, events, &running);
    queue_arrived();  // before a finished transfer's end is queued
    collect_done();
  }

  //! Queues to their readers the body bytes curl handed over during the calls just made.
  void queue_arrived() {
    for (const std::shared_ptr<CurlTransfer>& transfer : arrivals_) {
      if (!deliver_arrived(*transfer)) abort(transfer);
    }
    arrivals_.clear();
  }

  //! False when the reader has gone: the transfer has nobody left to deliver to.
  static bool deliver_arrived(CurlTransfer& t) {
    if (t.arrived.empty()) return true;
    auto chunk = std::make_shared<const std::vector<std::uint8_t>>(std::move(t.arrived));
    t.arrived = {};
    t.idle_since = TransferClock::now();
    return t.body_items->send(ByteStreamItem(std::move(chunk))).has_value();
  }

  void collect_done() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      auto found = transfers_.find(message->easy_handle);
      if (found == transfers_.end()) continue;
      std::shared_ptr<CurlTransfer> transfer = found->second;
      on_done(transfer, message->data.result);
    }
  }

  std::mutex life_mutex_;
  bool alive_ = true;
  std::optional<CurlStrand> strand_;
  std::optional<asio::steady_timer> timer_;
  CURLM* multi_ = nullptr;
  std::unordered_map<curl_socket_t, std::shared_ptr<CurlSocketWatch>> sockets_;
  std::unordered_map<CURL*, std::shared_ptr<CurlTransfer>> transfers_;
  // Transfers that were handed body bytes during the curl calls in progress.
  std::vector<std::shared_ptr<CurlTransfer>> arrivals_;
};

void abort_transfer(const std::shared_ptr<TransferControl>& control) {
  if (!control || !control->driver) return;
  control->driver->post([control] {
    if (auto transfer = control->transfer.lock()) control->driver->abort(transfer);
  });
}

CurlBodySource::~CurlBodySource() {
  abort_transfer(control_);
}

runtime::Awaitable<std::optional<ByteStreamItem>> CurlBodySource::next() {
  if (held_) {
    std::optional<ByteStreamItem> error = std::move(held_);
    held_.reset();
    co_return error;
  }
  std::optional<ByteStreamItem> item = co_await items_.recv();
  if (item && item->has_value()) {
    // A reader that falls behind takes what has piled up as one chunk: each item costs it a
    // wake-up, and a slow reader would otherwise stay behind. An error waits for the next call.
    std::size_t taken = (**item)->size();
    std::vector<ByteChunk> more;
    while (taken < kMergeUpToBytes) {
      auto next = items_.try_recv();
      if (!next) break;
      if (!next->has_value()) {
        held_ = std::move(*next);
        break;
      }
      taken += (**next)->size();
      more.push_back(std::move(**next));
    }
    if (!more.empty()) {
      std::vector<std::uint8_t> merged;
      merged.reserve(taken);
      merged.insert(merged.end(), (**item)->begin(), (**item)->end());
      for (const ByteChunk& chunk : more) merged.insert(merged.end(), chunk->begin(), chunk->end());
      item.emplace(std::make_shared<const std::vector<std::uint8_t>>(std::move(merged)));
    }
    bool resume = false;
    {
      std::lock_guard lock(flow_->mutex);
      flow_->unread -= taken;
      if (flow_->paused && flow_->unread <= kResumeAtBytes) {
        flow_->paused = false;
        resume = true;
      }
    }
    if (resume) {
      control_->driver->post([control = control_] {
        if (auto transfer = control->transfer.lock()) control->driver->resume(transfer);
      });
    }
  }
  co_return item;
}

// One driver per io_context, made on first use. Registered after the Asio services it uses (it
// makes them while it is built), so that it shuts down before them.
class CurlService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit CurlService(asio::io_context& io) : service(io) {
    asio::posix::stream_descriptor registers_descriptor_service(io);
    auto driver = std::make_shared<CurlDriver>(io);
    if (driver->open()) driver_ = std::move(driver);
  }

  std::shared_ptr<CurlDriver> driver() const { return driver_; }

 private:
  void shutdown() override {
    if (driver_) driver_->shutdown();
  }

  std::shared_ptr<CurlDriver> driver_;
};

asio::execution_context::id CurlService::id;

// Starts `transfer` on the runtime's driver and answers its control; `refuse` reports when
// there is no driver to start it on.
template <class Refuse>
std::shared_ptr<TransferControl> start_transfer(runtime::Runtime& runtime,
                                                std::shared_ptr<CurlTransfer> transfer,
                                                Refuse refuse) {
  std::shared_ptr<CurlDriver> driver =
      asio::use_service<CurlService>(runtime::io_context(runtime)).driver();
  if (!driver) {
    refuse(*transfer, "the HTTP transport could not be set up");
    return nullptr;
  }
  auto control = std::make_shared<TransferControl>(TransferControl{driver, transfer});
  // When the driver has stopped, the transfer is dropped here with its sender: the awaiting
  // task sees its receiver close.
  driver->post(
      [driver, transfer = std::move(transfer)]() mutable { driver->start(std::move(transfer)); });
  return control;
}

}  // namespace curl_impl

using curl_impl::abort_transfer;
using curl_impl::CurlTransfer;
using curl_impl::start_transfer;

TransferGuard::~TransferGuard() {
  abort_transfer(control_);
}

PendingSend start_send(runtime::Runtime& runtime, CurlRequest request,
                       const TransferSettings& settings) {
  auto [sender, receiver] = runtime::oneshot<SendOutcome>();
  auto transfer = std::make_shared<CurlTransfer>(std::move(request), settings);
  transfer->send_outcome = std::move(sender);
  auto control = start_transfer(runtime, std::move(transfer), [](CurlTransfer& t, const char* why) {
    t.send_outcome.send(std::unexpected(std::string(why)));
  });
  return PendingSend{std::move(receiver), TransferGuard(std::move(control))};
}

PendingStream start_stream(runtime::Runtime& runtime, CurlRequest request,
                           const TransferSettings& settings) {
  auto [sender, receiver] = runtime::oneshot<StreamOutcome>();
  auto transfer = std::make_shared<CurlTransfer>(std::move(request), settings);
  transfer->streaming = true;
  transfer->stream_head = std::move(sender);
  auto control = start_transfer(runtime, std::move(transfer), [](CurlTransfer& t, const char* why) {
    t.stream_head.send(std::unexpected(std::string(why)));
  });
  return PendingStream{std::move(receiver), TransferGuard(std::move(control))};
}

}  // namespace vornek::llm::detail
