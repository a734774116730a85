#include "events/shared_json.hpp"
#include "events/shared_json_codec.hpp"

#include <nlohmann/json.hpp>

#include "codec/text_reader.hpp"
#include "codec/text_writer.hpp"
#include "codec/value_reader.hpp"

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

namespace {

template <class R>
std::expected<void, codec::CodecError> read_shared_json(R& r, SharedJson& out) {
  auto value = r.take_any();
  if (!value) return std::unexpected(std::move(value.error()));
  out = SharedJson(std::move(*value));
  return {};
}

}  // namespace

std::expected<void, codec::CodecError> codec_read(std::type_identity<SharedJson>,
                                                  codec::TextReader& r, SharedJson& out,
                                                  codec::Token) {
  return read_shared_json(r, out);
}
std::expected<void, codec::CodecError> codec_read(std::type_identity<SharedJson>,
                                                  codec::ValueReader& r, SharedJson& out,
                                                  codec::Token) {
  return read_shared_json(r, out);
}
void codec_write_text(std::string& out, const SharedJson& value) {
  codec::append_json(out, value.get());
}
JsonValue codec_write_value(const SharedJson& value) {
  return value.get();
}
void codec_write_layout(codec::JsonText& w, const SharedJson& value) {
  w.json(value.get());
}

}  // namespace vornek::events
