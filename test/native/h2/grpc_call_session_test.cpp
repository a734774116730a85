/*
 * Runs single gRPC calls of a GrpcCallSession against an nghttp2 server session in the same
 * process, with no socket or thread, so that each byte and its order are under the test's control.
 * Tests queue server frames on a FakeServer, and nothing travels until Call::shuttle() moves the
 * bytes both ways and comes to rest. A Recorder collects what the session reports to its owner and
 * fails the test on an event that follows the status, while the server keeps what the client sent.
 * Where a peer must break the protocol, raw frames go straight into the client's receive()
 * instead. The last test records server replies, replays them into a fresh session and can save
 * them as seeds for a fuzz target.
 */
#include "h2/grpc_call_session.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "h2_frames.hpp"

namespace grpc_call_session_test {

namespace {

using vornek::h2::CallEvents;
using vornek::h2::CallLimits;
using vornek::h2::CallRequest;
using vornek::h2::CallStatus;
using vornek::h2::GrpcCallSession;
using vornek::testing::raw_frame;
namespace code = vornek::h2::status_code;

using Bytes = std::vector<std::uint8_t>;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The first stream a client opens in HTTP/2 has the id 1, and each session here carries one call,
// so the server's frames and the raw ones all name this stream.
constexpr std::int32_t kStream = 1;

Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

//! A message as gRPC frames it; `declared` claims another length than the bytes have.
Bytes grpc_frame(const Bytes& message, std::uint8_t flags = 0,
                 std::optional<std::uint32_t> declared = std::nullopt) {
  // The prefix is one flag byte and a four-byte big-endian length. With "abc" and `declared` at 1
  // << 30 the result is 00 40 00 00 00 followed by the three bytes, a prefix that promises far
  // more than comes.
  const std::uint32_t length = declared.value_or(static_cast<std::uint32_t>(message.size()));
  Bytes framed{flags, static_cast<std::uint8_t>(length >> 24),
               static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 8),
               static_cast<std::uint8_t>(length)};
  framed.insert(framed.end(), message.begin(), message.end());
  return framed;
}

// Joins messages into the payload of one DATA frame, or raw frames into one stretch of input.
// Nothing is put between the parts, so each must already carry its own prefix or frame header.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

//! The gRPC messages in a request body; fails the test on a malformed one.
std::vector<Bytes> messages_in(const Bytes& body) {
  std::vector<Bytes> messages;
  std::size_t at = 0;
  while (at < body.size()) {
    // EXPECT_LE records the failure but goes on, so the test below it repeats the condition to
    // leave the loop before the prefix is read past the end of the body.
    EXPECT_LE(at + 5, body.size());
    if (at + 5 > body.size()) break;
    // A flag of zero means uncompressed, the one form this parser accepts from the client.
    EXPECT_EQ(body[at], 0);
    // Widened to size_t before the shifts, so that a high first byte can't overflow an int. The
    // length bytes 00 00 9c 40 give 0x9c * 256 + 0x40 = 40000.
    const std::size_t length = (std::size_t{body[at + 1]} << 24) |
                               (std::size_t{body[at + 2]} << 16) |
                               (std::size_t{body[at + 3]} << 8) | body[at + 4];
    EXPECT_LE(at + 5 + length, body.size());
    // A message cut short is left out and ends the loop; the complete ones before it are still
    // returned.
    if (at + 5 + length > body.size()) break;
    messages.emplace_back(body.begin() + static_cast<std::ptrdiff_t>(at + 5),
                          body.begin() + static_cast<std::ptrdiff_t>(at + 5 + length));
    at += 5 + length;
  }
  return messages;
}

// nghttp2_nv has non-const pointers although nghttp2 only reads through them here, hence the
// casts. The result points into the header's strings, which must outlive its use; with
// NGHTTP2_NV_FLAG_NONE nghttp2 makes its own copies when the list is submitted.
nghttp2_nv nv(const std::pair<std::string, std::string>& header) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(header.first.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(header.second.data())),
                    header.first.size(), header.second.size(), NGHTTP2_NV_FLAG_NONE};
}

// The entries borrow from `headers`, so the list must not outlive it. The callers keep the headers
// in a parameter or a member until the submit call has returned.
std::vector<nghttp2_nv> nvs(const Headers& headers) {
  std::vector<nghttp2_nv> list;
  for (const auto& header : headers) list.push_back(nv(header));
  return list;
}

