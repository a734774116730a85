#pragma once
// ValueReader: walks a JsonValue for the field kinds of record.hpp, with the same calls as
// TextReader. The value is consumed: strings and any-JSON values are moved out of it. A
// value cannot hold a key twice and has no position, so its failures carry none.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "codec/error.hpp"
#include "codec/fwd.hpp"
#include "codec/scalar.hpp"

namespace vornek::codec {

class ValueReader {
 public:
  static constexpr bool kFromText = false;

  //! Reads `root`, which must outlive the reader and is left in a moved-from state.
  explicit ValueReader(JsonValue& root);
  ~ValueReader();
  ValueReader(const ValueReader&) = delete;
  ValueReader& operator=(const ValueReader&) = delete;

  std::expected<Token, CodecError> peek();
  std::expected<Scalar, CodecError> scalar();

  std::expected<void, CodecError> begin_array();
  std::expected<bool, CodecError> next_element();
  //! Elements left unread fail with "invalid length {total}, expected fewer elements in array".
  std::expected<void, CodecError> end_array();
  //! The element count of the array just begun.
  std::optional<std::size_t> array_size() const;

  //! The member count of the object about to be begun.
  std::size_t object_size() const;
  std::expected<void, CodecError> begin_object();
  std::expected<std::optional<std::string>, CodecError> next_key();
  std::expected<void, CodecError> begin_value() { return {}; }
  std::expected<void, CodecError> end_object();

  std::expected<void, CodecError> skip() { return {}; }
  std::expected<JsonValue, CodecError> take_any();
  std::expected<void, CodecError> finish() { return {}; }

  CodecError locate(CodecError error) const { return error; }

 private:
  struct Frames;
  JsonValue* current_;              //!< the value the next call reads
  std::unique_ptr<Frames> frames_;  //!< the arrays and objects being walked
};

}  // namespace vornek::codec
