// Feeds arbitrary bytes to the HTTP/2 client of a gRPC call as what its server sent, in chunks,
// writing the client's output away (in halves) between them, while the owner sends, pings,
// echoes or cancels as the input's script says. Whatever the bytes: no message is over the
// limit, the status comes exactly once (the input's end fails the connection, if nothing ended
// the call before), nothing reaches the owner after it, and what the session holds at its peak
// stays under a bound that does not grow with the input (allocation_meter.hpp).
//
// Input: [read chunk size (0: all at once)] [script bits] [server bytes...]. The seeds are server
// replies recorded against the request and limits below by the session's test
// (test/native/h2/grpc_call_session_test.cpp, RecordedServerRepliesReplayTheSameCall).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "allocation_meter.hpp"
#include "h2/grpc_call_session.hpp"

namespace {

using namespace vornek::h2;

constexpr std::size_t kMaxMessage = 1024;
constexpr std::size_t kMaxHeaderList = 1024;
// What the owner lets wait in the send queue before it stops echoing: its back-pressure.
constexpr std::size_t kMaxQueued = 16 << 10;
// The session's own peak: a message being reassembled (1 KiB) and the owner's copy, the header
// values it keeps (1 KiB), the send queue (17 KiB), the gathered output (32 KiB), the session
// and its texts. nghttp2's allocations (malloc, bounded by its own settings) are not metered.
constexpr std::size_t kHeldBound = 128 << 10;

enum Script : std::uint8_t {
  kSendFirst = 1,
  kCloseSend = 2,
  kPing = 4,
  kEcho = 8,
  kCancelHalfway = 16,
};

struct Owner final : CallEvents {
  void on_message(std::vector<std::uint8_t> message) override {
    if (ended || message.size() > kMaxMessage) __builtin_trap();
    if (echo && session->queued_bytes() < kMaxQueued) (void)session->send_message(message);
  }
  void on_status(CallStatus) override {
    if (ended) __builtin_trap();
    ended = true;
  }
  void on_ping_ack() override {
    if (ended) __builtin_trap();
  }

  GrpcCallSession* session = nullptr;
  bool echo = false;
  bool ended = false;
};

void write_out(GrpcCallSession& session) {
  for (auto out = session.output(); !out.empty(); out = session.output())
    session.consumed(out.size() > 1 ? out.size() / 2 : 1);
}

void run(std::uint8_t chunk_byte, std::uint8_t script, std::span<const std::uint8_t> server) {
  const std::size_t chunk = chunk_byte == 0 ? server.size() + 1 : chunk_byte;
  const CallRequest request{"https",
                            "cp.example:443",
                            "/vornek.controlplane.Worker/Session",
                            {{"authorization", "Bearer t0ken"}, {"x-vornek-worker", "w-1"}}};
  Owner owner;
  owner.echo = (script & kEcho) != 0;
  auto session = GrpcCallSession::start(request, CallLimits{kMaxMessage, kMaxHeaderList}, owner);
  owner.session = session.get();
  const std::vector<std::uint8_t> hello{'h', 'e', 'l', 'l', 'o'};
  if ((script & kSendFirst) != 0) (void)session->send_message(hello);
  if ((script & kCloseSend) != 0) session->close_send();
  if ((script & kPing) != 0) session->ping();
  write_out(*session);
  for (std::size_t at = 0; at < server.size(); at += chunk) {
    if ((script & kCancelHalfway) != 0 && at >= server.size() / 2) session->cancel();
    session->receive(server.subspan(at, std::min(chunk, server.size() - at)));
    write_out(*session);
  }
  session->fail("the input ended");
  if (!owner.ended || !session->finished() || !session->output().empty()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t peak = vornek::fuzz::peak_held(
      [&] { run(data[0], data[1], std::span<const std::uint8_t>(data + 2, size - 2)); });
  if (peak > kHeldBound) {
    std::fprintf(stderr, "the session held %zu bytes at its peak, over the bound of %zu\n", peak,
                 kHeldBound);
    std::abort();
  }
  return 0;
}
