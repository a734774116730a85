#include "events/debug_text.hpp"

#include <nlohmann/json.hpp>

namespace vornek::events::detail {

std::string debug_json(const JsonValue& value) {
  return value.dump(-1, ' ', false, JsonValue::error_handler_t::replace);
}

std::string debug_string(std::string_view text) {
  return debug_json(JsonValue(text));
}

}  // namespace vornek::events::detail
