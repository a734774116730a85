#include "events/owned_json.hpp"
#include "events/owned_json_codec.hpp"

#include <nlohmann/json.hpp>

#include "codec/text_reader.hpp"
#include "codec/text_writer.hpp"
#include "codec/value_reader.hpp"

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

namespace {

template <class R>
std::expected<void, codec::CodecError> read_owned_json(R& r, OwnedJson& out) {
  auto value = r.take_any();
  if (!value) return std::unexpected(std::move(value.error()));
  out = OwnedJson(std::move(*value));
  return {};
}

}  // namespace

std::expected<void, codec::CodecError> codec_read(std::type_identity<OwnedJson>,
                                                  codec::TextReader& r, OwnedJson& out,
                                                  codec::Token) {
  return read_owned_json(r, out);
}
std::expected<void, codec::CodecError> codec_read(std::type_identity<OwnedJson>,
                                                  codec::ValueReader& r, OwnedJson& out,
                                                  codec::Token) {
  return read_owned_json(r, out);
}
void codec_write_text(std::string& out, const OwnedJson& value) {
  codec::append_json(out, value.get());
}
JsonValue codec_write_value(const OwnedJson& value) {
  return value.get();
}
void codec_write_layout(codec::JsonText& w, const OwnedJson& value) {
  w.json(value.get());
}

}  // namespace vornek::events
