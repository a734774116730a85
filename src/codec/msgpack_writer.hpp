#pragma once
// MsgpackWriter: appends MessagePack to a byte string. Every header takes the shortest form that
// holds its length or value; floats are always written as float 64. Lengths and counts above
// 4294967295 cannot be encoded: the first such one is recorded, and error() reports it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/fwd.hpp"

namespace vornek::codec {

class MsgpackWriter {
 public:
  MsgpackWriter() = default;

  void nil();
  void boolean(bool value);
  //! Positive fixint, then uint 8 / 16 / 32 / 64.
  void unsigned_int(std::uint64_t value);
  //! Non-negative values as unsigned_int; negative fixint, then int 8 / 16 / 32 / 64.
  void signed_int(std::int64_t value);
  //! 0xcb and the eight bytes of the double, big-endian.
  void float64(double value);
  void string(std::string_view text);
  void binary(std::span<const std::uint8_t> bytes);
  //! Array header; the caller then writes `count` values.
  void array_header(std::size_t count);
  //! Map header; the caller then writes `count` key/value pairs.
  void map_header(std::size_t count);
  //! A whole JSON value: null, booleans, integers, float 64, strings, arrays, and maps in the
  //! value's (sorted) key order. Recurses once per nesting level: the caller bounds the depth.
  void json(const JsonValue& value);

  //! The first length or count that did not fit the format, as a message; none when all did.
  const std::optional<std::string>& error() const noexcept { return error_; }
  const std::vector<std::uint8_t>& bytes() const noexcept { return out_; }
  std::vector<std::uint8_t> take() && { return std::move(out_); }

 private:
  void byte(std::uint8_t b) { out_.push_back(b); }
  void big_endian(std::uint64_t value, int size);
  //! Writes the header of a str/bin/array/map of `length`, or records the overflow.
  void length_header(std::size_t length, std::uint8_t fix_base, std::size_t fix_max,
                     std::uint8_t marker8, std::uint8_t marker16, std::uint8_t marker32,
                     std::string_view what);

  std::vector<std::uint8_t> out_;
  std::optional<std::string> error_;
};

}  // namespace vornek::codec
