/*
 * Keeps a JSON value behind a pointer and treats an empty pointer as null, so null fields cost no
 * allocation. The special members are defined here, even the defaulted ones, because destroying
 * the value needs its complete type.
 */
#include "events/owned_json.hpp"

#include <nlohmann/json.hpp>

namespace vornek::events {

namespace {

std::unique_ptr<JsonValue> held(JsonValue value) {
  if (value.is_null()) return nullptr;
  return std::make_unique<JsonValue>(std::move(value));
}

std::unique_ptr<JsonValue> copied(const std::unique_ptr<JsonValue>& value) {
  if (!value) return nullptr;
  return std::make_unique<JsonValue>(*value);
}

}  // namespace

OwnedJson::OwnedJson() = default;
OwnedJson::OwnedJson(JsonValue value) : value_(held(std::move(value))) {}
OwnedJson::OwnedJson(const OwnedJson& other) : value_(copied(other.value_)) {}
OwnedJson::OwnedJson(OwnedJson&& other) noexcept = default;
OwnedJson& OwnedJson::operator=(const OwnedJson& other) {
  // The copy is made before the old value is let go, so a throwing copy leaves this one unchanged.
  if (this != &other) value_ = copied(other.value_);
  return *this;
}
OwnedJson& OwnedJson::operator=(OwnedJson&& other) noexcept = default;
OwnedJson::~OwnedJson() = default;

const JsonValue& OwnedJson::get() const noexcept {
  // Never destroyed: a thread still running at exit may read an empty value.
  static const JsonValue* const null = new JsonValue();
  return value_ ? *value_ : *null;
}

JsonValue& OwnedJson::get() {
  if (!value_) value_ = std::make_unique<JsonValue>();
  return *value_;
}

JsonValue OwnedJson::take() noexcept {
  if (!value_) return nullptr;
  JsonValue out = std::move(*value_);
  // Moving out leaves a null value still allocated; the reset returns to the empty state.
  value_.reset();
  return out;
}

bool operator==(const OwnedJson& a, const OwnedJson& b) {
  // Compares through get(), so an empty holder equals one whose allocated value is null.
  return a.get() == b.get();
}

}  // namespace vornek::events
