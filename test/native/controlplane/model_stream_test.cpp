// A model-server stream read while its messages pour in: they arrive in the order the server
// wrote them, also while the client's read-ahead fills up and starts again under the reader.

#include <gtest/gtest.h>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../runtime/async_support.hpp"
#include "common/grpc_process.hpp"
#include "controlplane/model_server/model_client.hpp"
#include "runtime/time.hpp"

namespace controlplane_model_stream_test {

namespace {

using namespace vornek;
using namespace vornek::controlplane;

// Each message's payload: its index, 4 bytes little-endian.
model_server::Payload numbered(std::uint32_t i) {
  return {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8),
          static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 24)};
}
std::uint32_t number_of(const model_server::Payload& payload) {
  if (payload.size() != 4) return UINT32_MAX;
  return payload[0] | payload[1] << 8 | payload[2] << 16 | static_cast<std::uint32_t>(payload[3]) << 24;
}

// Answers any server-streaming call with `count` numbered messages as fast as gRPC takes them,
// or with `stall_at` of them and then nothing until the client cancels.
class NumberedStream final : public grpc::ServerGenericBidiReactor {
 public:
  NumberedStream(std::uint32_t count, std::uint32_t stall_at, std::atomic<int>& ended)
      : count_(count), stall_at_(stall_at), ended_(ended) {
    StartRead(&request_);
  }
  void OnReadDone(bool) override { write_next(); }
  void OnWriteDone(bool ok) override {
    if (!ok) return finish(grpc::Status::CANCELLED);
    write_next();
  }
  // A write in flight ends with the cancellation too: whichever comes first finishes.
  void OnCancel() override { finish(grpc::Status::CANCELLED); }
  void OnDone() override {
    ++ended_;
    delete this;
  }

 private:
  void write_next() {
    if (next_ == stall_at_ || finished_) return;
    if (next_ == count_) return finish(grpc::Status::OK);
    // The payload message written by hand: field 1, length-delimited.
    const auto payload = numbered(next_++);
    std::string message = {0x0a, static_cast<char>(payload.size())};
    message.append(payload.begin(), payload.end());
    grpc::Slice slice(message);
    buffer_ = grpc::ByteBuffer(&slice, 1);
    StartWrite(&buffer_);
  }

  void finish(grpc::Status status) {
    if (!finished_.exchange(true)) Finish(std::move(status));
  }

  const std::uint32_t count_;
  const std::uint32_t stall_at_;
  std::atomic<int>& ended_;
  std::atomic<bool> finished_ = false;
  std::uint32_t next_ = 0;  // writes run one after another
  grpc::ByteBuffer request_;
  grpc::ByteBuffer buffer_;
};

class NumberingServer final : public grpc::CallbackGenericService {
 public:
  explicit NumberingServer(std::uint32_t count, std::uint32_t stall_at = UINT32_MAX)
      : count_(count), stall_at_(stall_at) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    return new NumberedStream(count_, stall_at_, ended);
  }
  std::atomic<int> ended = 0;  //!< calls over on this side

 private:
  const std::uint32_t count_;
  const std::uint32_t stall_at_;
};

// A server of `service` on a free loopback port, and the clients connected to it.
struct Served {
  explicit Served(grpc::CallbackGenericService& service) {
    vornek::common::prepare_grpc();  // gRPC starts as the addon starts it
    grpc::ServerBuilder builder;
    builder.RegisterCallbackGenericService(&service);
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    server = builder.BuildAndStart();
  }
  //! A client of the server, connected on `runtime`.
  auto connect(runtime::Runtime& runtime) const {
    return runtime::testing::value_of(
        runtime, model_server::ModelClient::connect("http://127.0.0.1:" + std::to_string(port),
                                                    std::nullopt));
  }

  std::unique_ptr<grpc::Server> server;
  int port = 0;
};

// The numbers a stream answers, read as the JavaScript iterator reads it: a wait for the next
// message, then whatever is at hand behind it. Every run of messages is followed by a pause, so
// that the read-ahead fills up and the next run restarts it while messages still arrive.
runtime::Awaitable<std::vector<std::uint32_t>> read_all(model_server::PayloadStream& stream) {
  std::vector<std::uint32_t> numbers;
  for (;;) {
    auto reading = stream.next();
    auto message = co_await std::move(reading);
    if (!message || !*message) co_return numbers;
    numbers.push_back(number_of(**message));
    while (auto ready = stream.next_if_ready()) numbers.push_back(number_of(*ready));
    auto pausing = runtime::sleep(std::chrono::microseconds(100));
    co_await std::move(pausing);
  }
}

