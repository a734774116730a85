/*
 * Lets the record codec treat both JSON holders as the bare value inside them. Reading takes
 * whatever value comes next and wraps it; the three writers unwrap it with get() and pass it on as
 * text, as a value or to the layout writer. The templates are defined here and instantiated at the
 * end for the types and readers in use.
 */
#include "events/json_field_codec.hpp"

#include <nlohmann/json.hpp>

#include "codec/text_reader.hpp"
#include "codec/text_writer.hpp"
#include "codec/value_reader.hpp"

namespace vornek::events {

// The token stays unnamed because a value of any kind is accepted, so there is nothing to check it
// against.
template <JsonField T, class Reader>
std::expected<void, codec::CodecError> codec_read(std::type_identity<T>, Reader& r, T& out,
                                                  codec::Token) {
  auto value = r.take_any();
  // On failure `out` keeps what it held before.
  if (!value) return std::unexpected(std::move(value.error()));
  out = T(std::move(*value));
  return {};
}

template <JsonField T>
void codec_write_text(std::string& out, const T& value) {
  codec::append_json(out, value.get());
}

template <JsonField T>
JsonValue codec_write_value(const T& value) {
  // Returns a copy; the holder keeps its value.
  return value.get();
}

template <JsonField T>
void codec_write_layout(codec::JsonText& w, const T& value) {
  w.json(value.get());
}

// The two holders, each with both readers.
template std::expected<void, codec::CodecError> codec_read(std::type_identity<OwnedJson>,
                                                           codec::TextReader&, OwnedJson&,
                                                           codec::Token);
// The header only declares these templates, so a holder or reader without its line in this list
// would compile elsewhere but fail to link.
template std::expected<void, codec::CodecError> codec_read(std::type_identity<OwnedJson>,
                                                           codec::ValueReader&, OwnedJson&,
                                                           codec::Token);
template void codec_write_text(std::string&, const OwnedJson&);
template JsonValue codec_write_value(const OwnedJson&);
template void codec_write_layout(codec::JsonText&, const OwnedJson&);
template std::expected<void, codec::CodecError> codec_read(std::type_identity<SharedJson>,
                                                           codec::TextReader&, SharedJson&,
                                                           codec::Token);
template std::expected<void, codec::CodecError> codec_read(std::type_identity<SharedJson>,
                                                           codec::ValueReader&, SharedJson&,
                                                           codec::Token);
template void codec_write_text(std::string&, const SharedJson&);
template JsonValue codec_write_value(const SharedJson&);
template void codec_write_layout(codec::JsonText&, const SharedJson&);

}  // namespace vornek::events
