#pragma once
// ValueReader: walks a JsonValue for the field kinds of record.hpp, with the same calls as
// TextReader. The value is consumed: strings and any-JSON values are moved out of it (except by
// a reader from replay_keeping(), which copies them). A
// value cannot hold a key twice and has no position, so its failures carry none. Like text,
// a value is walked at most 127 arrays and objects deep, so that a record type that holds
// itself cannot make the readers recurse without bound.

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
  //! Most arrays and objects walked at once; opening one more fails.
  static constexpr std::size_t kMaxDepth = 127;

  //! Reads `root`, which must outlive the reader and is left in a moved-from state; `depth`
  //! arrays and objects are already open around it.
  explicit ValueReader(JsonValue& root, std::size_t depth = 0);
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

  //! The value the reader stands at (after a key, or at an element).
  using Bookmark = JsonValue*;
  Bookmark bookmark() const { return current_; }
  //! A reader of the value at `at` (not read yet), as deep as this reader stands now. It reads
  //! set-aside content (see set_aside()), and moves out of the value unless this reader keeps it.
  ValueReader replay(Bookmark at) const;
  //! Like replay(), but it copies instead of moving, leaving the value as it was: for an attempt
  //! whose failure is discarded and whose value is then tried again.
  ValueReader replay_keeping(Bookmark at) const;
  //! True when the reader reads content that was set aside to be read later (the members of an
  //! internally tagged object, the value an untagged enumeration tries its variants on), and
  //! everything nested in it.
  bool set_aside() const { return set_aside_; }

 private:
  ValueReader(JsonValue& root, std::size_t depth, bool set_aside, bool keep);
  std::expected<void, CodecError> open();

  struct Frames;
  JsonValue* current_;              //!< the value the next call reads
  std::unique_ptr<Frames> frames_;  //!< the arrays and objects being walked
  std::size_t depth_;               //!< arrays and objects open around the root
  bool set_aside_ = false;
  bool keep_ = false;  //!< strings and any-JSON values are copied, not moved out
};

}  // namespace vornek::codec