runtime::Awaitable<std::vector<std::uint32_t>> open_and_read(
    std::shared_ptr<model_server::ModelClient> client) {
  auto opening = client->open(model_server::StreamMethod::StreamComplete, {});
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::vector<std::uint32_t>{};
  auto reading = read_all(**opened);
  co_return co_await std::move(reading);
}

TEST(ModelStream, MessagesArriveInTheirOrderWhileTheReadAheadFillsAndRestarts) {
  constexpr std::uint32_t kMessages = 20'000;
  constexpr int kStreams = 16;
  NumberingServer service(kMessages);
  Served served(service);
  ASSERT_NE(served.server, nullptr);
  auto runtime = runtime::testing::make_runtime();
  auto client = served.connect(*runtime);
  ASSERT_TRUE(client.has_value()) << client.error().message();

  // Streams read side by side on the runtime's threads, so that readers take messages while
  // gRPC's threads deliver the next ones.
  std::vector<runtime::JoinHandle<std::vector<std::uint32_t>>> readers;
  for (int s = 0; s < kStreams; ++s)
    readers.push_back(runtime::spawn(*runtime, open_and_read(*client)));
  std::vector<std::vector<std::uint32_t>> read;
  // A sanitizer's build on two cores takes many times as long as a plain one.
  for (auto& reader : readers) {
    auto numbers = runtime::testing::finish(reader, std::chrono::seconds(90));
    read.push_back(numbers ? std::move(*numbers) : std::vector<std::uint32_t>{});
  }
  served.server->Shutdown();
  for (int s = 0; s < kStreams; ++s) {
    ASSERT_EQ(read[s].size(), kMessages) << "stream " << s;
    for (std::uint32_t i = 0; i < kMessages; ++i)
      ASSERT_EQ(read[s][i], i) << "stream " << s << ", message " << i;
  }
}

// Opens a stream, reads `reads` messages, waits for the read-ahead to fill or for a stalled
// server, and lets the stream go: true when every step up to there went as it should. With no
// `reads`, the opening itself is given up while it waits for the server's headers.
runtime::Awaitable<bool> read_and_leave(std::shared_ptr<model_server::ModelClient> client,
                                        std::optional<int> reads) {
  if (!reads) {
    auto opening = runtime::timeout(std::chrono::milliseconds(50),
                                    client->open(model_server::StreamMethod::StreamComplete, {}));
    auto opened = co_await std::move(opening);
    co_return !opened.has_value();
  }
  auto opening = client->open(model_server::StreamMethod::StreamComplete, {});
  auto opened = co_await std::move(opening);
  if (!opened) co_return false;
  for (int i = 0; i < *reads; ++i) {
    auto reading = (*opened)->next();
    auto message = co_await std::move(reading);
    if (!message || !*message || number_of(**message) != static_cast<std::uint32_t>(i))
      co_return false;
  }
  auto pausing = runtime::sleep(std::chrono::milliseconds(50));
  co_await std::move(pausing);
  co_return true;
}

// A stream let go at each stage: while its headers are awaited, before its first read, with its
// read-ahead full (no read in flight), and with a read waiting for a server that has stopped
// writing. Each ends its call on the server, and lets go of its own state (which a leak
// checker's build would report).
TEST(ModelStream, AStreamLetGoAtAnyStageEndsItsCall) {
  const struct {
    const char* stage;
    std::uint32_t stall_at;
    std::optional<int> reads;
  } cases[] = {
      {"while the headers are awaited", 0, std::nullopt},
      {"before the first read", UINT32_MAX, 0},
      {"with the read-ahead full", UINT32_MAX, 1},
      {"with a read waiting", 3, 3},
  };
  for (const auto& c : cases) {
    NumberingServer service(1'000'000, c.stall_at);
    Served served(service);
    ASSERT_NE(served.server, nullptr);
    auto runtime = runtime::testing::make_runtime();
    auto client = served.connect(*runtime);
    ASSERT_TRUE(client.has_value()) << client.error().message();
    EXPECT_EQ(runtime::testing::value_of(*runtime, read_and_leave(*client, c.reads)), true)
        << c.stage;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (service.ended == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(service.ended, 1) << c.stage;
    served.server->Shutdown();
  }
}

}  // namespace

}  // namespace controlplane_model_stream_test
