#include "events/owned_json.hpp"

#include <nlohmann/json.hpp>

namespace vornek::events {

OwnedJson::OwnedJson() : value_(std::make_unique<JsonValue>()) {}
OwnedJson::OwnedJson(JsonValue value) : value_(std::make_unique<JsonValue>(std::move(value))) {}
OwnedJson::OwnedJson(const OwnedJson& other) : value_(std::make_unique<JsonValue>(other.get())) {}
OwnedJson::OwnedJson(OwnedJson&& other) noexcept = default;
OwnedJson& OwnedJson::operator=(const OwnedJson& other) {
  if (this != &other) value_ = std::make_unique<JsonValue>(other.get());
  return *this;
}
OwnedJson& OwnedJson::operator=(OwnedJson&& other) noexcept = default;
OwnedJson::~OwnedJson() = default;

bool operator==(const OwnedJson& a, const OwnedJson& b) {
  return a.get() == b.get();
}

}  // namespace vornek::events
