#pragma once
// The exporter slot: a shared cell holding at most one layer (the OTLP or Langfuse exporter),
// behind a reader-writer lock. Every notification reads the slot; replacing the layer writes it.

#include <memory>
#include <shared_mutex>

#include "telemetry/layer.hpp"

namespace vornek::telemetry {

class ExporterSlot {
 public:
  ExporterSlot() = default;
  ExporterSlot(const ExporterSlot&) = delete;
  ExporterSlot& operator=(const ExporterSlot&) = delete;

  //! Puts `layer` into the slot, after it has taken over from the previous layer
  //! (Layer::take_over). The previous layer is destroyed under the write lock, so no
  //! notification is still inside it when this returns; what its destruction sets going may go
  //! on after (a span journal replays what it still holds on its own thread, then lets its
  //! exporter go).
  void replace(std::unique_ptr<Layer> layer);

  //! Calls `f(Layer&)` with the slot's layer under the read lock; false when the slot is empty.
  //! Re-entrant on one thread: a layer that emits events from inside a notification reaches
  //! the slot again without taking the lock a second time.
  template <class F>
  bool with_layer(F&& f) const {
    if (reading_ == this) return call(f);
    std::shared_lock lock(lock_);
    struct Restore {
      const ExporterSlot* previous;
      ~Restore() { reading_ = previous; }
    } restore{reading_};
    reading_ = this;
    return call(f);
  }

 private:
  template <class F>
  bool call(F& f) const {
    if (!layer_) return false;
    f(*layer_);
    return true;
  }

  // The slot whose read lock this thread holds innermost.
  static thread_local const ExporterSlot* reading_;

  mutable std::shared_mutex lock_;
  std::unique_ptr<Layer> layer_;
};

}  // namespace vornek::telemetry
