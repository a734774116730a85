#include "h2/grpc_call_session.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <deque>
#include <limits>
#include <new>
#include <optional>
#include <string_view>

#include "common/fatal.hpp"
#include "common/percent_encoding.hpp"

namespace vornek::h2 {
namespace {

// The receive windows, the stream's and the connection's: a 4 MiB message arrives without
// waiting on a WINDOW_UPDATE. They bound nothing this session holds (nghttp2 counts DATA as
// consumed when it arrives, and the message limit bounds the buffer), only what the server may
// send ahead of our updates.
constexpr std::int32_t kReceiveWindow = 4 << 20;
// A chunk of output this large is handed out where nghttp2 made it; smaller ones (control
// frames, short DATA) are gathered into one write of about a TLS record. The buffer holds them
// and one DATA frame of nghttp2's largest (16 KiB and its header) without growing.
constexpr std::size_t kDirectChunk = 4096;
constexpr std::size_t kGatherBytes = 16 << 10;
constexpr std::size_t kGatherCapacity = kGatherBytes + (16 << 10) + 9;
// gRPC's message prefix: a flag byte (bit 0: compressed) and the length, u32 big-endian.
constexpr std::size_t kPrefixBytes = 5;
// SETTINGS and PING ACKs waiting for output() past this count make the server a flooder.
constexpr std::size_t kMaxOutboundAcks = 128;
// The entries a SETTINGS frame may hold; the servers we talk to send fewer than ten.
constexpr std::size_t kMaxSettingsEntries = 32;
// An HTTP/2 frame header: length (24 bits), type, flags, stream (31 bits).
constexpr std::size_t kFrameHeaderBytes = 9;
// How much of the library's own error text, or of a GOAWAY's debug data, a status quotes.
constexpr std::size_t kMaxQuotedText = 200;

constexpr std::string_view kUserAgent = "vornek-worker";

CallStatus status(int code, std::string message) {
  return CallStatus{code, std::move(message)};
}

// A grpc-status value: a code gRPC defines (0 to 16), in decimal.
std::optional<int> parsed_code(std::string_view text) {
  int code = -1;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, code);
  if (error != std::errc() || stop != end || code < 0 || code > 16) return std::nullopt;
  return code;
}

// gRPC's tables from HTTP to gRPC: a response's :status other than 200 (UNKNOWN when not
// listed), and a stream reset before the server's status (INTERNAL when not listed).
struct CodeOf {
  std::uint32_t from;
  int code;
};
constexpr CodeOf kCodeOfHttpStatus[] = {
    {400, status_code::kInternal},         {401, status_code::kUnauthenticated},
    {403, status_code::kPermissionDenied}, {404, status_code::kUnimplemented},
    {429, status_code::kUnavailable},      {502, status_code::kUnavailable},
    {503, status_code::kUnavailable},      {504, status_code::kUnavailable},
};
constexpr CodeOf kCodeOfReset[] = {
    {NGHTTP2_REFUSED_STREAM, status_code::kUnavailable},
    {NGHTTP2_CANCEL, status_code::kCancelled},
    {NGHTTP2_ENHANCE_YOUR_CALM, status_code::kResourceExhausted},
    {NGHTTP2_INADEQUATE_SECURITY, status_code::kPermissionDenied},
};

int code_of(std::span<const CodeOf> table, std::uint32_t from, int otherwise) {
  const auto found =
      std::find_if(table.begin(), table.end(), [&](const CodeOf& row) { return row.from == from; });
  return found == table.end() ? otherwise : found->code;
}

CallStatus status_of_http(int http_status) {
  return status(
      code_of(kCodeOfHttpStatus, static_cast<std::uint32_t>(http_status), status_code::kUnknown),
      "received HTTP status " + std::to_string(http_status) + " instead of a gRPC response");
}

int code_of_reset(std::uint32_t error_code) {
  return code_of(kCodeOfReset, error_code, status_code::kInternal);
}

// Text from the server (a GOAWAY's debug data) as a status may quote it: printable ASCII, short.
std::string quoted(std::span<const std::uint8_t> bytes) {
  std::string text;
  for (const std::uint8_t byte : bytes.first(std::min(bytes.size(), kMaxQuotedText)))
    text.push_back(byte >= 0x20 && byte < 0x7f ? static_cast<char>(byte) : '?');
  return text;
}

nghttp2_nv header(std::string_view name, std::string_view value) {
  // nghttp2 copies both (no NO_COPY flag): the pointers only have to last the submit call.
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

void check_allocation(int result) {
  if (result == NGHTTP2_ERR_NOMEM) throw std::bad_alloc();
}

class Nghttp2CallSession;

// nghttp2's callbacks are C: an exception must not leave them. Any that would (an allocation
// that failed, an owner's callback that threw) fails the session instead, as nghttp2 asks.
template <class Body>
auto guarded(void* self, Body&& body) noexcept
    -> decltype(body(*static_cast<Nghttp2CallSession*>(self))) {
  try {
    return body(*static_cast<Nghttp2CallSession*>(self));
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

//! The last header block received on the call's stream: what of it the call reads.
struct HeaderBlock {
  std::size_t bytes = 0;
  std::optional<int> http_status;
  std::optional<std::string> grpc_status;
  std::optional<std::string> grpc_message;
};

class Nghttp2CallSession final : public GrpcCallSession {
 public:
  Nghttp2CallSession(CallLimits limits, CallEvents& events);
  ~Nghttp2CallSession() override;
  Nghttp2CallSession(const Nghttp2CallSession&) = delete;
  Nghttp2CallSession& operator=(const Nghttp2CallSession&) = delete;

  void open(const CallRequest& request);

  void receive(std::span<const std::uint8_t> bytes) override;
  void fail(std::string why) override;
  bool send_message(std::span<const std::uint8_t> message) override;
  void close_send() override;
  bool sending_closed() const override { return send_closed_; }
  void cancel() override;
  void ping() override;
  std::span<const std::uint8_t> output() override;
  void consumed(std::size_t n) override;
  std::size_t queued_bytes() const override { return queued_bytes_; }
  std::uint64_t messages_out() const override { return messages_out_; }
  bool finished() override;

 private:
  using Callbacks =
      std::unique_ptr<nghttp2_session_callbacks, decltype(&nghttp2_session_callbacks_del)>;
  using Options = std::unique_ptr<nghttp2_option, decltype(&nghttp2_option_del)>;
  //! Every callback, each a trampoline into the member of its name.
  static Callbacks make_callbacks();
  //! The bounds on what the server may make the session queue or keep.
  static Options make_options();

  // nghttp2's callbacks, through the trampolines of make_callbacks().
  int on_begin_headers(const nghttp2_frame& frame);
  int on_header(const nghttp2_frame& frame, std::string_view name, std::string_view value);
  int on_frame_recv(const nghttp2_frame& frame);
  int on_data_chunk(std::int32_t stream_id, std::span<const std::uint8_t> data);
  int on_stream_close(std::int32_t stream_id, std::uint32_t error_code);
  int on_invalid_frame(const nghttp2_frame& frame, int library_error);
  int on_frame_not_send(const nghttp2_frame& frame, int library_error);
  int on_frame_send(const nghttp2_frame& frame);
  void on_library_error(std::string_view message);
  ssize_t read_outgoing(std::span<std::uint8_t> into, std::uint32_t& data_flags);

  //! Gives the bytes to nghttp2, and ends the call if that breaks the session.
  void read_frames(std::span<const std::uint8_t> bytes);
  //! Whether the server's first bytes, as far as they came, may be its SETTINGS preface.
  bool preface_may_be_settings(std::span<const std::uint8_t> bytes);
  void on_header_block_end(bool end_stream);
  void on_ping_ack(const std::uint8_t* opaque);
  bool start_incoming_message();
  void deliver_incoming_message();
  CallStatus status_of_trailers() const;

  //! Decides the call's status (the first decision wins) and, with `reset`, resets the stream
  //! if it is still open. Nothing reaches the owner after a decision but the status itself.
  void end_call(CallStatus decided, std::optional<std::uint32_t> reset);
  //! The reset a status from the server asks for: none when the server has ended the stream
  //! and we have too, else NO_ERROR, which stops our sending with nothing to cancel.
  std::optional<std::uint32_t> reset_after_server_end() const;
  //! Hands the decided status to the owner; at the end of every call that may decide one.
  void deliver_status();
  void resume_sending();
  void gather_output();
  std::span<const std::uint8_t> pending_output() const;
  void drop_output();
  std::string library_error_suffix() const;

  CallLimits limits_;
  CallEvents& events_;
  nghttp2_session* h2_ = nullptr;
  std::int32_t stream_id_ = -1;
  // Set while nghttp2 runs: receive() and output() may not run again inside it.
  bool in_nghttp2_ = false;

  // Sending: framed messages, the first perhaps partly given to nghttp2 already.
  std::deque<std::vector<std::uint8_t>> send_queue_;
  std::size_t send_front_offset_ = 0;
  std::size_t queued_bytes_ = 0;
  std::uint64_t messages_out_ = 0;
  bool send_closed_ = false;

  // Output: one chunk of nghttp2's (valid until its next mem_send) or gathered chunks.
  std::vector<std::uint8_t> gathered_;
  const std::uint8_t* direct_ = nullptr;
  std::size_t direct_size_ = 0;
  std::size_t written_ = 0;

  // Receiving: the server's first frame header, to check it is a SETTINGS frame.
  std::array<std::uint8_t, kFrameHeaderBytes> preface_{};
  std::size_t preface_have_ = 0;
  // Receiving: the message being reassembled, its prefix first.
  std::array<std::uint8_t, kPrefixBytes> prefix_{};
  std::size_t prefix_have_ = 0;
  std::size_t message_length_ = 0;
  std::vector<std::uint8_t> message_;
  HeaderBlock block_;
  std::string library_error_;
  std::uint64_t pings_sent_ = 0;
  std::uint64_t pings_acked_ = 0;

  // The end.
  bool decided_ = false;
  std::optional<CallStatus> undelivered_;
  bool delivered_ = false;
  bool stream_closed_ = false;
  bool reading_stopped_ = false;
  bool writing_stopped_ = false;
};

Nghttp2CallSession::Nghttp2CallSession(CallLimits limits, CallEvents& events)
    : limits_(limits), events_(events) {
  const Callbacks callbacks = make_callbacks();
  const Options options = make_options();
  check_allocation(
      nghttp2_session_client_new3(&h2_, callbacks.get(), this, options.get(), nullptr));
}

Nghttp2CallSession::Callbacks Nghttp2CallSession::make_callbacks() {
  nghttp2_session_callbacks* raw_callbacks = nullptr;
  check_allocation(nghttp2_session_callbacks_new(&raw_callbacks));
  Callbacks callbacks(raw_callbacks, &nghttp2_session_callbacks_del);
  nghttp2_session_callbacks_set_on_begin_headers_callback(
      callbacks.get(), [](nghttp2_session*, const nghttp2_frame* frame, void* self) {
        return guarded(self, [&](Nghttp2CallSession& s) { return s.on_begin_headers(*frame); });
      });
  nghttp2_session_callbacks_set_on_header_callback(
      callbacks.get(), [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                          std::size_t name_length, const std::uint8_t* value,
                          std::size_t value_length, std::uint8_t, void* self) {
        return guarded(self, [&](Nghttp2CallSession& s) {
          return s.on_header(*frame, {reinterpret_cast<const char*>(name), name_length},
                             {reinterpret_cast<const char*>(value), value_length});
        });
      });
  nghttp2_session_callbacks_set_on_frame_recv_callback(
      callbacks.get(), [](nghttp2_session*, const nghttp2_frame* frame, void* self) {
        return guarded(self, [&](Nghttp2CallSession& s) { return s.on_frame_recv(*frame); });
      });
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
      callbacks.get(), [](nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                          const std::uint8_t* data, std::size_t length, void* self) {
        return guarded(self, [&](Nghttp2CallSession& s) {
          return s.on_data_chunk(stream_id, {data, length});
        });
      });
  nghttp2_session_callbacks_set_on_stream_close_callback(
      callbacks.get(),
      [](nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* self) {
        return guarded(
            self, [&](Nghttp2CallSession& s) { return s.on_stream_close(stream_id, error_code); });
      });
  nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(
      callbacks.get(),
      [](nghttp2_session*, const nghttp2_frame* frame, int library_error, void* self) {
        return guarded(
            self, [&](Nghttp2CallSession& s) { return s.on_invalid_frame(*frame, library_error); });
      });
  nghttp2_session_callbacks_set_on_frame_not_send_callback(
      callbacks.get(),
      [](nghttp2_session*, const nghttp2_frame* frame, int library_error, void* self) {
        return guarded(self, [&](Nghttp2CallSession& s) {
          return s.on_frame_not_send(*frame, library_error);
        });
      });
  nghttp2_session_callbacks_set_on_frame_send_callback(
      callbacks.get(), [](nghttp2_session*, const nghttp2_frame* frame, void* self) {
        return guarded(self, [&](Nghttp2CallSession& s) { return s.on_frame_send(*frame); });
      });
  nghttp2_session_callbacks_set_error_callback2(
      callbacks.get(),
      [](nghttp2_session*, int, const char* message, std::size_t length, void* self) {
        return guarded(self, [&](Nghttp2CallSession& s) {
          s.on_library_error({message, length});
          return 0;
        });
      });
  return callbacks;
}

Nghttp2CallSession::Options Nghttp2CallSession::make_options() {
  nghttp2_option* raw_options = nullptr;
  check_allocation(nghttp2_option_new(&raw_options));
  Options options(raw_options, &nghttp2_option_del);
  // The server is untrusted: bound what it can make us queue or keep. Push is refused in our
  // SETTINGS, so no stream may be reserved for it either.
  nghttp2_option_set_max_outbound_ack(options.get(), kMaxOutboundAcks);
  nghttp2_option_set_max_settings(options.get(), kMaxSettingsEntries);
  nghttp2_option_set_max_reserved_remote_streams(options.get(), 0);
  // One request goes out per connection: a dynamic table for our header blocks would index
  // nothing worth the memory, whatever table size the server offers.
  nghttp2_option_set_max_deflate_dynamic_table_size(options.get(), 0);
  // Closed streams are kept only for RFC 7540 priorities, which this one call never uses.
  nghttp2_option_set_no_closed_streams(options.get(), 1);
  return options;
}

Nghttp2CallSession::~Nghttp2CallSession() {
  // Nothing more reaches the owner, whatever nghttp2 does while it frees the session.
  decided_ = true;
  undelivered_.reset();
  nghttp2_session_del(h2_);
}

void Nghttp2CallSession::open(const CallRequest& request) {
  const std::size_t header_limit = std::min<std::size_t>(limits_.max_header_list_bytes,
                                                         std::numeric_limits<std::uint32_t>::max());
  const std::array<nghttp2_settings_entry, 3> settings{{
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(header_limit)},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kReceiveWindow)},
  }};
  check_allocation(
      nghttp2_submit_settings(h2_, NGHTTP2_FLAG_NONE, settings.data(), settings.size()));
  check_allocation(
      nghttp2_session_set_local_window_size(h2_, NGHTTP2_FLAG_NONE, 0, kReceiveWindow));

