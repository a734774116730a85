#include "runtime/engine_slot.hpp"

#include <asio/awaitable.hpp>

namespace vornek::runtime::detail {

std::shared_ptr<const void> EngineSlotCore::engine() const {
  std::lock_guard lock(value_lock_);
  return engine_;
}

void EngineSlotCore::replace(std::shared_ptr<const void> engine) {
  std::shared_ptr<const void> dropped;
  {
    std::lock_guard lock(value_lock_);
    dropped = std::exchange(engine_, std::move(engine));
  }
  // An engine may take a while to free: not under the value's lock, which loaded() takes.
}

Awaitable<bool> EngineSlotCore::is_loaded() const {
  auto reading = lock_.read();
  auto guard = co_await std::move(reading);
  co_return engine() != nullptr;
}

Awaitable<RwLockGuard> EngineSlotCore::unload() {
  auto writing = lock_.write();
  auto guard = co_await std::move(writing);
  replace(nullptr);
  co_return guard;
}

}  // namespace vornek::runtime::detail
