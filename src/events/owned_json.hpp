#pragma once
// OwnedJson: a JsonValue field with value semantics, kept behind a pointer so that the headers of
// records with JSON fields need only <nlohmann/json_fwd.hpp> (nlohmann/json.hpp costs seconds
// per translation unit). Copying copies the value. It is also a kind of the record codec
// (codec/record.hpp): any JSON value, null included, read and written as a JsonValue field is.

#include <expected>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "codec/error.hpp"
#include "codec/fwd.hpp"
#include "codec/scalar.hpp"
#include "events/fwd.hpp"

namespace vornek::events {

class OwnedJson {
 public:
  //! JSON null.
  OwnedJson();
  OwnedJson(JsonValue value);  // NOLINT: implicit, so records read like their fields
  OwnedJson(const OwnedJson& other);
  OwnedJson(OwnedJson&& other) noexcept;
  OwnedJson& operator=(const OwnedJson& other);
  OwnedJson& operator=(OwnedJson&& other) noexcept;
  ~OwnedJson();

  //! The value. A moved-from OwnedJson may only be assigned to or destroyed.
  const JsonValue& get() const noexcept { return *value_; }
  JsonValue& get() noexcept { return *value_; }

  //! Equal when the values are (JSON equality: 1 and 1.0 are equal, NaN is not).
  friend bool operator==(const OwnedJson& a, const OwnedJson& b);

 private:
  std::unique_ptr<JsonValue> value_;
};

// The record codec's kind functions (found next to the type by argument lookup). The reader is
// instantiated only where record.hpp is, which brings the whole JsonValue.
template <class R>
std::expected<void, codec::CodecError> codec_read(std::type_identity<OwnedJson>, R& r,
                                                  OwnedJson& out, codec::Token) {
  auto value = r.take_any();
  if (!value) return std::unexpected(std::move(value.error()));
  out.get() = std::move(*value);
  return {};
}
void codec_write_text(std::string& out, const OwnedJson& value);
codec::JsonValue codec_write_value(const OwnedJson& value);

}  // namespace vornek::events
