#include "events/native_serializer.hpp"

#include <atomic>

#include <nlohmann/json.hpp>  // std::atomic checks the hook type, whose result is a JsonValue

namespace vornek::events {
namespace {

std::atomic<NativeSerializerFn> hook_cell{nullptr};

}  // namespace

void register_native_serializer(NativeSerializerFn hook) noexcept {
  if (hook == nullptr) return;
  NativeSerializerFn empty = nullptr;
  hook_cell.compare_exchange_strong(empty, hook, std::memory_order_acq_rel);
}

NativeSerializerFn native_serializer() noexcept {
  return hook_cell.load(std::memory_order_acquire);
}

}  // namespace vornek::events
