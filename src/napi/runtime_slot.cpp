#include "napi/runtime_slot.hpp"

#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>
#include <thread>

#include "common/fatal.hpp"
#include "telemetry/trace.hpp"

namespace vornek::napi {
namespace {

struct RuntimeSlot {
  std::shared_mutex lock;
  std::shared_ptr<runtime::Runtime> runtime;
  bool ever_filled = false;
};

// Never destroyed: static destructors must not join runtime threads at process exit.
RuntimeSlot& slot() {
  static auto* instance = new RuntimeSlot();
  return *instance;
}

std::shared_ptr<runtime::Runtime> create_runtime() {
  auto created = runtime::Runtime::create(runtime::RuntimeOptions::from_environment());
  if (!created) fatal(fmt::format("Failed to create the task runtime: {}", created.error()));
  VORNEK_DEBUG("vornek::runtime", "task runtime started",
               field("workers", static_cast<std::uint64_t>((*created)->worker_count())));
  return std::move(*created);
}

void fill_locked(RuntimeSlot& s) {
  s.runtime = create_runtime();
  s.ever_filled = true;
}

}  // namespace

void start_runtime() {
  RuntimeSlot& s = slot();
  std::unique_lock lock(s.lock);
  if (!s.runtime) fill_locked(s);
}

void shutdown_runtime() {
  shutdown_runtime_if([] { return true; });
}

void shutdown_runtime_if(bool (*still_unused)()) {
  RuntimeSlot& s = slot();
  std::shared_ptr<runtime::Runtime> taken;
  {
    std::unique_lock lock(s.lock);
    if (!still_unused()) return;
    taken = std::move(s.runtime);
  }
  if (!taken) return;
  taken->shutdown_background();
  VORNEK_DEBUG("vornek::runtime", "task runtime shut down");
  // The last reference is dropped on a thread of its own, which waits for busy workers.
  auto* holder = new std::shared_ptr<runtime::Runtime>(std::move(taken));
  try {
    std::thread([holder] { delete holder; }).detach();
  } catch (...) {
    // No thread to wait on: leave the stopped runtime behind rather than block this thread.
  }
}

std::shared_ptr<runtime::Runtime> current_runtime() {
  RuntimeSlot& s = slot();
  {
    std::shared_lock lock(s.lock);
    if (s.runtime || s.ever_filled) return s.runtime;
  }
  std::unique_lock lock(s.lock);
  if (!s.runtime && !s.ever_filled) fill_locked(s);
  return s.runtime;
}

bool spawn(runtime::Task task) {
  auto rt = current_runtime();
  return rt && rt->spawn(std::move(task));
}

bool spawn_blocking(runtime::Task task) {
  auto rt = current_runtime();
  return rt && rt->spawn_blocking(std::move(task));
}

}  // namespace vornek::napi
