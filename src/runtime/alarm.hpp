#pragma once
// Alarms: a function called on a worker of the runtime once a deadline has passed, unless the
// alarm was cancelled first. For limits that almost never expire (a run's time-out, say): every
// alarm of a runtime shares one timer, set again only when an earlier deadline comes in, so
// setting and cancelling one costs a map entry and no wake-up of any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace vornek::runtime {

class Runtime;

namespace detail {
class AlarmService;
}

class Alarm {
 public:
  using Clock = std::chrono::steady_clock;
  using Ring = std::move_only_function<void()>;

  Alarm() = default;
  //! Calls `ring` on a worker of `runtime` once `deadline` has passed. `ring` must be quick (it
  //! runs beside other alarms) and safe to run on any thread.
  static Alarm set(Runtime& runtime, Clock::time_point deadline, Ring ring);

  //! Cancels the alarm.
  ~Alarm() { cancel(); }
  Alarm(Alarm&& other) noexcept;
  Alarm& operator=(Alarm&& other) noexcept;
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;

  //! Takes the alarm back unless it has rung; its function is dropped. Idempotent.
  void cancel() noexcept;

 private:
  std::weak_ptr<detail::AlarmService> service_;
  Clock::time_point deadline_{};
  std::uint64_t id_ = 0;
};

}  // namespace vornek::runtime
