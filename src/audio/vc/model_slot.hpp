#pragma once
// ModelSlot: a model loaded at most once for the back-end's life, by the first caller that
// needs it. That caller holds the slot's one permit while it fetches and loads; the callers
// behind it wait in line and then find the model. A failed load (or one whose caller stopped
// waiting) gives the permit back and leaves the slot empty, so the next caller starts over.
// Once filled, readers take a shared reference without waiting.

#include <atomic>
#include <expected>
#include <memory>
#include <utility>

#include "audio/vc/vc_error.hpp"
#include "runtime/asio_fwd.hpp"
#include "runtime/semaphore.hpp"

namespace vornek::audio::vc {

template <class Model>
class ModelSlot {
 public:
  using Loaded = std::expected<std::shared_ptr<const Model>, VcError>;

  //! The model, or null while the slot is empty.
  std::shared_ptr<const Model> loaded() const {
    return filled_.load(std::memory_order_acquire) ? value_ : nullptr;
  }

  //! The model, loaded by `load` (an awaitable factory answering Loaded) when the slot is
  //! empty once this caller holds the permit.
  template <class Load>
  runtime::Awaitable<Loaded> get_or_load(Load load) {
    if (std::shared_ptr<const Model> model = loaded()) co_return model;
    auto waiting = gate_.acquire();
    // The gate is never closed, so the permit always comes; it goes back when this frame ends.
    auto permit = co_await std::move(waiting);
    if (std::shared_ptr<const Model> model = loaded()) co_return model;
    auto loading = load();
    Loaded model = co_await std::move(loading);
    if (model) fill(*model);
    co_return model;
  }

 private:
  void fill(std::shared_ptr<const Model> model) {
    value_ = std::move(model);
    filled_.store(true, std::memory_order_release);
  }

  std::atomic<bool> filled_{false};
  runtime::Semaphore gate_{1};
  std::shared_ptr<const Model> value_;  // written once, before `filled_`
};

}  // namespace vornek::audio::vc
