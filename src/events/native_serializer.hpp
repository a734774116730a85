#pragma once
// The native-serializer hook: how the JSON form of a native object attached to a DynamicEvent
// is made. A set-once cell: the first hook installed stays for the life of the process.

#include <optional>

#include "events/fwd.hpp"

namespace vornek::events {

//! Answers the JSON form of `payload`, or none to fall back to the event's data.
using NativeSerializerFn = std::optional<JsonValue> (*)(const NativePayload& payload);

//! Installs `hook` unless a hook is installed already (a later call is ignored without notice;
//! when two calls race the first wins). A null hook is ignored.
void register_native_serializer(NativeSerializerFn hook) noexcept;
//! The installed hook, or null. Takes no lock.
NativeSerializerFn native_serializer() noexcept;

}  // namespace vornek::events
