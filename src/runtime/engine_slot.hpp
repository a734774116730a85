#pragma once
// EngineSlot: the loaded model of an in-process back-end. It is loaded at most once, by the
// first caller that needs it, under the slot's write lock: the callers behind it wait in line
// and then find it. A failed load (or one whose caller stopped waiting) releases the lock and
// leaves the slot empty, so the next caller starts over.
//
// Two ways to use it:
//  - shared: get_or_load answers a reference that outlives the lock, so uses run side by side
//    and unload() lets them finish on the engine they hold;
//  - exclusive: lock_or_load answers the engine with the write lock held until the Hold is
//    dropped, for an engine that is not reentrant; unload() and is_loaded() wait for it.
// unload() empties the slot under the write lock and hands that lock over, so a caller can clear
// what belongs to the engine before anyone loads again. The lock serves in arrival order
// (rw_lock.hpp); loaded() alone never waits for it (it takes only the brief lock of the engine
// reference), for a blocking thread or a look without waiting.

#include <expected>
#include <memory>
#include <mutex>
#include <utility>

#include "runtime/asio_fwd.hpp"
#include "runtime/rw_lock.hpp"

namespace vornek::runtime {

namespace detail {

// The half of a slot that does not depend on the engine's type: the lock, and the engine as an
// untyped reference.
class EngineSlotCore {
 public:
  EngineSlotCore() = default;
  explicit EngineSlotCore(std::shared_ptr<const void> engine) : engine_(std::move(engine)) {}
  EngineSlotCore(const EngineSlotCore&) = delete;
  EngineSlotCore& operator=(const EngineSlotCore&) = delete;

  std::shared_ptr<const void> engine() const;
  //! Puts `engine` in; the caller holds the write lock.
  void replace(std::shared_ptr<const void> engine);
  const RwLock& lock() const noexcept { return lock_; }
  Awaitable<bool> is_loaded() const;
  Awaitable<RwLockGuard> unload();

 private:
  RwLock lock_;
  mutable std::mutex value_lock_;       // guards `engine_` for engine(), which takes no slot lock
  std::shared_ptr<const void> engine_;  // written under the write lock only
};

}  // namespace detail

template <class T, class E>
class EngineSlot {
 public:
  using Engine = std::shared_ptr<T>;
  using Loaded = std::expected<Engine, E>;

  //! The slot's lock, shared or exclusive, with the engine the slot held when it was taken.
  //! May move to another thread; the engine is let go before the lock.
  class Hold {
   public:
    Hold(RwLockGuard guard, Engine engine) : guard_(std::move(guard)), engine_(std::move(engine)) {}
    Hold(Hold&&) noexcept = default;
    Hold& operator=(Hold&&) = delete;
    ~Hold() { release(); }

    //! Null when the slot was empty.
    T* get() const noexcept { return engine_.get(); }
    T* operator->() const noexcept { return engine_.get(); }
    const Engine& engine() const noexcept { return engine_; }
    void release() noexcept {
      engine_.reset();
      guard_.unlock();
    }

   private:
    RwLockGuard guard_;
    Engine engine_;
  };
  using Held = std::expected<Hold, E>;

  EngineSlot() = default;
  //! A slot built loaded.
  explicit EngineSlot(Engine engine) : core_(std::move(engine)) {}

  //! The engine, or null while the slot is empty; takes no slot lock (only the brief one of the
  //! engine reference) and never waits for a load, unload or exclusive use.
  Engine loaded() const {
    return std::const_pointer_cast<T>(std::static_pointer_cast<const T>(core_.engine()));
  }

  //! Whether an engine is loaded (an Awaitable<bool>), once a running load, unload or exclusive
  //! use is done.
  auto is_loaded() const { return core_.is_loaded(); }

  //! Shared use: the engine, loaded by `load` (an awaitable factory answering Loaded) when the
  //! slot is still empty once this caller holds the write lock.
  template <class Load>
  Awaitable<Loaded> get_or_load(Load load) {
    {
      auto reading = core_.lock().read();
      auto guard = co_await std::move(reading);
      if (Engine engine = loaded()) co_return engine;
    }
    auto writing = core_.lock().write();
    auto guard = co_await std::move(writing);
    auto filling = fill_if_empty(std::move(load));
    co_return co_await std::move(filling);
  }

  //! Exclusive use: the write lock with the engine, loaded by `load` first when the slot is
  //! empty. A failed load releases the lock.
  template <class Load>
  Awaitable<Held> lock_or_load(Load load) {
    auto writing = core_.lock().write();
    auto guard = co_await std::move(writing);
    auto filling = fill_if_empty(std::move(load));
    Loaded engine = co_await std::move(filling);
    if (!engine) co_return std::unexpected(std::move(engine.error()));
    co_return Hold(std::move(guard), std::move(*engine));
  }

  //! The shared lock with the engine as it is (null when empty): no load or unload runs while
  //! the Hold is kept.
  Awaitable<Hold> read() const {
    auto reading = core_.lock().read();
    auto guard = co_await std::move(reading);
    co_return Hold(std::move(guard), loaded());
  }

  //! Empties the slot once a running load or exclusive use is done (the engine goes then unless
  //! a shared user still holds it). The write lock stays taken until the answered guard is
  //! dropped (an Awaitable<RwLockGuard>).
  auto unload() { return core_.unload(); }

 private:
  // The caller holds the write lock.
  template <class Load>
  Awaitable<Loaded> fill_if_empty(Load load) {
    if (Engine engine = loaded()) co_return engine;
    auto loading = load();
    Loaded engine = co_await std::move(loading);
    if (engine) core_.replace(*engine);
    co_return engine;
  }

  detail::EngineSlotCore core_;
};

}  // namespace vornek::runtime
