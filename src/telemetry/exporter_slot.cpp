#include "telemetry/exporter_slot.hpp"

#include <mutex>

namespace vornek::telemetry {

thread_local const ExporterSlot* ExporterSlot::reading_ = nullptr;

void ExporterSlot::replace(std::unique_ptr<Layer> layer) {
  std::unique_lock lock(lock_);
  if (layer && layer_) layer->take_over(*layer_);
  layer_.reset();  // the old layer's destructor runs while the write lock is held
  layer_ = std::move(layer);
}

}  // namespace vornek::telemetry
