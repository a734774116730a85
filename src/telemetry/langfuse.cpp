#include "telemetry/langfuse.hpp"

#include <asio/awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "codec/text_writer.hpp"
#include "common/base64.hpp"
#include "llm/http/default_http_client.hpp"
#include "llm/http/status_reason.hpp"
#include "llm/llm_error.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_set.hpp"
#include "runtime/time.hpp"
#include "telemetry/global.hpp"
#include "telemetry/langfuse_exporter.hpp"
#include "telemetry/log_filter.hpp"
#include "telemetry/subscriber.hpp"
#include "telemetry/trace.hpp"

namespace vornek::telemetry {

// A named namespace: the engine is a unity build, and these helpers' names are common ones.
namespace langfuse_delivery {

using codec::JsonValue;
using std::chrono::steady_clock;

constexpr std::string_view kTarget = kLangfuseTarget;

// What one exporter's flush task owns besides its queue.
struct Delivery {
  std::shared_ptr<llm::HttpClient> client;
  std::string url;
  std::string authorization;  // "Basic " + Base64 of "public:secret": never logged
  std::size_t batch_size = 0;
  std::chrono::milliseconds period{1};
  LangfuseLimits limits;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped;
};

std::size_t to_size(std::uint64_t value) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(value, SIZE_MAX));
}

// Reads at most `limit` bytes of a failed reply's body as text, stopping early at the body's
// end or a read failure (what arrived by then counts).
runtime::Awaitable<std::string> read_body_text(llm::ByteStream body, std::size_t limit) {
  std::string text;
  while (text.size() < limit) {
    std::optional<llm::ByteStreamItem> item = co_await body.next();
    if (!item || !*item) break;
    const std::vector<std::uint8_t>& bytes = ***item;
    std::size_t take = std::min(bytes.size(), limit - text.size());
    text.append(reinterpret_cast<const char*>(bytes.data()), take);
  }
  co_return text;
}

// One ingestion request and its outcome, logged. Returns when the exchange is over.
runtime::Awaitable<void> post_batch(std::shared_ptr<Delivery> delivery, std::string body,
                                    std::size_t count) {
  llm::HttpRequest request;
  request.method = llm::HttpMethod::Post;
  request.url = delivery->url;
  request.headers = {{"Authorization", delivery->authorization},
                     {"Content-Type", "application/json"}};
  request.body = std::move(body);
  auto sent = co_await delivery->client->send_streaming(std::move(request));
  if (!sent) {
    VORNEK_WARN(kTarget, "langfuse: failed to send ingestion request",
                field("error", sent.error().message()));
    co_return;
  }
  if (llm::is_success_status(sent->status)) {
    // The reply's per-event errors are not examined: the batch was taken.
    VORNEK_DEBUG(kTarget, "langfuse: flushed batch", field("count", count));
    co_return;
  }
  std::string text =
      co_await read_body_text(std::move(sent->body), delivery->limits.error_body_limit);
  VORNEK_WARN(kTarget, "langfuse: ingestion request returned non-success status",
              field("status", llm::status_text(sent->status)), field("body", text));
}

// Posts one batch under the request time-out; a batch that runs out of time is logged as any
// batch that could not be sent, and the task goes on.
runtime::Awaitable<void> flush(const std::shared_ptr<Delivery>& delivery,
                               std::vector<JsonValue> batch) {
  if (batch.empty()) co_return;
  const std::size_t count = batch.size();
  JsonValue payload = JsonValue::object();
  payload["batch"] = JsonValue::array_t(std::make_move_iterator(batch.begin()),
                                        std::make_move_iterator(batch.end()));
  batch.clear();
  std::string body;
  codec::append_json(body, payload);
  payload = nullptr;
  const auto limit = delivery->limits.request_timeout;
  auto outcome = co_await runtime::timeout(limit, post_batch(delivery, std::move(body), count));
  if (!outcome) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    VORNEK_WARN(kTarget, "langfuse: failed to send ingestion request",
                field("error", llm::LlmError::timeout(static_cast<std::uint64_t>(ms)).message()));
  }
}

void report_drops(const Delivery& delivery) {
  std::uint64_t dropped = delivery.dropped->exchange(0, std::memory_order_relaxed);
  if (dropped > 0) {
    VORNEK_WARN(kTarget, "langfuse: events dropped because the queue is full",
                field("dropped", dropped));
  }
}