// The server's side: an nghttp2 server session without I/O, which records what the client sent
// and replies with exactly the frames a test asks for (each DATA frame as given).
class FakeServer {
 public:
  // The callbacks are lambdas without captures, as a C function pointer requires. They reach the
  // object through `self`, the user data handed to nghttp2_session_server_new(), and return 0 to
  // let the session go on.
  FakeServer() {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame*, const std::uint8_t* name,
                      std::size_t name_length, const std::uint8_t* value, std::size_t value_length,
                      std::uint8_t, void* self) {
          auto& server = *static_cast<FakeServer*>(self);
          // Appended in order of arrival, so a test can compare the order of the headers as well
          // as their values.
          server.request_headers.emplace_back(
              std::string(reinterpret_cast<const char*>(name), name_length),
              std::string(reinterpret_cast<const char*>(value), value_length));
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        callbacks, [](nghttp2_session*, std::uint8_t, std::int32_t, const std::uint8_t* data,
                      std::size_t length, void* self) {
          auto& body = static_cast<FakeServer*>(self)->request_body;
          // nghttp2 hands over DATA in pieces that need not match frames or gRPC messages. They
          // are joined here and taken apart later by messages_in().
          body.insert(body.end(), data, data + length);
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* self) {
          auto& server = *static_cast<FakeServer*>(self);
          // The client's side may end on either kind of frame, so END_STREAM is looked for on
          // both.
          if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
              (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0)
            server.request_ended = true;
          if (frame->hd.type == NGHTTP2_RST_STREAM)
            server.reset_code = frame->rst_stream.error_code;
          if (frame->hd.type == NGHTTP2_GOAWAY) server.goaway_code = frame->goaway.error_code;
          return 0;
        });
    nghttp2_session_server_new(&h2_, callbacks, this);
    // The session took its own copy of the callbacks, so the set can be freed at once.
    nghttp2_session_callbacks_del(callbacks);
    // A server must open its side of the connection with a SETTINGS frame, and nghttp2 sends one
    // only when it is submitted. It waits in the session until the first drain().
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
    nghttp2_submit_settings(h2_, NGHTTP2_FLAG_NONE, settings, 1);
  }
  ~FakeServer() { nghttp2_session_del(h2_); }
  // The session holds `this` as its user data, so a copy would share one session whose callbacks
  // still write to the first object, and both destructors would free it.
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  nghttp2_session* session() { return h2_; }

  void receive(std::span<const std::uint8_t> bytes) {
    // Returns the number of bytes taken or a negative error code, which the failure text turns
    // into words. The ASSERT leaves this method only; the test itself goes on.
    const ssize_t taken = nghttp2_session_mem_recv(h2_, bytes.data(), bytes.size());
    ASSERT_EQ(taken, static_cast<ssize_t>(bytes.size()))
        << nghttp2_strerror(static_cast<int>(taken));
  }
  //! Everything the server has to send now.
  Bytes drain() {
    Bytes out;
    const std::uint8_t* chunk = nullptr;
    // The chunk belongs to nghttp2 and lasts only until the next call, so it is copied out first.
    // Zero means nothing is left to send, and a negative error ends the loop too.
    for (ssize_t n; (n = nghttp2_session_mem_send(h2_, &chunk)) > 0;)
      out.insert(out.end(), chunk, chunk + n);
    return out;
  }

  void send_headers(const Headers& headers, bool end_stream = false) {
    const auto list = nvs(headers);
    // Submitting only queues the frame; it leaves with the next drain(). The stream must exist
    // already, so the client's request has to have arrived before a test replies.
    ASSERT_EQ(nghttp2_submit_headers(h2_, end_stream ? NGHTTP2_FLAG_END_STREAM : NGHTTP2_FLAG_NONE,
                                     kStream, nullptr, list.data(), list.size(), nullptr),
              0);
  }
  void send_ok_headers() {
    send_headers({{":status", "200"}, {"content-type", "application/grpc"}});
  }
  //! DATA frames, one per element, after those queued already.
  void send_data(std::vector<Bytes> frames) {
    // Each element is handed to nghttp2 by a read() of its own, which keeps the frame boundaries
    // the test chose. Only an element larger than nghttp2 asks for at once is split further.
    for (Bytes& frame : frames) data_frames_.push_back(std::move(frame));
    provide_data();
  }
  //! Ends the stream with the DATA queued, without trailers.
  void end_with_data() {
    // Takes effect after the queue is empty, because read() looks at the queued frames first.
    end_with_data_ = true;
    provide_data();
  }
  void send_trailers(const Headers& trailers) {
    // Without a data provider nothing is queued ahead of the trailers, so they can go out directly
    // as a HEADERS frame that ends the stream.
    if (!providing_) {
      send_headers(trailers, true);
      return;
    }
    // With a provider, DATA may still be queued, and trailers submitted now could overtake it.
    // They are kept for read(), which submits them once the queue is empty.
    trailers_ = trailers;
    // Wakes a provider that had nothing to give. The result is ignored because a provider that
    // isn't deferred refuses the call and will come to the trailers by itself.
    nghttp2_session_resume_data(h2_, kStream);
  }
  // The message is sent as given, so a test that needs percent-encoding writes it out. An empty
  // one leaves the grpc-message header out altogether.
  void send_status(int status, const std::string& message = "") {
    Headers trailers{{"grpc-status", std::to_string(status)}};
    if (!message.empty()) trailers.emplace_back("grpc-message", message);
    send_trailers(trailers);
  }
  void reset(std::uint32_t error_code) {
    // DATA still queued for the stream is dropped for the reset, so a test that wants it to arrive
    // calls shuttle() first.
    nghttp2_submit_rst_stream(h2_, NGHTTP2_FLAG_NONE, kStream, error_code);
  }
  // `last_stream_id` is the highest stream the server says it handled: 0 leaves kStream out, while
  // kStream itself lets the call go on.
  void goaway(std::int32_t last_stream_id, std::uint32_t error_code, std::string_view debug = "") {
    nghttp2_submit_goaway(h2_, NGHTTP2_FLAG_NONE, last_stream_id, error_code,
                          reinterpret_cast<const std::uint8_t*>(debug.data()), debug.size());
  }
  void ping() { nghttp2_submit_ping(h2_, NGHTTP2_FLAG_NONE, nullptr); }

  Headers request_headers;
  Bytes request_body;
  bool request_ended = false;
  // Optional because NGHTTP2_NO_ERROR is 0: an empty value means that no RST_STREAM came, which is
  // different from a reset without an error.
  std::optional<std::uint32_t> reset_code;
  std::optional<std::uint32_t> goaway_code;

 private:
  void provide_data() {
    // nghttp2 accepts one DATA submission at a time for a stream. The first call makes it, and
    // later calls only wake it so that it reads what was queued since.
    if (providing_) {
      nghttp2_session_resume_data(h2_, kStream);
      return;
    }
    providing_ = true;
    nghttp2_data_provider provider{};
    provider.source.ptr = this;
    provider.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t* buffer,
                                std::size_t length, std::uint32_t* flags, nghttp2_data_source*,
                                void* self) -> ssize_t {
      return static_cast<FakeServer*>(self)->read(buffer, length, *flags);
    };
    // END_STREAM is not set on the first frame: nghttp2 applies it when read() reports the end,
    // and not even then if read() asks for trailers to follow.
    ASSERT_EQ(nghttp2_submit_data(h2_, NGHTTP2_FLAG_END_STREAM, kStream, &provider), 0);
  }
  // Called by nghttp2 whenever it can send DATA. The order of the branches is the order on the
  // wire: queued frames, then trailers or a bare end, and otherwise a pause.
  ssize_t read(std::uint8_t* buffer, std::size_t length, std::uint32_t& flags) {
    if (!data_frames_.empty()) {
      Bytes& frame = data_frames_.front();
      // The buffer may be smaller than the frame. With a length of 16384, a frame of 20000 bytes
      // goes out as 16384 and then 3616, its rest staying at the front of the queue between the
      // calls.
      const std::size_t take = std::min(length, frame.size());
      std::memcpy(buffer, frame.data(), take);
      frame.erase(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(take));
      if (frame.empty()) data_frames_.pop_front();
      return static_cast<ssize_t>(take);
    }
    if (trailers_) {
      // The end of the DATA is not the end of the stream here: the trailers' HEADERS frame carries
      // END_STREAM, so the flag is kept off the DATA.
      flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
      const auto list = nvs(*trailers_);
      nghttp2_submit_trailer(h2_, kStream, list.data(), list.size());
      return 0;
    }
    if (end_with_data_) {
      // Without trailers the DATA itself ends the stream, and the client gets no grpc-status.
      flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    // Tells nghttp2 to stop asking for this stream until nghttp2_session_resume_data() is called.
    // Returning 0 would not mean a pause.
    return NGHTTP2_ERR_DEFERRED;
  }

  nghttp2_session* h2_ = nullptr;
  std::deque<Bytes> data_frames_;
  // Set with the first DATA and never cleared, because the provider stays in place until the
  // stream ends. It also decides which way send_trailers() goes.
  bool providing_ = false;
  bool end_with_data_ = false;
  std::optional<Headers> trailers_;
};

