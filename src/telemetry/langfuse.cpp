#include "telemetry/langfuse.hpp"

#include <asio/awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "common/base64.hpp"
#include "llm/http/default_http_client.hpp"
#include "llm/http/status_reason.hpp"
#include "llm/llm_error.hpp"
#include "runtime/channel.hpp"
#include "runtime/host_loop.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_set.hpp"
#include "runtime/time.hpp"
#include "telemetry/global.hpp"
#include "telemetry/langfuse_exporter.hpp"
#include "telemetry/log_filter.hpp"
#include "telemetry/span_journal.hpp"
#include "telemetry/subscriber.hpp"
#include "telemetry/trace.hpp"

namespace vornek::telemetry {

// A named namespace: the engine is a unity build, and these helpers' names are common ones.
namespace langfuse_delivery {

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
  std::atomic<std::uint64_t> wakeups{0};  // the flush task's waits that ended
  std::function<void()> feed;             // replays the layer's journal into the queue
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

// The request body for at most `count` queued spans, their events in order, and how many it
// holds. The spans are only moved out under the queue's lock, which every closing span takes to
// be queued: written under it, a batch would hold the queueing off for as long as its events
// took to write.
struct Batch {
  std::string body;
  std::size_t count = 0;
};

Batch take_queued(const Delivery& delivery,
                  runtime::UnboundedReceiver<LangfuseClosedSpan>& events, std::size_t count) {
  // What the journal holds is queued first, as if it had been when its spans closed: a span
  // that found the queue full then must not find the room that this batch makes.
  delivery.feed();
  std::vector<LangfuseClosedSpan> closed;
  closed.reserve(std::min(count, events.size()));
  events.drain([&](LangfuseClosedSpan span) { closed.push_back(std::move(span)); }, count);
  Batch batch;
  batch.count = closed.size();
  if (closed.empty()) return batch;
  // What codec::append_json writes for {"batch": [events...]}.
  batch.body = "{\"batch\":[";
  for (std::size_t i = 0; i < closed.size(); ++i) {
    if (i > 0) batch.body += ',';
    append_langfuse_event(batch.body, closed[i]);
  }
  batch.body += "]}";
  return batch;
}

// Posts one batch under the request time-out; a batch that runs out of time is logged as any
// batch that could not be sent, and the task goes on.
runtime::Awaitable<void> flush(const std::shared_ptr<Delivery>& delivery, Batch batch) {
  if (batch.count == 0) co_return;
  const auto limit = delivery->limits.request_timeout;
  auto outcome =
      co_await runtime::timeout(limit, post_batch(delivery, std::move(batch.body), batch.count));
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

// The flush task: flushes a batch as soon as the queue holds one, what the queue holds at each
// tick of the period, and, once every sender is gone, the rest in batches before it ends. The
// events wait in the queue until they are flushed, so the task sleeps until a whole batch is
// there or the tick comes: a queued event wakes nobody. While a flush runs, the queue goes on
// filling (up to its capacity).
runtime::Awaitable<void> run_flush_task(std::shared_ptr<Delivery> delivery,
                                        runtime::UnboundedReceiver<LangfuseClosedSpan> events) {
  // A batch size of 0 flushes each event alone.
  const std::size_t batch = std::max<std::size_t>(delivery->batch_size, 1);
  const auto period = delivery->period;
  auto next_tick = steady_clock::now() + period;

  for (;;) {
    if (events.size() >= batch) {
      co_await flush(delivery, take_queued(*delivery, events, batch));
      continue;
    }
    const auto now = steady_clock::now();
    if (now >= next_tick) {
      // Ticks missed during a long flush are not made up: the next one is a period away.
      next_tick = now + period;
      // What the journal holds goes with this tick, as if it had been queued at once (the
      // batch is taken after it), and so do the drops it counts.
      Batch ticked = take_queued(*delivery, events, batch);
      report_drops(*delivery);
      co_await flush(delivery, std::move(ticked));
      continue;
    }
    if (events.is_closed()) break;
    (void)co_await runtime::timeout(next_tick - now, events.wait_for(batch));
    delivery->wakeups.fetch_add(1, std::memory_order_relaxed);
  }
  while (events.size() > 0) co_await flush(delivery, take_queued(*delivery, events, batch));
  report_drops(*delivery);
}

// The runtime that the flush tasks run on beside a given runtime. Whichever comes first, the
// given runtime's shutdown or a set made for another runtime, stops it and lets it go, which
// joins its thread: nothing of the exporter outlives the given runtime, as when the tasks ran
// on its workers.
struct Beside {
  std::mutex mutex;
  std::shared_ptr<runtime::Runtime> runtime;  // guarded by mutex; null once stopped

  void stop() {
    std::shared_ptr<runtime::Runtime> stopping;
    {
      std::lock_guard lock(mutex);
      stopping = std::move(runtime);
    }
    if (stopping) stopping->shutdown_background();
  }
};

// The process-wide set that owns the flush tasks, one per runtime: a set made for a runtime
// that has gone is replaced (its tasks ended with that runtime). Never destroyed, so that no
// task is aborted by a destructor at process exit. The tasks run on the worker of a runtime of
// the exporters' own, one thread beside the given runtime (Beside), also when JavaScript starts
// the exporter: on the JavaScript thread each batch's serialisation and exchange would take
// turns with the runs whose spans it exports, and on the given runtime's workers every step of
// an exchange takes the locks of the io_context that the runs take at every step of theirs (a
// run waited for a batch's exchange there).
void spawn_owned(const std::shared_ptr<runtime::Runtime>& rt, runtime::Awaitable<void> task) {
  runtime::HostLoop::Away on_workers;
  static std::mutex* lock = new std::mutex;
  static runtime::TaskSet<void>* tasks = nullptr;
  static std::weak_ptr<runtime::Runtime>* owner = new std::weak_ptr<runtime::Runtime>;
  static auto* beside = new std::shared_ptr<Beside>;  // null: the tasks use `owner`
  std::lock_guard guard(*lock);
  if (tasks == nullptr || owner->lock() != rt) {
    delete tasks;
    if (*beside) (*beside)->stop();
    *beside = nullptr;
    runtime::RuntimeOptions options;
    options.worker_threads = 1;
    auto made = runtime::Runtime::create(options);
    // Without a thread of their own the tasks share the given runtime's.
    std::shared_ptr<runtime::Runtime> own = made ? std::move(*made) : nullptr;
    if (own) {
      *beside = std::make_shared<Beside>();
      (*beside)->runtime = own;
      rt->on_shutdown([stopping = *beside] { stopping->stop(); });
    }
    tasks = new runtime::TaskSet<void>(own ? own : rt);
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

std::expected<StartedLangfuse, TelemetryError> start_langfuse(
    LangfuseConfig config, std::shared_ptr<runtime::Runtime> runtime, LangfuseLimits limits) {
  using namespace langfuse_delivery;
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
  auto [sender, receiver] =
      runtime::channel_with_capacity<LangfuseClosedSpan>(limits.queue_capacity);
  // The layer runs behind a journal: a span's own thread only writes its start, records and
  // close down, and the journal's thread makes its ids and queues its record.
  JournalSettings journal;
  journal.passes = JournalPasses{false, false, false};
  journal.replay_after_closes = delivery->batch_size;
  journal.lost = [dropped = delivery->dropped](const Metadata& metadata) {
    if (langfuse_event_kind(metadata.name)) dropped->fetch_add(1, std::memory_order_relaxed);
  };
  journal.thread_name = "langfuse.journal";
  DeferredLayer deferred = defer_layer(
      std::make_unique<LangfuseExporter>(LangfuseEventQueue{std::move(sender), delivery->dropped}),
      std::move(journal));
  delivery->feed = std::move(deferred.replay);
  spawn_owned(runtime, run_flush_task(delivery, std::move(receiver)));

  StartedLangfuse started;
  started.layer = std::move(deferred.layer);
  started.wakeups = std::shared_ptr<const std::atomic<std::uint64_t>>(delivery, &delivery->wakeups);
  return started;
}

std::expected<void, TelemetryError> init_langfuse(LangfuseConfig config,
                                                  std::shared_ptr<runtime::Runtime> runtime,
                                                  LangfuseLimits limits) {
  auto started = start_langfuse(std::move(config), std::move(runtime), limits);
  if (!started) return std::unexpected(std::move(started.error()));
  if (reload_handle_installed()) {
    (void)set_exporter_layer(std::move(started->layer));
  } else {
    langfuse_delivery::install_own_subscriber(std::move(started->layer));
  }
  return {};
}

}  // namespace vornek::telemetry