  std::vector<nghttp2_nv> headers{
      header(":method", "POST"),        header(":scheme", request.scheme),
      header(":path", request.path),    header(":authority", request.authority),
      header("te", "trailers"),         header("content-type", "application/grpc"),
      header("user-agent", kUserAgent),
  };
  headers.reserve(headers.size() + request.metadata.size());
  for (const auto& [name, value] : request.metadata) headers.push_back(header(name, value));

  nghttp2_data_provider provider{};
  provider.source.ptr = this;
  provider.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t* buffer,
                              std::size_t length, std::uint32_t* data_flags, nghttp2_data_source*,
                              void* self) -> ssize_t {
    return guarded(self, [&](Nghttp2CallSession& s) {
      return s.read_outgoing({buffer, length}, *data_flags);
    });
  };
  stream_id_ =
      nghttp2_submit_request(h2_, nullptr, headers.data(), headers.size(), &provider, nullptr);
  // The first request of a fresh session has a stream: only memory can be missing.
  if (stream_id_ < 0) throw std::bad_alloc();
}

// --- The owner's calls ---------------------------------------------------------------------

void Nghttp2CallSession::receive(std::span<const std::uint8_t> bytes) {
  if (in_nghttp2_) fatal("GrpcCallSession::receive called from inside one of its callbacks");
  if (!reading_stopped_ && !bytes.empty()) {
    if (preface_may_be_settings(bytes)) {
      read_frames(bytes);
    } else {
      reading_stopped_ = true;
      nghttp2_session_terminate_session(h2_, NGHTTP2_PROTOCOL_ERROR);
      end_call(
          status(status_code::kInternal,
                 "the server does not speak HTTP/2 (a protocol error): its first bytes are \"" +
                     quoted(preface_) + "\", not a SETTINGS frame"),
          std::nullopt);
    }
  }
  deliver_status();
}

