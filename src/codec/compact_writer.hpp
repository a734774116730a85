#pragma once
// CompactWriter: the writing side of the compact binary encoding that CompactReader reads (the
// layout is described there). Fields go into one growing buffer, one after another, in the order
// the record declares them; nothing is written between them. Writing cannot fail.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "common/uuid.hpp"

namespace vornek::codec {

class CompactWriter {
 public:
  CompactWriter() = default;
  //! Starts with room for `capacity` bytes.
  explicit CompactWriter(std::size_t capacity) { out_.reserve(capacity); }

  //! An unsigned varint; a 32-bit value takes at most 5 bytes, a 64-bit one at most 10.
  void varint(std::uint64_t value);
  //! A u8 field: the byte itself.
  void byte(std::uint8_t value) { out_.push_back(value); }
  //! 4 bytes, IEEE 754 single precision, least significant byte first.
  void f32(float value) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8)
      out_.push_back(static_cast<std::uint8_t>(bits >> shift));
  }
  //! 0x00 or 0x01.
  void boolean(bool value) { out_.push_back(value ? 1 : 0); }
  //! The byte count as a varint, then the bytes.
  void bytes(std::span<const std::uint8_t> value);
  //! As bytes; the text is taken as it is (callers hold UTF-8).
  void string(std::string_view value);
  //! As bytes of length 16: 0x10 and the 16 bytes in their standard order.
  void uuid(const common::Uuid& value);
  //! An option's tag: 0x01 when a value follows, else 0x00.
  void option_tag(bool present) { out_.push_back(present ? 1 : 0); }
  //! The element count of a list or the entry count of a map.
  void count(std::size_t n) { varint(n); }

  //! An option: its tag, then `write_one(writer, value)` when present.
  template <class Optional, class WriteOne>
  void option(const Optional& value, WriteOne&& write_one) {
    option_tag(value.has_value());
    if (value) write_one(*this, *value);
  }

  const std::vector<std::uint8_t>& view() const noexcept { return out_; }
  //! The bytes written; the writer is left empty.
  std::vector<std::uint8_t> take() && { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
};

}  // namespace vornek::codec
