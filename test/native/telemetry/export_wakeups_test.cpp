// The exporters' background tasks wake per batch, not per span: 10,000 spans queued in a burst
// wake each task about once for every batch it sends, however the spans arrive.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "../runtime/async_support.hpp"
#include "telemetry/batch_span_processor.hpp"
#include "telemetry/global.hpp"
#include "telemetry/langfuse.hpp"
#include "telemetry/otlp_exporter.hpp"
#include "telemetry/trace.hpp"
#include "test_support.hpp"

namespace export_wakeups_test {

using namespace vornek::telemetry;
using namespace std::chrono_literals;
using vornek::runtime::testing::make_runtime;
using vornek::telemetry::testing::Lines;
using vornek::telemetry::testing::make_subscriber;

namespace {

constexpr std::size_t kSpans = 10'000;

// Counts the spans it is sent.
class CountingSink final : public OtlpSpanSink {
 public:
  std::expected<void, std::string> export_batch(std::vector<OtlpFinishedSpan> spans) override {
    std::lock_guard lock(mutex);
    received += spans.size();
    changed.notify_all();
    return {};
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 20s, [&] { return received >= count; });
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::size_t received = 0;
};

// A port on 127.0.0.1 with no listener: connections to it are refused at once.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace

TEST(ExportWakeups, TheBatchWorkerWakesOncePerBatch) {
  auto owned = std::make_unique<CountingSink>();
  CountingSink& sink = *owned;
  // A queue that holds the whole burst, and no scheduled export during the test.
  BatchSpanProcessor processor(std::move(owned), BatchSettings{kSpans, 512, 60s, 10s});
  for (std::size_t i = 0; i < kSpans; ++i) processor.on_end(OtlpFinishedSpan{});
  const std::size_t full_batches = kSpans / 512;
  ASSERT_TRUE(sink.wait_for(full_batches * 512));
  std::this_thread::sleep_for(50ms);  // a worker woken per span would still be counting
  EXPECT_LE(processor.wakeups(), full_batches + 1);
}

TEST(ExportWakeups, TheLangfuseFlushTaskWakesOncePerBatch) {
  auto runtime = make_runtime();
  auto lines = std::make_shared<Lines>();
  auto subscriber = make_subscriber("info", lines);
  ScopedDefaultSubscriber guard(subscriber);
  LangfuseConfig config;
  config.public_key = "pk";
  config.secret_key = vornek::common::SecretString("sk");
  config.host = "http://127.0.0.1:" + std::to_string(closed_port());
  config.batch_size = 100;
  config.flush_interval_ms = 60'000;  // no tick during the test
  auto started = start_langfuse(std::move(config), runtime);
  ASSERT_TRUE(started);
  subscriber->set_exporter_layer(std::move(started->layer));
  for (std::size_t i = 0; i < kSpans; ++i)
    auto span = VORNEK_SPAN(Level::Info, "t", "llm.complete", field("model", "m"));

  // Each batch fails to reach the service and says so once.
  std::vector<std::string> failures;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (failures.size() < kSpans / 100 && std::chrono::steady_clock::now() < deadline) {
    for (auto& line : lines->take())
      if (line.find("langfuse: failed to send ingestion request") != std::string::npos)
        failures.push_back(line);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(failures.size(), kSpans / 100);
  EXPECT_LE(started->wakeups->load(), kSpans / 100 + 1);
  subscriber->set_exporter_layer(nullptr);
}

// The flush task runs on a thread beside the runtime it was started for, and stops with that
// runtime: once the runtime has shut down its ticks end, as they would on the runtime's own
// workers.
TEST(ExportWakeups, TheLangfuseFlushTaskStopsWithItsRuntime) {
  auto runtime = make_runtime();
  LangfuseConfig config;
  config.public_key = "pk";
  config.secret_key = vornek::common::SecretString("sk");
  config.host = "http://127.0.0.1:" + std::to_string(closed_port());
  config.flush_interval_ms = 5;
  auto started = start_langfuse(std::move(config), runtime);
  ASSERT_TRUE(started);
  const auto wakeups = [&] { return started->wakeups->load(); };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (wakeups() < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_GE(wakeups(), 3u);
  runtime->shutdown_background();
  std::this_thread::sleep_for(50ms);  // a tick under way when it stopped may still end
  const std::uint64_t after_shutdown = wakeups();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(wakeups(), after_shutdown);
}

}  // namespace export_wakeups_test
