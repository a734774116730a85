#include "events/dynamic_event.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>

#include "events/debug_text.hpp"
#include "events/event_type_pool.hpp"
#include "events/native_serializer.hpp"

namespace vornek::events {

// A set-once cell: the first to_json that finds it empty computes the value, callers arriving
// meanwhile wait for it, later ones read it.
struct DynamicEvent::JsonCache {
  std::once_flag once;
  std::optional<JsonValue> value;
};

DeferredJson::DeferredJson() = default;
DeferredJson::~DeferredJson() = default;

const JsonValue& DeferredJson::value() const noexcept {
  std::call_once(once_, [this] { value_ = std::make_unique<JsonValue>(build()); });
  return *value_;
}

namespace {

// Null data, shared by every event that holds none of its own: an event whose object goes to its
// one reader unconverted, and one whose data was taken while a clone still shared it. Nobody
// moves out of it: its count never falls to one.
const std::shared_ptr<JsonValue>& shared_null() {
  static const auto null = std::make_shared<JsonValue>();
  return null;
}

std::shared_ptr<JsonValue> shared_data(JsonValue data) {
  if (data.is_null()) return shared_null();
  return std::make_shared<JsonValue>(std::move(data));
}

}  // namespace

DynamicEvent::DynamicEvent(std::string event_type, JsonValue data)
    : event_type_(std::move(event_type)), data_(shared_data(std::move(data))) {}

DynamicEvent::DynamicEvent(std::string event_type, JsonValue data,
                           std::shared_ptr<NativePayload> native)
    : event_type_(std::move(event_type)),
      data_(shared_data(std::move(data))),
      native_(std::move(native)) {
  if (native_) json_cache_ = std::make_shared<JsonCache>();
}

DynamicEvent::DynamicEvent(Deferred, std::string event_type,
                           std::shared_ptr<const DeferredJson> deferred)
    : event_type_(std::move(event_type)), deferred_(std::move(deferred)) {}

std::unique_ptr<DynamicEvent> DynamicEvent::with_deferred_data(
    std::string event_type, std::shared_ptr<const DeferredJson> deferred) {
  return std::unique_ptr<DynamicEvent>(
      new DynamicEvent(Deferred{}, std::move(event_type), std::move(deferred)));
}

std::string DynamicEvent::fmt() const {
  return fmt::format("DynamicEvent {{ event_type: {}, data: {}, .. }}",
                     detail::debug_string(event_type_), detail::debug_json(data()));
}

std::string_view DynamicEvent::event_type() const {
  if (const char* pooled = pooled_name_.get()) return {pooled, event_type_.size()};
  if (auto pooled = find_event_type(event_type_)) {
    pooled_name_.set(pooled->data());
    return *pooled;
  }
  return event_type_;
}

JsonValue DynamicEvent::take_data() {
  if (deferred_) return deferred_->value();
  std::shared_ptr<JsonValue> data = std::exchange(data_, shared_null());
  // Nobody else holds the data, and nobody can start to: it is this owner's to move.
  if (data.use_count() == 1) {
    // The count is read relaxed: the fence orders this move after the reads of clones that
    // another thread dropped.
    std::atomic_thread_fence(std::memory_order_acquire);
    return std::move(*data);
  }
  return *data;
}

EventBox DynamicEvent::clone_boxed() const {
  return std::make_unique<DynamicEvent>(*this);
}

JsonValue DynamicEvent::to_json() const {
  if (!native_) return data();
  std::call_once(json_cache_->once, [this] {
    if (NativeSerializerFn hook = native_serializer()) {
      try {
        json_cache_->value = hook(*native_);
      } catch (...) {
        // A hook that throws is treated as one that answers no value.
      }
    }
    if (!json_cache_->value) json_cache_->value = data();
  });
  return *json_cache_->value;
}

}  // namespace vornek::events
