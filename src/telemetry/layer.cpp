#include "telemetry/layer.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

namespace vornek::telemetry {

std::vector<SpanRef> Context::scope_from_root(SpanId id) const {
  std::vector<SpanRef> scope;
  // Each child holds a reference to its parent, so an open span's ancestors are all open.
  for (auto span = registry_->get(id); span; span = registry_->get(span->parent()))
    scope.push_back(*span);
  std::ranges::reverse(scope);
  return scope;
}

std::int64_t Context::steady_ns() const noexcept {
  if (stamp_ != nullptr) return stamp_->steady_ns;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::uint64_t Context::wall_ns() const noexcept {
  if (stamp_ != nullptr) return stamp_->wall_ns;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

NotifyingThread Context::thread() const {
  return stamp_ != nullptr ? stamp_->thread : this_notifying_thread();
}

NotifyingThread this_notifying_thread() {
  struct Known {
    std::int64_t id;
    std::string name;
  };
  thread_local const Known known = [] {
    Known read{static_cast<std::int64_t>(::syscall(SYS_gettid)), {}};
    char name[16] = {};
    if (::pthread_getname_np(::pthread_self(), name, sizeof name) == 0) read.name = name;
    return read;
  }();
  return NotifyingThread{known.id, known.name};
}

}  // namespace vornek::telemetry
