/*
 * Turns a span of bytes into typed values by moving one cursor forward, and reports malformed
 * input as a CompactError value. Reads of bytes go through take(), which alone checks the bounds
 * and advances pos_; the varint, text and UUID readers are built on it. Collection counts also
 * pass through count(), which adds to the running charge in charged_. A failed read does not put
 * the cursor back, so a caller has to stop at the first fault. The capacity functions at the end
 * size the buffer of a growing list.
 */
#include "codec/compact_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>

#include "codec/msgpack_reader.hpp"

namespace vornek::codec {

std::string_view CompactError::description(Kind kind) noexcept {
  switch (kind) {
    case Kind::UnexpectedEnd:
      return "Hit the end of buffer, expected more data";
    case Kind::BadVarint:
      return "Found a varint that didn't terminate within its width";
    case Kind::BadBool:
      return "Found a bool that wasn't 0 or 1";
    case Kind::BadOption:
      return "Found an Option discriminant that wasn't 0 or 1";
    case Kind::BadUtf8:
      return "Tried to parse invalid utf-8";
    case Kind::BadUuidLength:
      return "Found a UUID whose length wasn't 16";
    case Kind::UnknownVariant:
      return "Found an enum discriminant past the last variant";
    case Kind::TooLarge:
      return "Found collections larger than their message allows";
  }
  return "Found invalid data";
}

CompactError CompactError::bad_varint(int bits) {
  return CompactError(Kind::BadVarint, fmt::format("varint too long for {} bits", bits));
}

CompactError CompactError::bad_bool(std::uint8_t value) {
  return CompactError(Kind::BadBool, fmt::format("invalid bool {}", value));
}

CompactError CompactError::bad_option(std::uint8_t tag) {
  return CompactError(Kind::BadOption, fmt::format("invalid option tag {}", tag));
}

CompactError CompactError::bad_utf8(std::string_view detail) {
  return CompactError(Kind::BadUtf8, fmt::format("invalid UTF-8 in a string: {}", detail));
}

CompactError CompactError::bad_uuid_length(std::uint64_t count) {
  return CompactError(Kind::BadUuidLength, fmt::format("UUID of {} bytes, expected 16", count));
}

CompactError CompactError::unknown_variant(std::uint64_t index, std::string_view type) {
  return CompactError(Kind::UnknownVariant,
                      fmt::format("unknown variant index {} of {}", index, type));
}

CompactError CompactError::too_large(std::size_t cost, std::size_t limit) {
  return CompactError(Kind::TooLarge,
                      fmt::format("decoded record of {} bytes over the limit of {}", cost, limit));
}

namespace {

// What `count` elements of `size` bytes cost on top of `charged`, SIZE_MAX when that overflows.
std::size_t cost_of(std::size_t charged, std::size_t count, std::size_t size) noexcept {
  std::size_t elements = 0;
  std::size_t total = 0;
  if (__builtin_mul_overflow(count, size, &elements) ||
      __builtin_add_overflow(charged, elements, &total))
    return SIZE_MAX;
  return total;
}

}  // namespace

// Relies on pos_ never passing the end of input_, which the constructor's clamp and this check
// keep true; otherwise remaining() would wrap round. On failure the cursor stays where it was.
CompactRead<std::span<const std::uint8_t>> CompactReader::take(std::uint64_t count) {
  // Compared before anything is read or allocated: a claim may be as large as 2^64 - 1.
  if (count > remaining()) return std::unexpected(CompactError::unexpected_end());
  // The cast loses nothing, because count is by now no larger than remaining(), itself a size_t.
  auto out = input_.subspan(pos_, static_cast<std::size_t>(count));
  pos_ += out.size();
  return out;
}

CompactRead<std::uint8_t> CompactReader::byte() {
  auto one = take(1);
  if (!one) return std::unexpected(std::move(one.error()));
  return (*one)[0];
}

CompactRead<bool> CompactReader::boolean() {
  auto b = byte();
  if (!b) return std::unexpected(std::move(b.error()));
  if (*b > 1) return std::unexpected(CompactError::bad_bool(*b));
  return *b == 1;
}

// Gathers seven bits a byte, lowest group first: 0xAC 0x02 gives 0x2C + (2 << 7) = 300. last_max
// is what the final byte may still add: four bytes fill 28 of 32 bits, which leaves 0x0f, and nine
// fill 63 of 64, which leaves 0x01.
CompactRead<std::uint64_t> CompactReader::varint(int bits, int max_bytes, std::uint8_t last_max) {
  std::uint64_t value = 0;
  for (int i = 0; i < max_bytes; ++i) {
    auto b = byte();
    if (!b) return std::unexpected(std::move(b.error()));
    // The last byte allowed holds the top bits only, and no continuation.
    if (i == max_bytes - 1 && *b > last_max) return std::unexpected(CompactError::bad_varint(bits));
    // Widened before the shift, since the tenth byte is shifted by 63.
    value |= static_cast<std::uint64_t>(*b & 0x7f) << (7 * i);
    if ((*b & 0x80) == 0) break;
  }
  return value;
}

CompactRead<std::uint32_t> CompactReader::varint32() {
  auto value = varint(32, 5, 0x0f);
  if (!value) return std::unexpected(std::move(value.error()));
  // Fits: the fifth byte is at most 15, so the value stays below 2^32.
  return static_cast<std::uint32_t>(*value);
}

CompactRead<std::uint64_t> CompactReader::varint64() {
  return varint(64, 10, 0x01);
}

CompactRead<float> CompactReader::f32() {
  auto four = take(4);
  if (!four) return std::unexpected(std::move(four.error()));
  std::uint32_t bits = 0;
  // Starts from the last byte, the most significant, so the result does not depend on the host's
  // byte order: 00 00 80 3F becomes 0x3F800000, which is 1.0f.
  for (int i = 3; i >= 0; --i) bits = bits << 8 | (*four)[static_cast<std::size_t>(i)];
  return std::bit_cast<float>(bits);
}

CompactRead<std::span<const std::uint8_t>> CompactReader::bytes() {
  auto count = varint64();
  if (!count) return std::unexpected(std::move(count.error()));
  return take(*count);
}

CompactRead<std::string> CompactReader::string() {
  auto raw = bytes();
  if (!raw) return std::unexpected(std::move(raw.error()));
  // Checked on the view, before the text is copied into a string.
  if (auto fault = utf8_fault(*raw)) return std::unexpected(CompactError::bad_utf8(*fault));
  return std::string(raw->begin(), raw->end());
}

CompactRead<common::Uuid> CompactReader::uuid() {
  auto count = varint64();
  if (!count) return std::unexpected(std::move(count.error()));
  if (*count != 16) return std::unexpected(CompactError::bad_uuid_length(*count));
  auto raw = take(16);
  if (!raw) return std::unexpected(std::move(raw.error()));
  common::Uuid::Bytes out;
  std::copy(raw->begin(), raw->end(), out.begin());
  return common::Uuid(out);
}

// Returns the count as claimed, not the part that was charged: with 10 bytes left, a claim of 1000
// elements of 24 bytes is charged 240 but still returns 1000.
CompactRead<std::uint64_t> CompactReader::count(std::size_t element_size) {
  auto claimed = varint64();
  if (!claimed) return claimed;
  // The elements past the bytes left cannot arrive: the loop that reads them ends the input
  // first, so they are not charged, and a forged count stays an unexpected end.
  const auto backed = static_cast<std::size_t>(std::min<std::uint64_t>(*claimed, remaining()));
  const std::size_t cost = cost_of(charged_, backed, element_size);
  if (cost > limit_) return std::unexpected(CompactError::too_large(cost, limit_));
  // Stored only once within the limit. Charges add up over the reader's life, nested collections
  // included, and are never given back.
  charged_ = cost;
  return claimed;
}

CompactRead<bool> CompactReader::option_tag() {
  auto tag = byte();
  if (!tag) return std::unexpected(std::move(tag.error()));
  if (*tag > 1) return std::unexpected(CompactError::bad_option(*tag));
  return *tag == 1;
}

std::size_t CompactReader::reserve_ahead(std::uint64_t count,
                                         std::size_t element_size) const noexcept {
  if (count > remaining()) return 0;
  // The max avoids dividing by zero. Elements of 24 bytes give 43690; those over 1 MiB give 0, so
  // nothing is reserved ahead.
  const std::size_t most = (std::size_t{1} << 20) / std::max<std::size_t>(element_size, 1);
  return std::min(static_cast<std::size_t>(count), most);
}

std::size_t CompactReader::first_capacity(std::size_t count, std::size_t ahead) noexcept {
  // With a count of 100000 and room for 43690, this goes 100000, 50000, 25000. When ahead is 0 it
  // ends at 0.
  std::size_t first = count;
  while (first > ahead) first /= 2;
  return first;
}

std::size_t CompactReader::grown_capacity(std::size_t capacity, std::size_t count) noexcept {
  if (capacity >= count) return capacity;
  // Halves down from the count to the smallest step still above capacity: from 25000 of 100000 the
  // next is 50000, then 100000. From capacity 0 it yields 1, so a list that reserved nothing can
  // still grow.
  std::size_t next = count;
  while (next / 2 > capacity) next /= 2;
  return next;
}

}  // namespace vornek::codec
