#include "node/workflow/persisted_event.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

#include "napi/values/fields.hpp"
#include "napi/values/json.hpp"
#include "napi/values/object.hpp"

namespace vornek::node::workflow {

napi::Result<std::optional<std::vector<JsPersistedEvent>>> persisted_events_from_options(
    napi_env env, napi_value options) {
  auto field = napi::Object(env, options).get_field("pendingEvents");
  if (!field) return std::unexpected(std::move(field.error()));
  if (!field->first) return std::optional<std::vector<JsPersistedEvent>>();
  auto array = napi::Array::from_value(env, field->second);
  if (!array) return std::unexpected(std::move(array.error()));
  std::vector<JsPersistedEvent> events;
  events.reserve(array->reserve_hint());
  for (std::uint32_t i = 0; i < array->length(); ++i) {
    auto element = array->get_element(i);
    if (!element) return std::unexpected(std::move(element.error()));
    napi::FieldReader read(env, *element, "JsPersistedEvent");
    auto event_type = read.required<std::string>("eventType");
    if (!event_type) return std::unexpected(std::move(event_type.error()));
    auto data = read.required<nlohmann::json>("data");
    if (!data) return std::unexpected(std::move(data.error()));
    events.push_back(JsPersistedEvent{std::move(*event_type), std::move(*data)});
  }
  return std::optional<std::vector<JsPersistedEvent>>(std::move(events));
}

}  // namespace vornek::node::workflow
