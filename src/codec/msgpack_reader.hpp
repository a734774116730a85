#pragma once
// MsgpackReader: reads MessagePack one value header at a time, for record readers that pull what
// they expect. Strings, bins and extensions come back as views into the input, so a declared
// length is checked against what remains before anything is read or allocated; arrays and maps
// come back as their count, and the caller reads that many entries. Nothing is allocated from a
// count the input claims: read_json() reserves at most 1 MiB ahead and grows as entries arrive.
//
// Nesting: each array or map read with next() opens a level until leave() closes it; opening
// the 1024th level fails with "depth limit exceeded". skip() and read_json() keep the same
// count, so their recursion stops at the limit too.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "codec/error.hpp"
#include "codec/fwd.hpp"

namespace vornek::codec {

//! The one failure of the MessagePack reader; its message is the whole text.
class MsgpackError {
 public:
  enum class Kind : std::uint8_t {
    MarkerRead,      //!< the input ends where a value's type byte should be
    DataRead,        //!< a length, number, string, bin or extension is cut short
    WrongMarker,     //!< the reserved type byte 0xc1
    LengthMismatch,  //!< an array holding more elements than its reader takes
    InvalidUtf8,     //!< a string that is not UTF-8 where text is required
    DepthLimit,      //!< arrays and maps nested too deeply
    Decoding,        //!< a decoding failure: the record codec's texts, without position
  };

  //! "failed to fill whole buffer": a header or number cut short (also a missing type byte).
  static constexpr std::string_view kCutShort = "failed to fill whole buffer";
  //! "unexpected end of file": a string, bin or extension declared longer than what remains.
  static constexpr std::string_view kEndOfFile = "unexpected end of file";

  //! "IO error while reading marker: {io}"
  static MsgpackError marker_read(std::string_view io);
  //! "IO error while reading data: {io}"
  static MsgpackError data_read(std::string_view io);
  //! "wrong msgpack marker Reserved"
  static MsgpackError reserved_marker();
  //! "array had incorrect length, expected {taken}"
  static MsgpackError length_mismatch(std::uint32_t taken);
  //! "string found to be invalid utf8: {detail}"
  static MsgpackError invalid_utf8(std::string_view detail);
  //! "depth limit exceeded"
  static MsgpackError depth_limit_exceeded();
  //! The codec error's message (invalid type, missing field, …); it carries no position.
  static MsgpackError decoding(const CodecError& error);

  Kind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }

 private:
  MsgpackError(Kind kind, std::string message) : message_(std::move(message)), kind_(kind) {}
  std::string message_;
  Kind kind_;
};

//! The type of a value as read; integers of any width come as Unsigned (0 and above) or Negative.
enum class MsgpackType : std::uint8_t {
  Nil,
  Bool,
  Unsigned,
  Negative,
  Float32,
  Float64,
  String,
  Binary,
  Array,
  Map,
  Extension,
};

//! One value header, with the payload of strings, bins and extensions.
struct MsgpackItem {
  MsgpackType type = MsgpackType::Nil;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;     //!< Unsigned
  std::int64_t negative_value = 0;      //!< Negative: below zero
  double float_value = 0;               //!< Float32 (widened) and Float64
  std::uint32_t count = 0;              //!< Array: elements; Map: key/value pairs
  std::span<const std::uint8_t> bytes;  //!< String, Binary, Extension: the payload, in the input
  std::int8_t extension_type = 0;       //!< Extension

  //! The payload as characters (not checked for UTF-8).
  std::string_view chars() const {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  }
};

class MsgpackReader {
 public:
  //! Most arrays and maps open at once; opening one more fails.
  static constexpr int kMaxDepth = 1023;

  //! Reads `input`, which must outlive the reader.
  explicit MsgpackReader(std::span<const std::uint8_t> input) : input_(input) {}

  //! Reads the next value's header (and the payload of a string, bin or extension). An array
  //! or map opens a nesting level: read its entries, then call leave().
  std::expected<MsgpackItem, MsgpackError> next();
  //! As next(), but an array or map opens no level and needs no leave(): for a wrapper that
  //! the format does not count, such as the one-entry map naming a variant.
  std::expected<MsgpackItem, MsgpackError> next_flat();
  //! Closes the level of the array or map whose entries were all read.
  void leave() noexcept { --depth_; }

  //! Reads and drops one whole value, whatever it is.
  std::expected<void, MsgpackError> skip();
  //! Drops the entries of the array or map `item` just read with next(), and closes its level;
  //! does nothing for other items.
  std::expected<void, MsgpackError> skip_rest(const MsgpackItem& item);

  //! Reads one value as JSON: nil, booleans, integers, floats (not finite: null), UTF-8
  //! strings, arrays and maps with string keys (a repeated key keeps its last value). Bins and
  //! extensions fail.
  std::expected<JsonValue, MsgpackError> read_json();
  //! The same, for a value whose header `item` was just read with next().
  std::expected<JsonValue, MsgpackError> read_json_rest(const MsgpackItem& item);

  //! Bytes read so far.
  std::size_t offset() const noexcept { return pos_; }
  //! Arrays and maps open now.
  int depth() const noexcept { return depth_; }

  //! How many of `count` claimed elements of `element_size` bytes a list may reserve ahead of
  //! reading them: no more than the input has bytes left (each element takes one at least), and
  //! no more than 1 MiB for all lists of one input together, however deeply they nest. Beyond
  //! that, lists grow as their elements arrive.
  std::size_t reserve_ahead(std::uint64_t count, std::size_t element_size) noexcept;

 private:
  std::expected<MsgpackItem, MsgpackError> read_item(bool counted);
  //! The next `size` bytes of a header or number.
  std::expected<std::uint64_t, MsgpackError> number(int size);
  //! The next `length` payload bytes.
  std::expected<std::span<const std::uint8_t>, MsgpackError> payload(std::uint64_t length);

  std::span<const std::uint8_t> input_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::size_t reserve_budget_ = std::size_t{1} << 20;  //!< bytes left to reserve ahead
};

//! The string's text, or the invalid-UTF-8 failure naming where it stops being UTF-8.
std::expected<std::string_view, MsgpackError> msgpack_text(const MsgpackItem& item);

//! The {unexpected} text naming an item in decoding messages: "null", "boolean `true`",
//! "integer `5`", "floating point `1.5`", "string \"x\"", "byte array", "sequence", "map",
//! "extension".
std::string msgpack_describe(const MsgpackItem& item);

//! Where `bytes` stop being UTF-8: "invalid utf-8 sequence of {n} bytes from index {i}" or
//! "incomplete utf-8 byte sequence from index {i}"; none when all of it is UTF-8.
std::optional<std::string> utf8_fault(std::span<const std::uint8_t> bytes);

}  // namespace vornek::codec
