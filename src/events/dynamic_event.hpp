#pragma once
// DynamicEvent: an event whose type name is chosen at run time. Every event defined in
// JavaScript travels as one, and so do the engine's step lifecycle records ("vornek::lifecycle")
// and the stream end marker ("vornek::StreamEnd", data null).

#include <memory>
#include <string>
#include <string_view>

#include "events/event.hpp"
#include "events/owned_json.hpp"

namespace vornek::events {

class DynamicEvent final : public Event {
 public:
  static constexpr std::string_view lifecycle_type_name = "vornek::lifecycle";
  static constexpr std::string_view stream_end_type_name = "vornek::StreamEnd";

  //! An event without a native payload.
  DynamicEvent(std::string event_type, JsonValue data);
  //! An event carrying `native`, which its clones share. A null `native` means none.
  DynamicEvent(std::string event_type, JsonValue data, std::shared_ptr<NativePayload> native);

  //! The type name as given at construction.
  const std::string& type_name() const noexcept { return event_type_; }
  const JsonValue& data() const noexcept { return data_.get(); }
  const std::shared_ptr<NativePayload>& native_payload() const noexcept { return native_; }

  //! Shows event_type and data; the cache and payload are marked as omitted.
  std::string fmt() const override;
  //! The pooled copy of the name when it is in the event-type pool (looked up on every call,
  //! never added); otherwise a view of this event's own name, valid while the event lives.
  std::string_view event_type() const override;
  //! Own copies of the name and data; the JSON cache and the payload are shared.
  EventBox clone_boxed() const override;
  //! Without a payload: a copy of data. With one: the value computed once for this event and all
  //! its clones, the native-serializer hook's answer or else a copy of data.
  JsonValue to_json() const override;
  std::shared_ptr<NativePayload> native_ref() const override { return native_; }

 private:
  struct JsonCache;

  std::string event_type_;
  OwnedJson data_;
  // Present exactly when native_ is: only an event with a payload ever fills it.
  std::shared_ptr<JsonCache> json_cache_;
  std::shared_ptr<NativePayload> native_;
};

}  // namespace vornek::events
