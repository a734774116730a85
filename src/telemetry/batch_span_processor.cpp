#include "telemetry/batch_span_processor.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "telemetry/otlp_exporter.hpp"
#include "telemetry/trace.hpp"

namespace vornek::telemetry {

namespace {
constexpr std::string_view kBatchTarget = "vornek_telemetry::exporters::otlp";
}  // namespace

struct BatchSpanProcessor::State {
  State(std::unique_ptr<OtlpSpanSink> sink, BatchSettings settings)
      : sink(std::move(sink)), settings(settings) {}
  std::unique_ptr<OtlpSpanSink> sink;  // used by the worker only
  const BatchSettings settings;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<OtlpPendingSpan> queue;   // guarded by mutex
  std::uint64_t dropped = 0;           // guarded by mutex
  std::function<void()> feeder;        // guarded by mutex
  bool shutting_down = false;          // guarded by mutex
  std::atomic<std::uint64_t> wakeups{0};

  // Takes at most one batch off the queue, and the drop count since the last take.
  std::vector<OtlpPendingSpan> take_batch(std::uint64_t& dropped_out) {
    std::vector<OtlpPendingSpan> batch;
    std::size_t count = std::min(queue.size(), settings.max_export_batch_size);
    batch.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      batch.push_back(std::move(queue.front()));
      queue.pop_front();
    }
    dropped_out = dropped;
    dropped = 0;
    return batch;
  }

  // Finishes the spans here, outside the lock, and exports them.
  void send(std::vector<OtlpPendingSpan> batch, std::uint64_t dropped_count) {
    if (dropped_count > 0)
      VORNEK_WARN(kBatchTarget, "otlp: spans dropped because the export queue is full",
                  field("dropped", dropped_count));
    if (batch.empty()) return;
    std::size_t size = batch.size();
    std::vector<OtlpFinishedSpan> finished;
    finished.reserve(size);
    for (OtlpPendingSpan& pending : batch) finished.push_back(finish_otlp_span(std::move(pending)));
    batch.clear();
    auto result = sink->export_batch(std::move(finished));
    if (!result)
      VORNEK_WARN(kBatchTarget, "otlp: export failed", field("spans", size),
                  field("error", result.error()));
  }

  void run() {
    std::unique_lock lock(mutex);
    auto next = std::chrono::steady_clock::now() + settings.schedule_delay;
    while (!shutting_down) {
      wake.wait_until(lock, next, [&] {
        return shutting_down || queue.size() >= settings.max_export_batch_size;
      });
      wakeups.fetch_add(1, std::memory_order_relaxed);
      if (shutting_down) break;
      // A full batch goes at once; otherwise the schedule's time has come. Either way what the
      // feeder holds is queued first, as if it had been when its spans closed: a span that found
      // the queue full then must not find the room that this batch makes.
      if (feeder) {
        std::function<void()> feed = feeder;
        lock.unlock();
        feed();
        lock.lock();
        if (shutting_down) break;
      }
      std::uint64_t dropped_count = 0;
      auto batch = take_batch(dropped_count);
      lock.unlock();
      send(std::move(batch), dropped_count);
      lock.lock();
      if (queue.size() < settings.max_export_batch_size)
        next = std::chrono::steady_clock::now() + settings.schedule_delay;
    }
    // Replaced: export what is left within one export time-out, then end.
    auto deadline = std::chrono::steady_clock::now() + settings.export_timeout;
    while (!queue.empty() && std::chrono::steady_clock::now() < deadline) {
      std::uint64_t dropped_count = 0;
      auto batch = take_batch(dropped_count);
      lock.unlock();
      send(std::move(batch), dropped_count);
      lock.lock();
    }
    queue.clear();
  }
};

BatchSpanProcessor::BatchSpanProcessor(std::unique_ptr<OtlpSpanSink> sink, BatchSettings settings)
    : state_(std::make_shared<State>(std::move(sink), settings)) {
  // The worker owns the state too: it outlives this object until its last export is done.
  std::thread worker([state = state_] {
    // Linux keeps 15 bytes of a thread's name.
    std::string name(kThreadName);
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
    state->run();
  });
  worker.detach();
}

BatchSpanProcessor::~BatchSpanProcessor() {
  {
    std::lock_guard lock(state_->mutex);
    state_->shutting_down = true;
  }
  state_->wake.notify_one();
}

void BatchSpanProcessor::count_dropped() {
  std::lock_guard lock(state_->mutex);
  ++state_->dropped;
}

void BatchSpanProcessor::set_feeder(std::function<void()> feeder) {
  std::lock_guard lock(state_->mutex);
  state_->feeder = std::move(feeder);
}

std::size_t BatchSpanProcessor::max_export_batch_size() const noexcept {
  return state_->settings.max_export_batch_size;
}

std::uint64_t BatchSpanProcessor::wakeups() const noexcept {
  return state_->wakeups.load(std::memory_order_relaxed);
}

void BatchSpanProcessor::on_end(OtlpFinishedSpan span) {
  on_end(OtlpPendingSpan(std::move(span)));
}

void BatchSpanProcessor::on_end(OtlpPendingSpan span) {
  bool wake = false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->shutting_down) return;
    if (state_->queue.size() >= state_->settings.max_queue_size) {
      ++state_->dropped;
      return;
    }
    state_->queue.push_back(std::move(span));
    wake = state_->queue.size() == state_->settings.max_export_batch_size;
  }
  if (wake) state_->wake.notify_one();
}

}  // namespace vornek::telemetry
