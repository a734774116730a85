#pragma once
// LoadOnce: a value loaded at most once for its holder's life, by the first caller that needs
// it. That caller holds the cell's one permit while it loads; the callers behind it wait in line
// and then find the value. A failed load (or one whose caller stopped waiting) gives the permit
// back and leaves the cell empty, so the next caller starts over. Once filled, readers take a
// shared reference without waiting. The models of the audio back-ends load this way.

#include <atomic>
#include <expected>
#include <memory>
#include <utility>

#include "runtime/asio_fwd.hpp"
#include "runtime/semaphore.hpp"

namespace vornek::runtime {

template <class T, class E>
class LoadOnce {
 public:
  using Loaded = std::expected<std::shared_ptr<T>, E>;

  //! The value, or null while the cell is empty.
  std::shared_ptr<T> loaded() const {
    return filled_.load(std::memory_order_acquire) ? value_ : nullptr;
  }

  //! The value, loaded by `load` (an awaitable factory answering Loaded) when the cell is still
  //! empty once this caller holds the permit.
  template <class Load>
  Awaitable<Loaded> get_or_load(Load load) {
    if (std::shared_ptr<T> value = loaded()) co_return value;
    auto waiting = gate_.acquire();
    // The gate is never closed, so the permit always comes; it goes back when this frame ends.
    auto permit = co_await std::move(waiting);
    if (std::shared_ptr<T> value = loaded()) co_return value;
    auto loading = load();
    Loaded value = co_await std::move(loading);
    if (value) fill(*value);
    co_return value;
  }

 private:
  void fill(std::shared_ptr<T> value) {
    value_ = std::move(value);
    filled_.store(true, std::memory_order_release);
  }

  std::atomic<bool> filled_{false};
  Semaphore gate_{1};
  std::shared_ptr<T> value_;  // written once, before `filled_`
};

}  // namespace vornek::runtime