// The owner's side: records every event and fails the test on any after the status.
struct Recorder : CallEvents {
  void on_message(std::vector<std::uint8_t> message) override {
    // ADD_FAILURE doesn't stop the test, and the message is still stored, so a later comparison of
    // the messages shows it too.
    if (!statuses.empty()) ADD_FAILURE() << "a message after the status";
    messages.push_back(std::move(message));
    // Runs inside the client's receive(), which is how the tests call the session from within its
    // own callback. The reference is to the stored element and holds only until another message is
    // appended.
    if (on_each_message) on_each_message(messages.back());
  }
  void on_status(CallStatus status) override {
    if (!statuses.empty()) ADD_FAILURE() << "a second status: " << status.message;
    statuses.push_back(std::move(status));
  }
  void on_ping_ack() override {
    if (!statuses.empty()) ADD_FAILURE() << "a ping ack after the status";
    ++ping_acks;
  }

  std::vector<Bytes> messages;
  std::vector<CallStatus> statuses;
  int ping_acks = 0;
  std::function<void(const Bytes&)> on_each_message;
};

// SendsGrpcRequestHeadersAndSettings spells these values out again, so a change here must be made
// there too. "https" is only a header value: the bytes here are never encrypted.
CallRequest worker_request() {
  return CallRequest{"https",
                     "cp.example:443",
                     "/vornek.controlplane.Worker/Session",
                     {{"authorization", "Bearer t0ken"}, {"x-vornek-worker", "w-1"}}};
}

// A client session and the fake server, their bytes moved in memory: `write_chunk` bytes of
// the client's output per write, `read_chunk` of the server's per receive().
struct Call {
  explicit Call(CallLimits limits = {}, std::size_t write_chunk_size = SIZE_MAX,
                std::size_t read_chunk_size = SIZE_MAX)
      : write_chunk(write_chunk_size), read_chunk(read_chunk_size) {
    client = GrpcCallSession::start(worker_request(), limits, events);
    // By the time a test's first line runs, the request and the SETTINGS of both sides have
    // crossed, so the server can reply on the stream at once.
    shuttle();
  }

  //! Moves bytes both ways until neither side has any to send.
  void shuttle() {
    // The bound turns two sides that keep answering each other into a test failure instead of a
    // hang.
    for (int round = 0; round < 100000; ++round) {
      bool moved = false;
      // output() is asked again after every consumed(), since what is left to write may have
      // changed.
      for (auto out = client->output(); !out.empty(); out = client->output()) {
        const std::size_t n = std::min(out.size(), write_chunk);
        // The server reads the bytes before consumed() gives them back, as `out` is a view of
        // memory the client holds.
        server.receive(out.first(n));
        client->consumed(n);
        moved = true;
      }
      const Bytes back = server.drain();
      // Kept whole and in order before being cut into chunks, so the recording doesn't depend on
      // `read_chunk`.
      to_client.insert(to_client.end(), back.begin(), back.end());
      // With SIZE_MAX the first pass takes everything and the step from 0 to SIZE_MAX ends the
      // loop. With 5 and 12 bytes the client gets 5, 5 and 2.
      for (std::size_t at = 0; at < back.size(); at += read_chunk) {
        client->receive(std::span(back).subspan(at, std::min(read_chunk, back.size() - at)));
        moved = true;
      }
      if (!moved) return;
    }
    FAIL() << "the bytes never stopped moving";
  }

  //! The call ended once with `expected_code`; nothing the owner or the server does after it
  //! reaches the owner, and the session finishes once its output is written.
  void expect_ended_once(int expected_code) {
    // A fatal check, because the next line reads the first status.
    ASSERT_EQ(events.statuses.size(), 1u);
    EXPECT_EQ(events.statuses[0].code, expected_code) << events.statuses[0].message;
    const std::size_t messages = events.messages.size();
    // From here on each call an owner could still make is tried on the ended session. None may
    // bring back an event or leave output behind.
    EXPECT_FALSE(client->send_message(bytes_of("late")));
    client->close_send();
    client->ping();
    client->cancel();
    // Built by hand and fed straight to the client, because the server's own session might refuse
    // to send on a stream that has ended.
    client->receive(raw_frame(NGHTTP2_DATA, 0, kStream, grpc_frame(bytes_of("late"))));
    client->receive(raw_frame(NGHTTP2_PING, NGHTTP2_FLAG_ACK, 0, Bytes(8, 0)));
    shuttle();
    // The connection closing after the end is the normal course of things and must not be reported
    // as a second status.
    client->fail("the connection closed");
    EXPECT_EQ(events.statuses.size(), 1u);
    EXPECT_EQ(events.messages.size(), messages);
    EXPECT_TRUE(client->output().empty());
    EXPECT_TRUE(client->finished());
  }

