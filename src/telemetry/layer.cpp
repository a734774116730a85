/*
 * Gives layers the ancestry of a span and the time and thread of a notification, taken from the
 * journal's stamp when there is one and read from the present otherwise.
 */
#include "telemetry/layer.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "telemetry/stamp_clock.hpp"

namespace vornek::telemetry {

std::vector<SpanRef> Context::scope_from_root(SpanId id) const {
  std::vector<SpanRef> scope;
  // Each child holds a reference to its parent, so an open span's ancestors are all open.
  for (auto span = registry_->get(id); span; span = registry_->get(span->parent()))
    scope.push_back(*span);
  // The walk climbs from the span to its root, so the order is turned round here.
  std::ranges::reverse(scope);
  return scope;
}

std::int64_t Context::steady_ns() const noexcept {
  return stamp_ != nullptr ? stamp_->steady_ns : SystemTimeSource{}.steady_ns();
}

std::uint64_t Context::wall_ns() const noexcept {
  return stamp_ != nullptr ? stamp_->wall_ns : SystemTimeSource{}.wall_ns();
}

NotifyingThread Context::thread() const {
  return stamp_ != nullptr ? stamp_->thread : this_notifying_thread();
}

NotifyingThread this_notifying_thread() {
  struct Known {
    std::int64_t id;
    std::string name;
  };
  // The returned name views this per-thread copy, so it stays valid until the calling thread ends.
  thread_local const Known known = [] {
    Known read{static_cast<std::int64_t>(::syscall(SYS_gettid)), {}};
    char name[16] = {};
    if (::pthread_getname_np(::pthread_self(), name, sizeof name) == 0) read.name = name;
    return read;
  }();
  return NotifyingThread{known.id, known.name};
}

}  // namespace vornek::telemetry
