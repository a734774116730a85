/*
 * Translates between native events and plain JSON that carries a "type" member. Going out, an
 * event is matched by type name or concrete class, its payload is picked out, and the type name is
 * written last, so it wins over a "type" inside the payload. Coming in, "type" is taken out of the
 * object and selects the class built from what is left. No state is kept, and absent members are
 * not errors: they fall back to null or to the name "unknown".
 */
#include "node/workflow/event_json.hpp"

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "events/dynamic_event.hpp"
#include "events/start_event.hpp"
#include "events/stop_event.hpp"

namespace vornek::node::workflow {

using events::JsonValue;

JsonValue event_json_with_type(std::string_view type, JsonValue value) {
  if (value.is_object()) {
    value["type"] = std::string(type);
    return value;
  }
  JsonValue out = JsonValue::object();
  out["data"] = std::move(value);
  out["type"] = std::string(type);
  return out;
}

namespace {

// The member `key` of `json` when it is an object that has it, else null.
JsonValue member_or_null(const JsonValue& json, const char* key) {
  if (!json.is_object()) return nullptr;
  auto it = json.find(key);
  return it == json.end() ? JsonValue() : *it;
}

}  // namespace

JsonValue event_to_js_json(const events::Event& event) {
  std::string_view type = event.event_type();
  if (type == events::StopEvent::type_name) {
    JsonValue out = JsonValue::object();
    if (const auto* stop = event.as<events::StopEvent>()) {
      out["result"] = stop->result();
    } else {
      // An event may bear this name without being of the class, such as a dynamic event named so;
      // its result is then read from its JSON, null if absent.
      out["result"] = member_or_null(event.to_json(), "result");
    }
    out["type"] = std::string(type);
    return out;
  }
  if (type == events::StartEvent::type_name) {
    if (const auto* start = event.as<events::StartEvent>())
      return event_json_with_type(type, start->data());
    return event_json_with_type(type, member_or_null(event.to_json(), "data"));
  }
  if (const auto* dynamic = event.as<events::DynamicEvent>()) {
    return event_json_with_type(dynamic->type_name(), dynamic->data());
  }
  return event_json_with_type(type, event.to_json());
}

JsonValue event_to_js_json(events::EventBox event) {
  if (auto* dynamic = dynamic_cast<events::DynamicEvent*>(event.get())) {
    return event_json_with_type(dynamic->type_name(), dynamic->take_data());
  }
  if (auto* start = dynamic_cast<events::StartEvent*>(event.get())) {
    return event_json_with_type(events::StartEvent::type_name, start->take_data());
  }
  // The dereferenced box selects the copying overload above, which handles StopEvents and the
  // remaining classes.
  return event_to_js_json(*event);
}

void strip_native_ref(JsonValue& value) {
  if (value.is_object()) value.erase(kNativeRefMember);
}

events::EventBox event_from_step_json(JsonValue value) {
  return event_from_step_json(std::move(value), nullptr);
}

events::EventBox event_from_step_json(JsonValue value,
                                      std::shared_ptr<events::NativePayload> native) {
  std::string type = "unknown";
  JsonValue data;
  if (value.is_object()) {
    auto it = value.find("type");
    if (it != value.end()) {
      // {"type": "Tick", "n": 1} gives "Tick" with data {"n": 1}; {"type": 7} loses the member too
      // but stays "unknown". The name is copied before the erase destroys it.
      if (it->is_string()) type = it->get<std::string>();
      value.erase(it);
    }
    data = std::move(value);
  } else {
    data = std::move(value);
  }
  if (type == events::StopEvent::type_name) {
    JsonValue result;
    if (data.is_object()) {
      auto it = data.find("result");
      if (it != data.end()) {
        result = std::move(*it);
      } else {
        // {"type": "vornek::StopEvent", "n": 1} has no "result", so the run's result is {"n": 1}.
        result = std::move(data);
      }
    } else {
      result = std::move(data);
    }
    // The run's result is plain data: an object that passed through steps ends here.
    strip_native_ref(result);
    return std::make_unique<events::StopEvent>(std::move(result));
  }
  if (type == events::StartEvent::type_name) {
    return std::make_unique<events::StartEvent>(std::move(data));
  }
  return std::make_unique<events::DynamicEvent>(std::move(type), std::move(data),
                                                std::move(native));
}

}  // namespace vornek::node::workflow
