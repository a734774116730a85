#include "events/shared_json.hpp"

#include <nlohmann/json.hpp>

namespace vornek::events {

SharedJson::SharedJson(JsonValue value)
    : value_(value.is_null() ? nullptr : std::make_shared<const JsonValue>(std::move(value))) {}

const JsonValue& SharedJson::null_value() noexcept {
  static const JsonValue null;
  return null;
}

bool operator==(const SharedJson& a, const SharedJson& b) {
  return a.get() == b.get();
}

}  // namespace vornek::events
