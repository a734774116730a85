/*
 * Appends fields to the growing buffer; bytes, string and uuid send their size through varint
 * first, so a reader knows where each one ends.
 */
#include "codec/compact_writer.hpp"

namespace vornek::codec {

void CompactWriter::varint(std::uint64_t value) {
  // 300 goes out as 0xac 0x02: low seven bits first, top bit set while more follow.
  while (value >= 0x80) {
    out_.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out_.push_back(static_cast<std::uint8_t>(value));
}

void CompactWriter::bytes(std::span<const std::uint8_t> value) {
  varint(value.size());
  out_.insert(out_.end(), value.begin(), value.end());
}

void CompactWriter::string(std::string_view value) {
  varint(value.size());
  out_.insert(out_.end(), value.begin(), value.end());
}

void CompactWriter::uuid(const common::Uuid& value) {
  const auto& raw = value.bytes();
  varint(raw.size());
  out_.insert(out_.end(), raw.begin(), raw.end());
}

}  // namespace vornek::codec
