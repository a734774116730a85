#pragma once
// The batch span processor: closed spans enter a bounded queue without waiting; one worker
// thread finishes them and sends them to the exporter in batches, on a schedule or as soon as a
// full batch waits.
//
// The processor never blocks the thread that drops it: its destructor only tells the worker to
// finish. The worker then exports what the queue still holds, within one export time-out, and
// ends on its own. (The processor is dropped under the exporter slot's write lock, when a new
// pipeline replaces it; a network wait there would stall every span of the process.)
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "telemetry/otlp_span.hpp"

namespace vornek::telemetry {

class OtlpSpanSink;

struct BatchSettings {
  std::size_t max_queue_size = 2048;
  std::size_t max_export_batch_size = 512;
  std::chrono::milliseconds schedule_delay{5'000};
  std::chrono::milliseconds export_timeout{10'000};
};

class BatchSpanProcessor {
 public:
  //! Starts the worker thread.
  BatchSpanProcessor(std::unique_ptr<OtlpSpanSink> sink, BatchSettings settings);
  ~BatchSpanProcessor();
  BatchSpanProcessor(const BatchSpanProcessor&) = delete;
  BatchSpanProcessor& operator=(const BatchSpanProcessor&) = delete;

  //! Queues a closed span, which the worker finishes (finish_otlp_span) before it exports it; a
  //! full queue drops it and counts it (the worker reports the count once per export cycle).
  void on_end(OtlpPendingSpan span);
  //! Queues a span that needs nothing more.
  void on_end(OtlpFinishedSpan span);
  //! Counts a span as refused by a full queue, as on_end counts the spans it drops.
  void count_dropped();

  //! What the worker calls, outside the queue's lock, before it takes a batch: a source that
  //! queues its spans late (a span journal's replay) queues them in time for the export, and
  //! before the batch makes room in the queue. Replaces the previous one.
  void set_feeder(std::function<void()> feeder);

  std::size_t max_export_batch_size() const noexcept;

  //! How often the worker has woken from a wait (tests read it to see that queued spans do not
  //! wake it one by one).
  std::uint64_t wakeups() const noexcept;

  //! The worker's OS thread name.
  static constexpr const char* kThreadName = "OpenTelemetry.Traces.BatchProcessor";

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vornek::telemetry
