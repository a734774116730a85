#pragma once
// A sleep for code that waits between attempts (retrying models and back-ends): it records each
// wait asked for and spends none, so schedules are checked without waiting them out.

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/duration.hpp"
#include "runtime/asio_fwd.hpp"

namespace vornek::runtime::testing {

struct SleepLog {
  std::mutex mutex;
  std::vector<common::Duration> waits;
};

inline Awaitable<void> record_sleep(std::shared_ptr<SleepLog> log, common::Duration wait) {
  std::lock_guard lock(log->mutex);
  log->waits.push_back(wait);
  co_return;
}

//! A sleep function that records into `log`.
inline std::function<Awaitable<void>(common::Duration)> recording(
    const std::shared_ptr<SleepLog>& log) {
  return [log](common::Duration wait) { return record_sleep(log, wait); };
}

}  // namespace vornek::runtime::testing