void Nghttp2CallSession::read_frames(std::span<const std::uint8_t> bytes) {
  in_nghttp2_ = true;
  const ssize_t result = nghttp2_session_mem_recv(h2_, bytes.data(), bytes.size());
  in_nghttp2_ = false;
  if (result < 0) {
    // The session is broken: it reads nothing more, and tells the server why if it can.
    reading_stopped_ = true;
    const int code = static_cast<int>(result);
    const bool ours = code == NGHTTP2_ERR_CALLBACK_FAILURE || code == NGHTTP2_ERR_NOMEM;
    nghttp2_session_terminate_session(h2_, ours ? NGHTTP2_INTERNAL_ERROR : NGHTTP2_PROTOCOL_ERROR);
    end_call(status(status_code::kInternal, std::string("the HTTP/2 session failed: ") +
                                                nghttp2_strerror(code) + library_error_suffix()),
             std::nullopt);
  } else if (!decided_ && nghttp2_session_want_read(h2_) == 0) {
    // nghttp2 ended the connection for a fault of the server's that it took care of alone.
    reading_stopped_ = true;
    end_call(status(status_code::kInternal,
                    "the HTTP/2 session ended on a protocol error" + library_error_suffix()),
             std::nullopt);
  }
}

void Nghttp2CallSession::fail(std::string why) {
  // The connection is gone: nothing is read or written any more.
  reading_stopped_ = true;
  writing_stopped_ = true;
  drop_output();
  end_call(status(status_code::kUnavailable, std::move(why)), std::nullopt);
  deliver_status();
}

