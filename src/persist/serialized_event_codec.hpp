#pragma once
// The field table of the checkpoint's SerializedEvent for the record codec: the object
// {"event_type", "data"}, both required, or the array [event_type, data]. Include it only where
// checkpoint events are read or written as JSON: it brings in codec/record.hpp.

#include "codec/record.hpp"
#include "events/json_field_codec.hpp"
#include "persist/serialized_event.hpp"

namespace vornek::persist {

constexpr auto codec_record(std::type_identity<SerializedEvent>) {
  using namespace codec::fields;
  return record("SerializedEvent", field("event_type", &SerializedEvent::event_type),
                field("data", &SerializedEvent::data));
}

}  // namespace vornek::persist
