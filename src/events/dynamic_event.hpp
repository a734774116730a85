#pragma once
// DynamicEvent: an event whose type name is chosen at run time. Every event defined in
// JavaScript travels as one, and so do the engine's step lifecycle records ("vornek::lifecycle")
// and the stream end marker ("vornek::StreamEnd", data null).

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "events/event.hpp"
#include "events/owned_json.hpp"

namespace vornek::events {

//! Data that a DynamicEvent builds the first time anything reads it, for events that are often
//! made and seldom read (the lifecycle records a run publishes). Immutable once made; the event
//! and its clones share it, and the value it builds.
class DeferredJson {
 public:
  DeferredJson();
  DeferredJson(const DeferredJson&) = delete;
  DeferredJson& operator=(const DeferredJson&) = delete;
  virtual ~DeferredJson();

  //! The built value: built once, by the first caller; callers arriving meanwhile wait for it.
  const JsonValue& value() const noexcept;

 protected:
  virtual JsonValue build() const = 0;

 private:
  mutable std::once_flag once_;
  mutable std::unique_ptr<JsonValue> value_;
};

class DynamicEvent final : public Event {
 public:
  static constexpr std::string_view lifecycle_type_name = "vornek::lifecycle";
  static constexpr std::string_view stream_end_type_name = "vornek::StreamEnd";

  //! An event without a native payload.
  DynamicEvent(std::string event_type, JsonValue data);
  //! An event carrying `native`, which its clones share. A null `native` means none.
  DynamicEvent(std::string event_type, JsonValue data, std::shared_ptr<NativePayload> native);
  //! An event without a native payload whose data is `deferred`'s value, built on first read.
  //! `deferred` must not be null.
  static std::unique_ptr<DynamicEvent> with_deferred_data(
      std::string event_type, std::shared_ptr<const DeferredJson> deferred);

  //! The type name as given at construction.
  const std::string& type_name() const noexcept { return event_type_; }
  const JsonValue& data() const noexcept {
    if (deferred_) return deferred_->value();
    return *data_;  // not a conditional: that would need JsonValue complete here
  }
  const std::shared_ptr<NativePayload>& native_payload() const noexcept { return native_; }
  //! The data, moved out where this event holds it (a copy of deferred data), for an owner that
  //! is done with the event: its data reads null afterwards.
  JsonValue take_data();

  //! Shows event_type and data; the cache and payload are marked as omitted.
  std::string fmt() const override;
  //! The pooled copy of the name when it is in the event-type pool (looked up on every call,
  //! never added); otherwise a view of this event's own name, valid while the event lives.
  std::string_view event_type() const override;
  //! An own copy of the name; the data (never changed while shared), the JSON cache and the
  //! payload are shared.
  EventBox clone_boxed() const override;
  //! Without a payload: a copy of data. With one: the value computed once for this event and all
  //! its clones, the native-serializer hook's answer or else a copy of data.
  JsonValue to_json() const override;
  std::shared_ptr<NativePayload> native_ref() const override { return native_; }

 private:
  struct JsonCache;
  struct Deferred {};
  DynamicEvent(Deferred, std::string event_type, std::shared_ptr<const DeferredJson> deferred);

  // The pool's copy of the name once a look-up found it: the pool never lets go of a name, so
  // later calls need not look again (a name not found is looked up again: it may be added).
  // Copied with the event; set by const calls, hence atomic.
  class PooledName {
   public:
    PooledName() = default;
    PooledName(const PooledName& other) noexcept : text_(other.get()) {}
    PooledName& operator=(const PooledName& other) noexcept {
      text_.store(other.get(), std::memory_order_release);
      return *this;
    }
    const char* get() const noexcept { return text_.load(std::memory_order_acquire); }
    void set(const char* text) const noexcept { text_.store(text, std::memory_order_release); }

   private:
    mutable std::atomic<const char*> text_{nullptr};
  };

  std::string event_type_;
  PooledName pooled_name_;  // of event_type_'s length
  // Exactly when there is no deferred_. Shared by clones: an event is cloned for every step
  // it reaches and for the run's kept events, and the data is never changed while shared.
  std::shared_ptr<JsonValue> data_;
  std::shared_ptr<const DeferredJson> deferred_;  // shared with the clones
  // Present exactly when native_ is: only an event with a payload ever fills it.
  std::shared_ptr<JsonCache> json_cache_;
  std::shared_ptr<NativePayload> native_;
};

}  // namespace vornek::events