bool Nghttp2CallSession::send_message(std::span<const std::uint8_t> message) {
  if (decided_ || send_closed_ || message.size() > std::numeric_limits<std::uint32_t>::max())
    return false;
  const auto length = static_cast<std::uint32_t>(message.size());
  const std::array<std::uint8_t, kPrefixBytes> prefix{
      0, static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
      static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  std::vector<std::uint8_t> framed;
  framed.reserve(kPrefixBytes + message.size());
  framed.insert(framed.end(), prefix.begin(), prefix.end());
  framed.insert(framed.end(), message.begin(), message.end());
  queued_bytes_ += framed.size();
  send_queue_.push_back(std::move(framed));
  resume_sending();
  return true;
}

void Nghttp2CallSession::close_send() {
  if (send_closed_) return;
  // Remembered after the end as well (sending_closed()); an ended call sends nothing more.
  send_closed_ = true;
  if (!decided_) resume_sending();
}

void Nghttp2CallSession::cancel() {
  end_call(status(status_code::kCancelled, "the call was cancelled"), NGHTTP2_CANCEL);
  deliver_status();
}

void Nghttp2CallSession::ping() {
  if (decided_ || writing_stopped_) return;
  // The PING's data is its number, so that only an ACK of a PING we sent counts.
  std::array<std::uint8_t, 8> opaque{};
  for (std::size_t i = 0; i < opaque.size(); ++i)
    opaque[i] = static_cast<std::uint8_t>(pings_sent_ >> (8 * (7 - i)));
  check_allocation(nghttp2_submit_ping(h2_, NGHTTP2_FLAG_NONE, opaque.data()));
  ++pings_sent_;
}

std::span<const std::uint8_t> Nghttp2CallSession::output() {
  if (in_nghttp2_) fatal("GrpcCallSession::output called from inside one of its callbacks");
  if (pending_output().empty() && !writing_stopped_) gather_output();
  deliver_status();
  return pending_output();
}

void Nghttp2CallSession::consumed(std::size_t n) {
  written_ += std::min(n, pending_output().size());
  if (pending_output().empty()) drop_output();
}

bool Nghttp2CallSession::finished() {
  return delivered_ && pending_output().empty() &&
         (writing_stopped_ || nghttp2_session_want_write(h2_) == 0);
}

// --- Output --------------------------------------------------------------------------------

void Nghttp2CallSession::gather_output() {
  drop_output();
  gathered_.reserve(kGatherCapacity);
  for (;;) {
    const std::uint8_t* chunk = nullptr;
    in_nghttp2_ = true;
    const ssize_t length = nghttp2_session_mem_send(h2_, &chunk);
    in_nghttp2_ = false;
    if (length < 0) {
      reading_stopped_ = true;
      writing_stopped_ = true;
      end_call(status(status_code::kInternal, std::string("the HTTP/2 session failed: ") +
                                                  nghttp2_strerror(static_cast<int>(length)) +
                                                  library_error_suffix()),
               std::nullopt);
      return;
    }
    if (length == 0) return;
    const auto size = static_cast<std::size_t>(length);
    if (gathered_.empty() && size >= kDirectChunk) {
      direct_ = chunk;
      direct_size_ = size;
      return;
    }
    gathered_.insert(gathered_.end(), chunk, chunk + size);
    if (gathered_.size() >= kGatherBytes) return;
  }
}

std::span<const std::uint8_t> Nghttp2CallSession::pending_output() const {
  if (direct_ != nullptr) return {direct_ + written_, direct_size_ - written_};
  return std::span<const std::uint8_t>(gathered_).subspan(written_);
}

void Nghttp2CallSession::drop_output() {
  gathered_.clear();
  direct_ = nullptr;
  direct_size_ = 0;
  written_ = 0;
}

ssize_t Nghttp2CallSession::read_outgoing(std::span<std::uint8_t> into, std::uint32_t& data_flags) {
  if (decided_) return NGHTTP2_ERR_DEFERRED;
  std::size_t filled = 0;
  while (filled < into.size() && !send_queue_.empty()) {
    const std::vector<std::uint8_t>& front = send_queue_.front();
    const std::size_t take = std::min(into.size() - filled, front.size() - send_front_offset_);
    std::memcpy(into.data() + filled, front.data() + send_front_offset_, take);
    filled += take;
    send_front_offset_ += take;
    if (send_front_offset_ == front.size()) {
      send_queue_.pop_front();
      send_front_offset_ = 0;
      ++messages_out_;
    }
  }
  queued_bytes_ -= filled;
  if (send_queue_.empty() && send_closed_) {
    data_flags |= NGHTTP2_DATA_FLAG_EOF;
  } else if (filled == 0) {
    // Nothing to send yet: send_message() or close_send() resumes the stream.
    return NGHTTP2_ERR_DEFERRED;
  }
  return static_cast<ssize_t>(filled);
}

void Nghttp2CallSession::resume_sending() {
  // Fails harmlessly when the stream's DATA is not deferred (nghttp2 is reading it, or the
  // HEADERS have not gone out yet): the read callback then finds the queue as it is now.
  if (!writing_stopped_) nghttp2_session_resume_data(h2_, stream_id_);
}

// --- What the server sends -----------------------------------------------------------------

bool Nghttp2CallSession::preface_may_be_settings(std::span<const std::uint8_t> bytes) {
  // nghttp2 would take an HTTP/1.1 reply for a frame it does not know and wait for megabytes
  // of it: a server that is not HTTP/2 shows in its first frame header.
  if (preface_have_ == kFrameHeaderBytes) return true;
  const std::size_t take = std::min(kFrameHeaderBytes - preface_have_, bytes.size());
  std::memcpy(preface_.data() + preface_have_, bytes.data(), take);
  preface_have_ += take;
  if (preface_have_ < kFrameHeaderBytes) return true;
  const bool on_connection =
      (preface_[5] & 0x7f) == 0 && preface_[6] == 0 && preface_[7] == 0 && preface_[8] == 0;
  return preface_[3] == NGHTTP2_SETTINGS && (preface_[4] & NGHTTP2_FLAG_ACK) == 0 && on_connection;
}

int Nghttp2CallSession::on_begin_headers(const nghttp2_frame& frame) {
  if (frame.hd.type == NGHTTP2_HEADERS && frame.hd.stream_id == stream_id_) block_ = {};
  return 0;
}

int Nghttp2CallSession::on_header(const nghttp2_frame& frame, std::string_view name,
                                  std::string_view value) {
  if (frame.hd.type != NGHTTP2_HEADERS || frame.hd.stream_id != stream_id_ || decided_) return 0;
  // nghttp2 does not hold the server to our SETTINGS_MAX_HEADER_LIST_SIZE: count here, before
  // any of it is kept.
  block_.bytes += name.size() + value.size();
  if (block_.bytes > limits_.max_header_list_bytes) {
    end_call(status(status_code::kResourceExhausted,
                    "received a header list larger than max (" +
                        std::to_string(limits_.max_header_list_bytes) + " bytes)"),
             NGHTTP2_CANCEL);
    // The stream is reset with our CANCEL; nghttp2 decodes the rest of the block and drops it.
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  if (name == ":status") {
    int http_status = 0;
    // nghttp2 has checked that :status is three digits.
    std::from_chars(value.data(), value.data() + value.size(), http_status);
    block_.http_status = http_status;
  } else if (name == "grpc-status") {
    block_.grpc_status = std::string(value);
  } else if (name == "grpc-message") {
    block_.grpc_message = std::string(value);
  }
  return 0;
}

int Nghttp2CallSession::on_frame_recv(const nghttp2_frame& frame) {
  const bool ours = frame.hd.stream_id == stream_id_;
  const bool end_stream = (frame.hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  switch (frame.hd.type) {
    case NGHTTP2_HEADERS:
      if (ours && !decided_) on_header_block_end(end_stream);
      break;
    case NGHTTP2_DATA:
      if (ours && end_stream && !decided_) {
        end_call(status(status_code::kUnknown, "the server ended the call without a grpc-status"),
                 reset_after_server_end());
      }
      break;
    case NGHTTP2_RST_STREAM:
      if (ours) {
        end_call(status(code_of_reset(frame.rst_stream.error_code),
                        std::string("the server reset the stream (") +
                            nghttp2_http2_strerror(frame.rst_stream.error_code) + ")"),
                 std::nullopt);
      }
      break;
    case NGHTTP2_GOAWAY:
      if (stream_id_ > frame.goaway.last_stream_id) {
        std::string why = std::string("the server is going away (") +
                          nghttp2_http2_strerror(frame.goaway.error_code) + ")";
        if (frame.goaway.opaque_data_len > 0)
          why += ": " + quoted({frame.goaway.opaque_data, frame.goaway.opaque_data_len});
        // nghttp2 closes the stream it left out itself.
        end_call(status(status_code::kUnavailable, std::move(why)), std::nullopt);
      }
      break;
    case NGHTTP2_PING:
      if ((frame.hd.flags & NGHTTP2_FLAG_ACK) != 0) on_ping_ack(frame.ping.opaque_data);
      break;
    default:
      break;
  }
  return 0;
}

void Nghttp2CallSession::on_header_block_end(bool end_stream) {
  if (block_.http_status) {
    const int http_status = *block_.http_status;
    if (http_status >= 100 && http_status < 200) return;  // informational: the response follows
    if (http_status != 200) {
      end_call(status_of_http(http_status),
               end_stream ? reset_after_server_end() : std::optional(NGHTTP2_CANCEL));
      return;
    }
    if (!end_stream) return;  // the response's headers; its messages follow
  }
  // Trailers, or a trailers-only response: nghttp2 has checked that they end the stream.
  CallStatus ended = status_of_trailers();
  if (ended.ok() && prefix_have_ > 0) {
    ended = status(status_code::kInternal, "the server ended the call inside a message");
  }
  end_call(std::move(ended), reset_after_server_end());
}

CallStatus Nghttp2CallSession::status_of_trailers() const {
  if (!block_.grpc_status)
    return status(status_code::kUnknown, "the server ended the call without a grpc-status");
  const std::optional<int> code = parsed_code(*block_.grpc_status);
  if (!code) {
    return status(status_code::kUnknown,
                  "the server's grpc-status is not a gRPC code: " +
                      quoted({reinterpret_cast<const std::uint8_t*>(block_.grpc_status->data()),
                              block_.grpc_status->size()}));
  }
  // grpc-message is percent-encoded; gRPC asks that a broken escape be kept, not dropped.
  return status(*code,
                block_.grpc_message ? common::percent_decode_lenient(*block_.grpc_message) : "");
}

int Nghttp2CallSession::on_data_chunk(std::int32_t stream_id, std::span<const std::uint8_t> data) {
  if (stream_id != stream_id_) return 0;
  while (!data.empty() && !decided_) {
    if (prefix_have_ < kPrefixBytes) {
      const std::size_t take = std::min(kPrefixBytes - prefix_have_, data.size());
      std::memcpy(prefix_.data() + prefix_have_, data.data(), take);
      prefix_have_ += take;
      data = data.subspan(take);
      if (prefix_have_ < kPrefixBytes) break;
      if (!start_incoming_message()) break;
      if (message_length_ == 0) deliver_incoming_message();
      continue;
    }
    const std::size_t take = std::min(message_length_ - message_.size(), data.size());
    message_.insert(message_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
    data = data.subspan(take);
    if (message_.size() == message_length_) deliver_incoming_message();
  }
  return 0;
}

bool Nghttp2CallSession::start_incoming_message() {
  const std::uint8_t flags = prefix_[0];
  const std::size_t length = (std::size_t{prefix_[1]} << 24) | (std::size_t{prefix_[2]} << 16) |
                             (std::size_t{prefix_[3]} << 8) | std::size_t{prefix_[4]};
  if ((flags & 1) != 0) {
    end_call(status(status_code::kInternal,
                    "received a compressed message, but no compression was negotiated"),
             NGHTTP2_CANCEL);
    return false;
  }
  if (flags != 0) {
    end_call(status(status_code::kInternal,
                    "received a message with unknown flags " + std::to_string(flags)),
             NGHTTP2_CANCEL);
    return false;
  }
  // Checked before anything is kept for it: the prefix alone may claim 4 GiB.
  if (length > limits_.max_message_bytes) {
    end_call(status(status_code::kResourceExhausted,
                    "received message larger than max (" + std::to_string(length) + " vs. " +
                        std::to_string(limits_.max_message_bytes) + ")"),
             NGHTTP2_CANCEL);
    return false;
  }
  message_length_ = length;
  message_.clear();
  message_.reserve(length);
  return true;
}

void Nghttp2CallSession::deliver_incoming_message() {
  // Reset first: the owner may send, cancel or fail from inside on_message.
  std::vector<std::uint8_t> message = std::move(message_);
  message_ = {};
  prefix_have_ = 0;
  message_length_ = 0;
  events_.on_message(std::move(message));
}

void Nghttp2CallSession::on_ping_ack(const std::uint8_t* opaque) {
  std::uint64_t number = 0;
  for (std::size_t i = 0; i < 8; ++i) number = (number << 8) | opaque[i];
  // ACKs come in order; one for a PING we never sent, or one acked already, is ignored.
  if (number < pings_acked_ || number >= pings_sent_) return;
  pings_acked_ = number + 1;
  if (!decided_) events_.on_ping_ack();
}

int Nghttp2CallSession::on_stream_close(std::int32_t stream_id, std::uint32_t error_code) {
  if (stream_id != stream_id_) return 0;
  stream_closed_ = true;
  // Closed without a status: nghttp2 reset the stream for a fault of the server's.
  end_call(status(code_of_reset(error_code), std::string("the stream closed before a status (") +
                                                 nghttp2_http2_strerror(error_code) + ")" +
                                                 library_error_suffix()),
           std::nullopt);
  return 0;
}

int Nghttp2CallSession::on_invalid_frame(const nghttp2_frame& frame, int library_error) {
  // A fault on the call's stream or on the connection ends the call; nghttp2 has queued the
  // RST_STREAM or GOAWAY that says so.
  if (frame.hd.stream_id == stream_id_ || frame.hd.stream_id == 0) {
    end_call(status(status_code::kInternal, std::string("the server broke the protocol: ") +
                                                nghttp2_strerror(library_error) +
                                                library_error_suffix()),
             std::nullopt);
  }
  return 0;
}

int Nghttp2CallSession::on_frame_not_send(const nghttp2_frame& frame, int library_error) {
  if (frame.hd.stream_id == stream_id_ &&
      (frame.hd.type == NGHTTP2_HEADERS || frame.hd.type == NGHTTP2_DATA)) {
    end_call(status(status_code::kInternal, std::string("the request could not be sent: ") +
                                                nghttp2_strerror(library_error)),
             std::nullopt);
  }
  return 0;
}

int Nghttp2CallSession::on_frame_send(const nghttp2_frame& frame) {
  // nghttp2 queues the GOAWAY of a connection error it found on its own, without a callback;
  // its debug data says what the error was.
  if (frame.hd.type == NGHTTP2_GOAWAY) {
    std::string why = std::string("the HTTP/2 session ended on a protocol error (") +
                      nghttp2_http2_strerror(frame.goaway.error_code);
    if (frame.goaway.opaque_data_len > 0)
      why += ": " + quoted({frame.goaway.opaque_data, frame.goaway.opaque_data_len});
    end_call(status(status_code::kInternal, why + ")"), std::nullopt);
  }
  return 0;
}

void Nghttp2CallSession::on_library_error(std::string_view message) {
  library_error_.assign(message.substr(0, kMaxQuotedText));
}

std::string Nghttp2CallSession::library_error_suffix() const {
  return library_error_.empty() ? std::string() : " (" + library_error_ + ")";
}

// --- The end -------------------------------------------------------------------------------

void Nghttp2CallSession::end_call(CallStatus decided, std::optional<std::uint32_t> reset) {
  if (decided_) return;
  decided_ = true;
  undelivered_ = std::move(decided);
  // What the call held is of no use any more.
  message_ = {};
  prefix_have_ = 0;
  send_queue_.clear();
  send_front_offset_ = 0;
  queued_bytes_ = 0;
  if (reset && !stream_closed_ && !writing_stopped_) {
    check_allocation(nghttp2_submit_rst_stream(h2_, NGHTTP2_FLAG_NONE, stream_id_, *reset));
  }
}

std::optional<std::uint32_t> Nghttp2CallSession::reset_after_server_end() const {
  // A stream both sides ended is closed: nothing may be sent on it.
  if (nghttp2_session_get_stream_local_close(h2_, stream_id_) == 1) return std::nullopt;
  return NGHTTP2_NO_ERROR;
}

void Nghttp2CallSession::deliver_status() {
  if (!undelivered_) return;
  CallStatus ended = std::move(*undelivered_);
  undelivered_.reset();
  delivered_ = true;
  events_.on_status(std::move(ended));
}

}  // namespace

std::unique_ptr<GrpcCallSession> GrpcCallSession::start(const CallRequest& request,
                                                        CallLimits limits, CallEvents& events) {
  auto session = std::make_unique<Nghttp2CallSession>(limits, events);
  session->open(request);
  return session;
}

}  // namespace vornek::h2
