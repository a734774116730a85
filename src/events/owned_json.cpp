#include "events/owned_json.hpp"

#include <nlohmann/json.hpp>

#include "codec/text_writer.hpp"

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

void codec_write_text(std::string& out, const OwnedJson& value) {
  codec::append_json(out, value.get());
}
codec::JsonValue codec_write_value(const OwnedJson& value) {
  return value.get();
}

}  // namespace vornek::events
