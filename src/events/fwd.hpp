#pragma once
// Forward declarations of the workflow events area.

#include <cstdint>
#include <memory>

#include <nlohmann/json_fwd.hpp>

namespace vornek::events {

//! A JSON value; objects keep their keys in sorted order.
using JsonValue = nlohmann::json;

class Event;
class NativePayload;
class StartEvent;
class StopEvent;
class InputRequestEvent;
class InputResponseEvent;
class ProgressEvent;
class DynamicEvent;
class EventError;
class OwnedJson;
class SharedJson;
struct SerializedEvent;
enum class ProgressKind : std::uint8_t;

//! An owned event. Null stands for "no event" where a function may answer none.
using EventBox = std::unique_ptr<Event>;

}  // namespace vornek::events