  // The session reports into this for as long as it lives. Declared before `client`, it is
  // destroyed after it.
  Recorder events;
  FakeServer server;
  std::unique_ptr<GrpcCallSession> client;
  Bytes to_client;  //!< every byte the server sent
  // At least 1, like `read_chunk`: with 0 the loops of shuttle() would never get further.
  std::size_t write_chunk;
  std::size_t read_chunk;
};

TEST(GrpcCallSession, SendsGrpcRequestHeadersAndSettings) {
  CallLimits limits;
  // An unusual value, so that finding it in the server's view of the settings shows it came from
  // the limits.
  limits.max_header_list_bytes = 12345;
  Call call(limits);
  const Headers expected{
      {":method", "POST"},
      {":scheme", "https"},
      {":path", "/vornek.controlplane.Worker/Session"},
      {":authority", "cp.example:443"},
      {"te", "trailers"},
      {"content-type", "application/grpc"},
      {"user-agent", "vornek-worker"},
      {"authorization", "Bearer t0ken"},
      {"x-vornek-worker", "w-1"},
  };
  // Compared as an ordered list. The pseudo-headers, whose names begin with a colon, must precede
  // the others in HTTP/2, and the caller's metadata comes last.
  EXPECT_EQ(call.server.request_headers, expected);
  nghttp2_session* server = call.server.session();
  EXPECT_EQ(nghttp2_session_get_remote_settings(server, NGHTTP2_SETTINGS_ENABLE_PUSH), 0u);
  EXPECT_EQ(nghttp2_session_get_remote_settings(server, NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE),
            12345u);
  // A 4 MiB message needs no WINDOW_UPDATE to wait on: the windows it may fill are large.
  EXPECT_GE(nghttp2_session_get_remote_settings(server, NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE),
            1u << 20);
  // INITIAL_WINDOW_SIZE covers streams alone. The connection has a window of its own, which starts
  // at 65535 bytes and grows only by WINDOW_UPDATE, so it is checked separately.
  EXPECT_GE(nghttp2_session_get_remote_window_size(server), 1 << 20);
  EXPECT_GE(nghttp2_session_get_stream_remote_window_size(server, kStream), 1 << 20);
  EXPECT_FALSE(call.server.request_ended);
  EXPECT_TRUE(call.events.statuses.empty());
}

TEST(GrpcCallSession, MessagesCrossBothWaysInOrderWhateverTheChunks) {
  struct Chunks {
    std::size_t write;
    std::size_t read;
  };
  // Whole buffers, then sizes that cut frames at shifting places, then single bytes, where every
  // frame header and message prefix arrives in pieces.
  for (const Chunks chunks : {Chunks{SIZE_MAX, SIZE_MAX}, Chunks{7, 5}, Chunks{1, 1}}) {
    SCOPED_TRACE(std::to_string(chunks.write) + " / " + std::to_string(chunks.read));
    Call call({}, chunks.write, chunks.read);
    const std::vector<Bytes> outgoing{bytes_of("first"), Bytes{}, Bytes(40000, 0xab),
                                      bytes_of("last")};
    for (const Bytes& message : outgoing) ASSERT_TRUE(call.client->send_message(message));
    // The count includes the five-byte prefix of each message: 40009 bytes of messages and 4 * 5
    // of prefixes make 40029. Nothing has been shuttled yet, so all of it is still queued.
    EXPECT_EQ(call.client->queued_bytes(), 5 + 0 + 40000 + 4 + 4 * 5u);
    call.client->close_send();
    // Refused although the messages before the close are still waiting; those must go out all the
    // same.
    EXPECT_FALSE(call.client->send_message(bytes_of("after close")));
    call.shuttle();
    EXPECT_EQ(call.client->queued_bytes(), 0u);
    EXPECT_EQ(messages_in(call.server.request_body), outgoing);
    EXPECT_TRUE(call.server.request_ended);

    // Three messages in one DATA frame, then one split across three (its prefix too).
    const Bytes split = grpc_frame(Bytes(3000, 0x5a));
    call.server.send_ok_headers();
    call.server.send_data(
        {concat({grpc_frame(bytes_of("a")), grpc_frame({}), grpc_frame(bytes_of("ccc"))}),
         Bytes(split.begin(), split.begin() + 2), Bytes(split.begin() + 2, split.begin() + 1000),
         Bytes(split.begin() + 1000, split.end())});
    call.shuttle();
    call.server.send_status(0);
    call.shuttle();
    const std::vector<Bytes> incoming{bytes_of("a"), Bytes{}, bytes_of("ccc"), Bytes(3000, 0x5a)};
    EXPECT_EQ(call.events.messages, incoming);
    EXPECT_FALSE(call.server.reset_code);  // both sides ended: nothing to reset
    EXPECT_TRUE(call.client->finished());
    call.expect_ended_once(code::kOk);
  }
}

TEST(GrpcCallSession, FourMebibyteMessagesCrossBothWays) {
  Call call;
  // 4194304 bytes, exactly the default limit on a received message.
  const Bytes big(4 << 20, 0x42);
  // The server leaves its receive windows at HTTP/2's 65535 bytes, so the client has to stop and
  // wait for WINDOW_UPDATE frames many times before the message is through.
  ASSERT_TRUE(call.client->send_message(big));
  call.server.send_ok_headers();
  call.server.send_data({grpc_frame(big)});
  call.shuttle();
  ASSERT_EQ(call.events.messages.size(), 1u);
  EXPECT_EQ(call.events.messages[0], big);
  EXPECT_EQ(messages_in(call.server.request_body), std::vector<Bytes>{big});
}

