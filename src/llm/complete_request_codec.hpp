#pragma once
// The record-codec tables of the model-server completion request and its messages, and the
// byte-string kind they share. It brings in nlohmann/json.hpp.

#include <string>
#include <type_traits>

#include "codec/record.hpp"
#include "llm/complete_request.hpp"

namespace vornek::llm {

// A string gives its bytes; an array gives one byte per element, each read as a u8, so that
// 256 says "expected u8". A byte string is written as the array.
template <class R>
codec::Result codec_read(std::type_identity<ByteString>, R& r, ByteString& out,
                         codec::Token token) {
  if (token == codec::Token::Array) return codec::read(r, out.bytes);
  if (token != codec::Token::String) return codec::wrong_type(r, token, "byte array");
  auto value = r.scalar();
  if (!value) return codec::failure(value.error());
  out.bytes.assign(value->text.begin(), value->text.end());
  return {};
}
inline void codec_write_text(std::string& out, const ByteString& value) {
  codec::write_text(out, value.bytes);
}
inline codec::JsonValue codec_write_value(const ByteString& value) {
  return codec::write_value(value.bytes);
}

constexpr auto codec_record(std::type_identity<ChatMessageWire>) {
  using namespace codec::fields;
  return record("ChatMessageWire", field("role", &ChatMessageWire::role),
                field("text", &ChatMessageWire::text),
                field("content_json", &ChatMessageWire::content_json));
}

// The three settings are optional, not defaulted: the array form gives all ten fields.
constexpr auto codec_record(std::type_identity<CompleteRequest>) {
  using namespace codec::fields;
  using C = CompleteRequest;
  return record("CompleteRequest", field("envelope_version", &C::envelope_version),
                field("model_id", &C::model_id), field("messages", &C::messages),
                optional("max_tokens", &C::max_tokens), optional("temperature", &C::temperature),
                optional("top_p", &C::top_p), field("stop", &C::stop),
                field("response_format_json", &C::response_format_json),
                field("extra_json", &C::extra_json), field("tags", &C::tags));
}

}  // namespace vornek::llm