// The flush task: gathers events into the buffer, flushes it when it holds a batch and at each
// tick of the period, and ends with a last flush once every sender is gone and the queue is
// drained. While a flush runs, events wait in the queue (up to its capacity).
runtime::Awaitable<void> run_flush_task(std::shared_ptr<Delivery> delivery,
                                        runtime::UnboundedReceiver<JsonValue> events) {
  const std::size_t reserve = std::min(delivery->batch_size, delivery->limits.queue_capacity);
  std::vector<JsonValue> buffer;
  buffer.reserve(reserve);
  auto take_buffer = [&] {
    std::vector<JsonValue> batch = std::exchange(buffer, {});
    buffer.reserve(reserve);
    return batch;
  };
  const auto period = delivery->period;
  auto next_tick = steady_clock::now() + period;

  for (;;) {
    const auto now = steady_clock::now();
    if (now >= next_tick) {
      // Ticks missed during a long flush are not made up: the next one is a period away.
      next_tick = now + period;
      report_drops(*delivery);
      if (!buffer.empty()) co_await flush(delivery, take_buffer());
      continue;
    }
    std::expected<JsonValue, runtime::Error> taken = events.try_recv();
    if (!taken && taken.error().is_closed()) break;
    if (!taken) {
      auto waited = co_await runtime::timeout(next_tick - now, events.recv());
      if (!waited) continue;  // the tick came first
      if (!*waited) break;    // closed and drained
      taken.emplace(std::move(**waited));
    }
    buffer.push_back(std::move(*taken));
    if (buffer.size() >= delivery->batch_size) co_await flush(delivery, take_buffer());
  }
  co_await flush(delivery, take_buffer());
  report_drops(*delivery);
}

// The process-wide set that owns the flush tasks, one per runtime: a set made for a runtime
// that has gone is replaced (its tasks ended with that runtime). Never destroyed, so that no
// task is aborted by a destructor at process exit.
void spawn_owned(const std::shared_ptr<runtime::Runtime>& rt, runtime::Awaitable<void> task) {
  static std::mutex* lock = new std::mutex;
  static runtime::TaskSet<void>* tasks = nullptr;
  static std::weak_ptr<runtime::Runtime>* owner = new std::weak_ptr<runtime::Runtime>;
  std::lock_guard guard(*lock);
  if (tasks == nullptr || owner->lock() != rt) {
    delete tasks;
    tasks = new runtime::TaskSet<void>(rt);
    *owner = rt;
  }
  while (tasks->try_join_next()) {
  }  // results of tasks that ended: nothing to do with them
  tasks->spawn(std::move(task));
}

// With no installed subscriber: one of our own, made of the registry and the layer alone (no
// level filter and no console lines).
void install_own_subscriber(std::unique_ptr<Layer> layer) {
  SubscriberOptions options;
  options.filter = *LogFilter::parse("trace");
  options.console.writer = [](std::string_view) {};
  auto subscriber = std::make_shared<Subscriber>(std::move(options));
  subscriber->set_exporter_layer(std::move(layer));
  (void)set_global_default(std::move(subscriber));
}

}  // namespace langfuse_delivery

std::expected<void, TelemetryError> init_langfuse(LangfuseConfig config,
                                                  std::shared_ptr<runtime::Runtime> runtime,
                                                  LangfuseLimits limits) {
  using namespace langfuse_delivery;
  using codec::JsonValue;
  // The built-in client never fails to build; its default settings add no time limits (the
  // flush sets its own per request).
  auto delivery = std::make_shared<Delivery>();
  delivery->client = llm::DefaultHttpClient::from_config({});
  delivery->url = config.host.value_or(std::string(kLangfuseDefaultHost)) + "/api/public/ingestion";
  std::string credentials = config.public_key + ":" + config.secret_key.expose();
  delivery->authorization =
      "Basic " +
      common::base64_encode(
          std::span(reinterpret_cast<const std::uint8_t*>(credentials.data()), credentials.size()));
  std::fill(credentials.begin(), credentials.end(), '\0');
  delivery->batch_size = to_size(config.batch_size);
  // A period of 0 is 1 ms; one beyond a century is a century, which no process outlives and
  // which keeps the tick's time point within the clock's range.
  constexpr std::uint64_t kCenturyMs = 100ULL * 365 * 24 * 3600 * 1000;
  delivery->period =
      std::chrono::milliseconds(std::clamp<std::uint64_t>(config.flush_interval_ms, 1, kCenturyMs));
  delivery->limits = limits;
  delivery->dropped = std::make_shared<std::atomic<std::uint64_t>>(0);

  if (!runtime || runtime->is_shut_down()) {
    return std::unexpected(TelemetryError::langfuse(
        "no asynchronous runtime is available: the module's task runtime has shut down"));
  }
  auto [sender, receiver] = runtime::channel_with_capacity<JsonValue>(limits.queue_capacity);
  spawn_owned(runtime, run_flush_task(delivery, std::move(receiver)));

  auto layer =
      std::make_unique<LangfuseExporter>(LangfuseEventQueue{std::move(sender), delivery->dropped});
  if (reload_handle_installed()) {
    (void)set_exporter_layer(std::move(layer));
  } else {
    install_own_subscriber(std::move(layer));
  }
  return {};
}

}  // namespace vornek::telemetry