TEST(GrpcCallSession, TrailersGiveTheStatusWithItsMessagePercentDecoded) {
  struct Case {
    const char* sent;
    const char* decoded;
  };
  // A percent sign without two hex digits after it stays as it is. In "%%41" the first sign is
  // followed by "%4" and is kept, then %41 becomes A, giving "%A". Hex digits count in either
  // case: 0x4a is J.
  const Case cases[] = {
      {"a%20b%2Fc", "a b/c"}, {"%E2%9C%93 done", "\xE2\x9C\x93 done"},
      {"100%", "100%"},       {"%zz and %4", "%zz and %4"},
      {"%%41", "%A"},         {"%4a%4A", "JJ"},
      {"plain", "plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    Call call;
    call.server.send_ok_headers();
    call.server.send_data({grpc_frame(bytes_of("reply"))});
    call.server.send_status(5, c.sent);
    call.shuttle();
    ASSERT_EQ(call.events.statuses.size(), 1u);
    EXPECT_EQ(call.events.statuses[0].message, c.decoded);
    EXPECT_EQ(call.events.messages, std::vector<Bytes>{bytes_of("reply")});
    // The server ended while we could still send: our side is stopped without an error.
    EXPECT_EQ(call.server.reset_code, NGHTTP2_NO_ERROR);
    call.expect_ended_once(5);
  }
}

TEST(GrpcCallSession, TrailersOnlyResponseGivesItsStatus) {
  Call call;
  // One HEADERS frame that ends the stream is both the response's headers and its trailers, so the
  // status has to be taken from the first header list.
  call.server.send_headers({{":status", "200"},
                            {"content-type", "application/grpc"},
                            {"grpc-status", "16"},
                            {"grpc-message", "token%20expired"}},
                           true);
  call.shuttle();
  ASSERT_EQ(call.events.statuses.size(), 1u);
  EXPECT_EQ(call.events.statuses[0].message, "token expired");
  call.expect_ended_once(code::kUnauthenticated);
}

TEST(GrpcCallSession, HttpStatusOtherThan200MapsAsGrpcDoes) {
  struct Case {
    int http;
    int grpc;
  };
  // 500 and 302 stand for the codes without a mapping of their own, which become kUnknown.
  const Case cases[] = {{400, code::kInternal},         {401, code::kUnauthenticated},
                        {403, code::kPermissionDenied}, {404, code::kUnimplemented},
                        {429, code::kUnavailable},      {502, code::kUnavailable},
                        {503, code::kUnavailable},      {504, code::kUnavailable},
                        {500, code::kUnknown},          {302, code::kUnknown}};
  for (const Case& c : cases) {
    // When the stream is left open no more frames follow, so the session has to end the call on
    // the headers alone.
    for (const bool end_stream : {false, true}) {
      SCOPED_TRACE(std::to_string(c.http) + (end_stream ? " ending the stream" : ""));
      Call call;
      call.server.send_headers({{":status", std::to_string(c.http)}, {"content-type", "text/html"}},
                               end_stream);
      call.shuttle();
      ASSERT_EQ(call.events.statuses.size(), 1u);
      EXPECT_NE(call.events.statuses[0].message.find(std::to_string(c.http)), std::string::npos)
          << call.events.statuses[0].message;
      // A response that goes on is cancelled; one that ended only stops our side.
      EXPECT_EQ(call.server.reset_code, end_stream ? NGHTTP2_NO_ERROR : NGHTTP2_CANCEL);
      call.expect_ended_once(c.grpc);
    }
  }
}

TEST(GrpcCallSession, AnEndWithoutAGoodStatusIsAnError) {
  struct Case {
    const char* name;
    std::function<void(FakeServer&)> end;
    int expected;
  };
  const Case cases[] = {
      {"trailers without grpc-status",
       [](FakeServer& s) {
         s.send_trailers({{"x-other", "1"}});
       },
       code::kUnknown},
      {"DATA ending the stream", [](FakeServer& s) { s.end_with_data(); }, code::kUnknown},
      {"grpc-status not a number",
       [](FakeServer& s) {
         s.send_trailers({{"grpc-status", "abc"}});
       },
       code::kUnknown},
      {"grpc-status out of range",
       [](FakeServer& s) {
         // One above 16, the highest status code gRPC defines.
         s.send_trailers({{"grpc-status", "17"}});
       },
       code::kUnknown},
      {"OK inside a message",
       [](FakeServer& s) {
         const Bytes framed = grpc_frame(bytes_of("cut short"));
         // The framed message is 5 + 9 = 14 bytes. Seven are sent, the prefix and "cu", so the OK
         // that follows arrives with a message still incomplete and can't be taken at its word.
         s.send_data({Bytes(framed.begin(), framed.begin() + 7)});
         s.send_status(0);
       },
       code::kInternal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Call call;
    call.server.send_ok_headers();
    c.end(call.server);
    call.shuttle();
    call.expect_ended_once(c.expected);
  }
}

// glibc gives a block this large its own mapping, which it counts whether or not it is touched:
// a buffer reserved for a length the server only claims shows here.
std::size_t mapped_heap_bytes() {
  return mallinfo2().hblkhd;
}

TEST(GrpcCallSession, OversizeMessageIsRefusedBeforeItIsBuffered) {
  Call call;
  // Taken after the session is set up, so that its own allocations don't count in the comparison.
  const std::size_t mapped_before = mapped_heap_bytes();
  call.server.send_ok_headers();
  // 1 GiB claimed, three bytes sent: a session that waited for the rest would wait forever.
  call.server.send_data({grpc_frame(bytes_of("abc"), 0, 1u << 30)});
  call.shuttle();
  ASSERT_EQ(call.events.statuses.size(), 1u);
  EXPECT_EQ(call.events.statuses[0].message,
            "received message larger than max (1073741824 vs. 4194304)");
  // The 256 MiB of slack leave room for other allocations but not for a buffer of the 1 GiB
  // claimed.
  EXPECT_LT(mapped_heap_bytes(), mapped_before + (256u << 20));
  EXPECT_EQ(call.server.reset_code, NGHTTP2_CANCEL);
  EXPECT_TRUE(call.events.messages.empty());
  call.expect_ended_once(code::kResourceExhausted);
}

TEST(GrpcCallSession, MessageLimitIsInclusive) {
  CallLimits limits;
  limits.max_message_bytes = 1024;
  for (const std::size_t size : {std::size_t{1024}, std::size_t{1025}}) {
    SCOPED_TRACE(size);
    Call call(limits);
    call.server.send_ok_headers();
    call.server.send_data({grpc_frame(Bytes(size, 1))});
    // Queued for both sizes. At 1025 bytes the message has been refused by the time this OK could
    // count, and the refusal must stand.
    call.server.send_status(0);
    call.shuttle();
    EXPECT_EQ(call.events.messages.size(), size <= 1024 ? 1u : 0u);
    call.expect_ended_once(size <= 1024 ? code::kOk : code::kResourceExhausted);
  }
}

TEST(GrpcCallSession, FlaggedMessagesAreRefused) {
  // 1 is gRPC's flag for a compressed message; the other two have no meaning in it. All must be
  // refused, not just the first.
  for (const std::uint8_t flags : {std::uint8_t{1}, std::uint8_t{2}, std::uint8_t{0x80}}) {
    SCOPED_TRACE(int{flags});
    Call call;
    call.server.send_ok_headers();
    // All three share one DATA frame: the message before the flagged one is delivered, and the one
    // after it must not be, although its bytes have arrived already.
    call.server.send_data({concat({grpc_frame(bytes_of("plain")), grpc_frame(bytes_of("z"), flags),
                                   grpc_frame(bytes_of("never"))})});
    call.shuttle();
    EXPECT_EQ(call.events.messages, std::vector<Bytes>{bytes_of("plain")});
    EXPECT_EQ(call.server.reset_code, NGHTTP2_CANCEL);
    call.expect_ended_once(code::kInternal);
  }
}

TEST(GrpcCallSession, HeaderListsAreBoundedEachOnItsOwn) {
  CallLimits limits;
  limits.max_header_list_bytes = 1024;
  struct Case {
    const char* name;
    std::size_t header_value;
    std::size_t trailer_value;
    int expected;
  };
  // In the last row names and values add up to 947 bytes for the headers and 921 for the trailers.
  // Each fits in 1024 and their sum of 1868 doesn't, so a count carried over from one list to the
  // next would fail it.
  const Case cases[] = {
      {"headers too large", 2000, 10, code::kResourceExhausted},
      {"trailers too large", 10, 2000, code::kResourceExhausted},
      {"each under the limit, together over it", 900, 900, code::kOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Call call(limits);
    call.server.send_headers({{":status", "200"},
                              {"content-type", "application/grpc"},
                              {"x-padding", std::string(c.header_value, 'h')}});
    call.server.send_data({grpc_frame(bytes_of("m"))});
    call.server.send_trailers(
        {{"grpc-status", "0"}, {"x-padding", std::string(c.trailer_value, 't')}});
    call.shuttle();
    if (c.expected != code::kOk) {
      EXPECT_EQ(call.server.reset_code, NGHTTP2_CANCEL);
    }
    call.expect_ended_once(c.expected);
  }
}

TEST(GrpcCallSession, ServerResetMapsAsGrpcDoes) {
  struct Case {
    std::uint32_t reset;
    int expected;
  };
  // The last row matters most: a reset without an error is still a failure, as the stream ended
  // with no grpc-status.
  const Case cases[] = {{NGHTTP2_REFUSED_STREAM, code::kUnavailable},
                        {NGHTTP2_CANCEL, code::kCancelled},
                        {NGHTTP2_ENHANCE_YOUR_CALM, code::kResourceExhausted},
                        {NGHTTP2_INADEQUATE_SECURITY, code::kPermissionDenied},
                        {NGHTTP2_INTERNAL_ERROR, code::kInternal},
                        {NGHTTP2_PROTOCOL_ERROR, code::kInternal},
                        {NGHTTP2_NO_ERROR, code::kInternal}};
  for (const Case& c : cases) {
    SCOPED_TRACE(nghttp2_http2_strerror(c.reset));
    Call call;
    call.server.send_ok_headers();
    call.server.send_data({grpc_frame(bytes_of("before"))});
    // Delivers the message before the reset is queued, which would otherwise take it along.
    call.shuttle();
    call.server.reset(c.reset);
    call.shuttle();
    EXPECT_EQ(call.events.messages, std::vector<Bytes>{bytes_of("before")});
    EXPECT_FALSE(call.server.reset_code);  // never a reset answering a reset
    call.expect_ended_once(c.expected);
  }
}

TEST(GrpcCallSession, GoawayEndsTheCallOnlyWhenItLeavesTheStreamOut) {
  {
    Call call;
    // The last stream handled is 0, below this call's stream 1, so the server will never answer
    // it. The debug text must reach the owner in the status message.
    call.server.goaway(0, NGHTTP2_NO_ERROR, "max_age");
    call.shuttle();
    ASSERT_EQ(call.events.statuses.size(), 1u);
    EXPECT_NE(call.events.statuses[0].message.find("max_age"), std::string::npos)
        << call.events.statuses[0].message;
    call.expect_ended_once(code::kUnavailable);
  }
  {
    Call call;
    // Here the stream is covered by the GOAWAY: it only forbids new streams, and the call must run
    // on to its own status.
    call.server.goaway(kStream, NGHTTP2_NO_ERROR);
    call.shuttle();
    EXPECT_TRUE(call.events.statuses.empty());
    call.server.send_ok_headers();
    call.server.send_data({grpc_frame(bytes_of("still here"))});
    call.server.send_status(0);
    call.shuttle();
    EXPECT_EQ(call.events.messages, std::vector<Bytes>{bytes_of("still here")});
    call.expect_ended_once(code::kOk);
  }
}

TEST(GrpcCallSession, PingAcksOnlyForOurPings) {
  Call call;
  call.client->ping();
  call.client->ping();
  call.shuttle();
  EXPECT_EQ(call.events.ping_acks, 2);
  // An ACK of a PING never sent, and the server's own PING (answered by nghttp2).
  call.client->receive(raw_frame(NGHTTP2_PING, NGHTTP2_FLAG_ACK, 0, Bytes(8, 7)));
  call.server.ping();
  call.shuttle();
  EXPECT_EQ(call.events.ping_acks, 2);
  EXPECT_TRUE(call.events.statuses.empty());
}

TEST(GrpcCallSession, CancelResetsTheStreamOnce) {
  Call call;
  call.server.send_ok_headers();
  call.shuttle();
  call.client->cancel();
  // Checked before shuttle(): the owner learns of the end from cancel() itself, and the RST_STREAM
  // is written afterwards.
  ASSERT_EQ(call.events.statuses.size(), 1u);
  call.shuttle();
  EXPECT_EQ(call.server.reset_code, NGHTTP2_CANCEL);
  EXPECT_TRUE(call.client->finished());
  call.expect_ended_once(code::kCancelled);
}

TEST(GrpcCallSession, CancelBeforeTheRequestWentOut) {
  Recorder events;
  // Built without Call, whose constructor would already have sent the request.
  auto client = GrpcCallSession::start(worker_request(), {}, events);
  client->cancel();
  ASSERT_EQ(events.statuses.size(), 1u);
  EXPECT_EQ(events.statuses[0].code, code::kCancelled);
  FakeServer server;
  for (auto out = client->output(); !out.empty(); out = client->output()) {
    // The server must still accept all that the client writes after such an early cancel:
    // receive() fails the test on bytes that nghttp2 rejects.
    server.receive(out);
    client->consumed(out.size());
  }
  EXPECT_TRUE(client->finished());
  EXPECT_EQ(events.statuses.size(), 1u);
}

TEST(GrpcCallSession, FailReportsOnceAndEndsAtOnce) {
  Call call;
  ASSERT_TRUE(call.client->send_message(bytes_of("unsent")));
  call.client->fail("connection reset by peer");
  ASSERT_EQ(call.events.statuses.size(), 1u);
  EXPECT_EQ(call.events.statuses[0].message, "connection reset by peer");
  // Unlike after cancel(), which leaves a reset to be written, the queued message is dropped and
  // the session is finished at once: there is no connection left to write to.
  EXPECT_TRUE(call.client->output().empty());
  EXPECT_TRUE(call.client->finished());
  call.expect_ended_once(code::kUnavailable);
}

// The owner asks sending_closed() instead of keeping its own flag: it must say whether
// close_send() was called, also when the call had already ended, and a close after the end
// must send nothing.
TEST(GrpcCallSession, SendingClosedIsRememberedAlsoAfterTheCallEnded) {
  for (const bool closed_before_the_end : {true, false}) {
    SCOPED_TRACE(closed_before_the_end ? "closed, then cancelled" : "cancelled, then closed");
    Call call;
    call.server.send_ok_headers();
    call.shuttle();
    EXPECT_FALSE(call.client->sending_closed());
    if (closed_before_the_end) {
      call.client->close_send();
      // Lets END_STREAM reach the server before the cancel, so that in this pass the request
      // counts as ended.
      call.shuttle();
      EXPECT_TRUE(call.server.request_ended);
    }
    call.client->cancel();
    // Writes out the reset first, so that the empty output checked below speaks for close_send()
    // alone.
    call.shuttle();
    call.client->close_send();
    EXPECT_TRUE(call.client->sending_closed());
    EXPECT_TRUE(call.client->output().empty());
    // In the second pass the server must not have seen the request end: the close came after the
    // cancel and is only remembered.
    EXPECT_EQ(call.server.request_ended, closed_before_the_end);
    EXPECT_FALSE(call.client->send_message(bytes_of("late")));
  }
}

TEST(GrpcCallSession, AProtocolFaultEndsTheCallAndTheSessionReadsNoMore) {
  struct Case {
    const char* name;
    Bytes fault;
  };
  // A server's first frame must be SETTINGS, so the rows built of frames open with a valid empty
  // one and the fault lies in the second. Five bytes are a broken length because each setting
  // takes six.
  const Case cases[] = {
      {"an HTTP/1.1 reply", bytes_of("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")},
      {"DATA on the connection's stream",
       concat({raw_frame(NGHTTP2_SETTINGS, 0, 0, {}),
               raw_frame(NGHTTP2_DATA, 0, 0, grpc_frame(bytes_of("x")))})},
      {"a SETTINGS frame of a broken length",
       concat({raw_frame(NGHTTP2_SETTINGS, 0, 0, {}),
               raw_frame(NGHTTP2_SETTINGS, 0, 0, Bytes(5, 0))})},
      // A fault of the stream's alone, which nghttp2 answers with a RST_STREAM of its own.
      {"DATA before the response's headers",
       concat({raw_frame(NGHTTP2_SETTINGS, 0, 0, {}),
               raw_frame(NGHTTP2_DATA, 0, kStream, grpc_frame(bytes_of("x")))})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder events;
    auto client = GrpcCallSession::start(worker_request(), {}, events);
    client->receive(c.fault);
    // nghttp2 answers some faults with a GOAWAY alone: the status may come as it is written.
    for (auto out = client->output(); !out.empty(); out = client->output())
      client->consumed(out.size());
    ASSERT_EQ(events.statuses.size(), 1u);
    EXPECT_EQ(events.statuses[0].code, code::kInternal);
    std::string message = events.statuses[0].message;
    // Lowercased because the texts differ in case between faults. The lambda takes unsigned char
    // since std::tolower() is undefined for a negative char.
    std::transform(message.begin(), message.end(), message.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    EXPECT_NE(message.find("protocol"), std::string::npos) << message;
    // Good bytes after the fault are not read: nothing reaches the owner.
    client->receive(raw_frame(NGHTTP2_SETTINGS, 0, 0, {}));
    client->receive(raw_frame(NGHTTP2_PING, NGHTTP2_FLAG_ACK, 0, Bytes(8, 0)));
    EXPECT_EQ(events.statuses.size(), 1u);
    EXPECT_EQ(events.ping_acks, 0);
    EXPECT_TRUE(client->output().empty());
    EXPECT_TRUE(client->finished());
  }
}

TEST(GrpcCallSession, OwnerMaySendAndCancelFromInsideOnMessage) {
  {
    Call call;
    // send_message() is called here while receive() is still working through the DATA frame, and
    // again for the second message of the same frame.
    call.events.on_each_message = [&](const Bytes& message) {
      EXPECT_TRUE(call.client->send_message(concat({bytes_of("echo "), message})));
    };
    call.server.send_ok_headers();
    call.server.send_data({concat({grpc_frame(bytes_of("1")), grpc_frame(bytes_of("2"))})});
    call.shuttle();
    EXPECT_EQ(messages_in(call.server.request_body),
              (std::vector<Bytes>{bytes_of("echo 1"), bytes_of("echo 2")}));
  }
  {
    Call call;
    // Cancelling during the first message must hold back the other two, which are already in the
    // client's hands, and the OK status after them.
    call.events.on_each_message = [&](const Bytes&) { call.client->cancel(); };
    call.server.send_ok_headers();
    call.server.send_data({concat(
        {grpc_frame(bytes_of("1")), grpc_frame(bytes_of("2")), grpc_frame(bytes_of("3"))})});
    call.server.send_status(0);
    call.shuttle();
    EXPECT_EQ(call.events.messages, std::vector<Bytes>{bytes_of("1")});
    EXPECT_EQ(call.server.reset_code, NGHTTP2_CANCEL);
    call.expect_ended_once(code::kCancelled);
  }
}

// The fuzz target's seeds are server replies recorded here (against the limits and request the
// target uses too) and written when VORNEK_WRITE_H2_SEEDS names a directory. Each seed starts
// with the target's two control bytes (read chunk size, script); replaying the recorded bytes
// into a fresh session, as the target does, gives the same call.
TEST(GrpcCallSession, RecordedServerRepliesReplayTheSameCall) {
  // A seed is a useful start only if the target treats it as this test does, so these limits have
  // to stay equal to the target's.
  CallLimits fuzz_limits;
  fuzz_limits.max_message_bytes = 1024;
  fuzz_limits.max_header_list_bytes = 1024;
  struct Seed {
    const char* name;
    // Like `script`, only written to the seed file. The replay below feeds the recorded bytes in
    // one piece, whatever this says.
    std::uint8_t read_chunk;
    std::uint8_t script;
    std::function<void(Call&)> reply;
  };
  const Seed seeds[] = {
      {"messages_and_trailers", 0, 0x00,
       [](Call& call) {
         call.server.send_ok_headers();
         const Bytes split = grpc_frame(Bytes(300, 's'));
         call.server.send_data(
             {concat({grpc_frame(bytes_of("one")), grpc_frame({}), grpc_frame(bytes_of("3"))}),
              Bytes(split.begin(), split.begin() + 3), Bytes(split.begin() + 3, split.end())});
         call.server.send_status(3, "bad%20argument");
       }},
      {"echo_in_chunks", 7, 0x0f,
       [](Call& call) {
         call.server.send_ok_headers();
         // The second message is exactly as long as the limit of 1024 allows, so it is delivered
         // and not refused.
         call.server.send_data({grpc_frame(bytes_of("hello")), grpc_frame(Bytes(1024, 'x'))});
         call.server.ping();
         call.server.send_status(0);
       }},
      {"trailers_only", 0, 0x01,
       [](Call& call) {
         call.server.send_headers({{":status", "200"},
                                   {"content-type", "application/grpc"},
                                   {"grpc-status", "16"},
                                   {"grpc-message", "no%20token"}},
                                  true);
       }},
      {"reset_and_goaway", 3, 0x00,
       [](Call& call) {
         call.server.send_ok_headers();
         // The prefix claims 100 bytes and 7 follow, so the reset arrives in the middle of a
         // message.
         call.server.send_data({grpc_frame(bytes_of("partial"), 0, 100)});
         call.shuttle();  // else nghttp2 drops the stream's frames for the reset
         call.server.reset(NGHTTP2_REFUSED_STREAM);
         call.server.goaway(0, NGHTTP2_ENHANCE_YOUR_CALM, "calm");
       }},
  };
  const char* out_dir = std::getenv("VORNEK_WRITE_H2_SEEDS");
  for (const Seed& seed : seeds) {
    SCOPED_TRACE(seed.name);
    Call recorded(fuzz_limits);
    seed.reply(recorded);
    recorded.shuttle();
    ASSERT_EQ(recorded.events.statuses.size(), 1u);

    Recorder replayed_events;
    // Started with the request and limits of the recording, because the recorded replies answer
    // that request on its stream.
    auto replayed = GrpcCallSession::start(worker_request(), fuzz_limits, replayed_events);
    (void)replayed->output();
    replayed->receive(recorded.to_client);
    ASSERT_EQ(replayed_events.statuses.size(), 1u);
    EXPECT_EQ(replayed_events.statuses[0].code, recorded.events.statuses[0].code);
    EXPECT_EQ(replayed_events.messages, recorded.events.messages);

    if (out_dir != nullptr) {
      std::filesystem::create_directories(out_dir);
      // Binary, so that no byte is translated. A seed left by an earlier run is overwritten.
      std::ofstream file(std::filesystem::path(out_dir) / seed.name, std::ios::binary);
      // The target reads these two bytes first: the file of "echo_in_chunks" begins with 07 0f,
      // and the server's bytes follow directly.
      const Bytes control{seed.read_chunk, seed.script};
      file.write(reinterpret_cast<const char*>(control.data()), 2);
      file.write(reinterpret_cast<const char*>(recorded.to_client.data()),
                 static_cast<std::streamsize>(recorded.to_client.size()));
    }
  }
}

}  // namespace

}  // namespace grpc_call_session_test
