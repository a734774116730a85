/*
 * Decodes MessagePack from a byte span, one item at a time. read_item() turns a marker and its
 * header into a MsgpackItem; strings, binaries and extensions come with their payload, while
 * arrays and maps come with just a count, and their elements are the items that follow. skip() and
 * read_json() are built on next() and recurse through those elements, calling leave() after the
 * last one. pos_, depth_ and the reserve budget are shared by these calls, and an error does not
 * wind them back.
 */
#include "codec/msgpack_reader.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <bit>
#include <cmath>
#include <nlohmann/json.hpp>

#include "codec/scalar.hpp"

namespace vornek::codec {

// ---------------------------------------------------------------------------------------------
// Errors

MsgpackError MsgpackError::marker_read(std::string_view io) {
  return {Kind::MarkerRead, fmt::format("IO error while reading marker: {}", io)};
}

// Used when the input ends inside a header, number or payload; marker_read is for input that ends
// where an item should start.
MsgpackError MsgpackError::data_read(std::string_view io) {
  return {Kind::DataRead, fmt::format("IO error while reading data: {}", io)};
}

MsgpackError MsgpackError::reserved_marker() {
  return {Kind::WrongMarker, "wrong msgpack marker Reserved"};
}

MsgpackError MsgpackError::length_mismatch(std::uint32_t taken) {
  return {Kind::LengthMismatch, fmt::format("array had incorrect length, expected {}", taken)};
}

MsgpackError MsgpackError::invalid_utf8(std::string_view detail) {
  return {Kind::InvalidUtf8, fmt::format("string found to be invalid utf8: {}", detail)};
}

MsgpackError MsgpackError::depth_limit_exceeded() {
  return {Kind::DepthLimit, "depth limit exceeded"};
}

// Keeps only the message: the CodecError's own kind is folded into Kind::Decoding.
MsgpackError MsgpackError::decoding(const CodecError& error) {
  return {Kind::Decoding, error.message()};
}

// ---------------------------------------------------------------------------------------------
// Text

std::optional<std::string> utf8_fault(std::span<const std::uint8_t> s) {
  // Stops at the first fault and reports the index where the faulty sequence starts; an empty span
  // has none.
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t lead = s[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    // 0x80 to 0xbf are continuation bytes, 0xc0 and 0xc1 could only begin overlong forms, and
    // leads above 0xf4 would pass U+10FFFF, so none of them may start a sequence.
    if (lead >= 0xc2 && lead <= 0xdf)
      width = 2;
    else if (lead >= 0xe0 && lead <= 0xef)
      width = 3;
    else if (lead >= 0xf0 && lead <= 0xf4)
      width = 4;
    else
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    for (std::size_t k = 1; k < width; ++k) {
      // Checked before the byte is read: 0xe2 0x82 at the end of the text is incomplete, not
      // invalid.
      if (i + k >= s.size()) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      // The second byte's range is narrower after some leads: no overlong forms, no
      // surrogates, nothing above U+10FFFF.
      std::uint8_t low = 0x80, high = 0xbf;
      if (k == 1) {
        if (lead == 0xe0) low = 0xa0;
        if (lead == 0xed) high = 0x9f;
        if (lead == 0xf0) low = 0x90;
        if (lead == 0xf4) high = 0x8f;
      }
      // k is also the number of bytes that were acceptable so far: 0xe2 0x28 reports 1 byte, 0xe2
      // 0x82 0x41 reports 2.
      if (s[i + k] < low || s[i + k] > high)
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
    }
    i += width;
  }
  return std::nullopt;
}

// Payload bytes are not checked when an item is read, so text has to pass through here before it
// is used as UTF-8.
std::expected<std::string_view, MsgpackError> msgpack_text(const MsgpackItem& item) {
  if (auto fault = utf8_fault(item.bytes))
    return std::unexpected(MsgpackError::invalid_utf8(*fault));
  return item.chars();
}

std::string msgpack_describe(const MsgpackItem& item) {
  Scalar scalar;
  switch (item.type) {
    case MsgpackType::Nil:
      // Nil sets nothing; describe() gets the Scalar as constructed.
      break;
    case MsgpackType::Bool:
      scalar.type = Scalar::Type::Bool;
      scalar.boolean = item.boolean;
      break;
    case MsgpackType::Unsigned:
      scalar.type = Scalar::Type::Unsigned;
      scalar.unsigned_value = item.unsigned_value;
      break;
    case MsgpackType::Negative:
      scalar.type = Scalar::Type::Negative;
      scalar.negative_value = item.negative_value;
      break;
    case MsgpackType::Float32:
    case MsgpackType::Float64:
      scalar.type = Scalar::Type::Float;
      scalar.float_value = item.float_value;
      break;
    case MsgpackType::String:
      // Text that is not valid UTF-8 is named as bytes, which keeps it out of the error message.
      if (utf8_fault(item.bytes)) return "byte array";
      scalar.type = Scalar::Type::String;
      scalar.text = item.chars();
      break;
    case MsgpackType::Binary:
      return "byte array";
    case MsgpackType::Array:
      return "sequence";
    case MsgpackType::Map:
      return "map";
    case MsgpackType::Extension:
      return "extension";
  }
  return describe(scalar);
}

// ---------------------------------------------------------------------------------------------
// Reading

std::expected<std::uint64_t, MsgpackError> MsgpackReader::number(int size) {
  // pos_ never passes the end, so the subtraction cannot wrap. On failure no byte is consumed.
  if (input_.size() - pos_ < static_cast<std::size_t>(size))
    return std::unexpected(MsgpackError::data_read(MsgpackError::kCutShort));
  std::uint64_t value = 0;
  // MessagePack numbers are big-endian: 0x01 0x2c becomes 1 * 256 + 44 = 300.
  for (int i = 0; i < size; ++i) value = (value << 8) | input_[pos_++];
  return value;
}

std::expected<std::span<const std::uint8_t>, MsgpackError> MsgpackReader::payload(
    std::uint64_t length) {
  // Comparing the 64-bit length with what is left, before any narrowing, keeps a huge declared
  // length from wrapping pos_. The returned span points into the input and is valid only as long
  // as that is.
  if (input_.size() - pos_ < length)
    return std::unexpected(MsgpackError::data_read(MsgpackError::kEndOfFile));
  auto bytes = input_.subspan(pos_, static_cast<std::size_t>(length));
  pos_ += static_cast<std::size_t>(length);
  return bytes;
}

// An array or map from here raises depth_, so the caller must call leave() once its elements are
// read.
std::expected<MsgpackItem, MsgpackError> MsgpackReader::next() {
  return read_item(true);
}

// Leaves depth_ alone, so a container read this way must not be paired with leave().
std::expected<MsgpackItem, MsgpackError> MsgpackReader::next_flat() {
  return read_item(false);
}

std::expected<MsgpackItem, MsgpackError> MsgpackReader::read_item(bool counted) {
  if (pos_ >= input_.size())
    return std::unexpected(MsgpackError::marker_read(MsgpackError::kCutShort));
  const std::uint8_t marker = input_[pos_++];
  MsgpackItem item;

  // Each case reads its header into `length` (strings, bins, arrays, maps, extensions) or its
  // value into `item`; an error leaves at once.
  std::uint64_t length = 0;
  auto read_length = [&](int size) -> std::expected<void, MsgpackError> {
    auto n = number(size);
    if (!n) return std::unexpected(n.error());
    length = *n;
    return {};
  };
// Returns from the enclosing function on error, which is why it is a macro and is undefined again
// after the switch.
#define VORNEK_TRY(expr)                                           \
  do {                                                             \
    if (auto r_ = (expr); !r_) return std::unexpected(r_.error()); \
  } while (false)

  // Small values sit in the marker itself: 0x00 to 0x7f are 0 to 127, and 0xe0 to 0xff below are
  // -32 to -1.
  if (marker <= 0x7f) {
    item.type = MsgpackType::Unsigned;
    item.unsigned_value = marker;
    return item;
  }
  if (marker >= 0xe0) {
    item.type = MsgpackType::Negative;
    item.negative_value = static_cast<std::int8_t>(marker);
    return item;
  }
  // The low bits of these markers hold the length: 0x93 is an array of 3, 0xa5 a string of 5
  // bytes.
  if (marker >= 0x80 && marker <= 0x8f) {
    item.type = MsgpackType::Map;
    length = marker & 0x0f;
  } else if (marker >= 0x90 && marker <= 0x9f) {
    item.type = MsgpackType::Array;
    length = marker & 0x0f;
  } else if (marker >= 0xa0 && marker <= 0xbf) {
    item.type = MsgpackType::String;
    length = marker & 0x1f;
  } else {
    switch (marker) {
      case 0xc0:
        return item;
      case 0xc1:
        return std::unexpected(MsgpackError::reserved_marker());
      case 0xc2:
      case 0xc3:
        item.type = MsgpackType::Bool;
        item.boolean = marker == 0xc3;
        return item;
      case 0xc4:
      case 0xc5:
      case 0xc6:
        item.type = MsgpackType::Binary;
        // Consecutive markers double the width of the length field: 0xc4, 0xc5 and 0xc6 shift by
        // 0, 1 and 2 for 1, 2 and 4 bytes. The other marker runs use the same arithmetic.
        VORNEK_TRY(read_length(1 << (marker - 0xc4)));
        break;
      case 0xc7:
      case 0xc8:
      case 0xc9: {
        item.type = MsgpackType::Extension;
        VORNEK_TRY(read_length(1 << (marker - 0xc7)));
        // The type byte stands between the length and the payload, so it must be consumed before
        // payload() runs.
        auto type = number(1);
        if (!type) return std::unexpected(type.error());
        item.extension_type = static_cast<std::int8_t>(*type);
        break;
      }
      case 0xca: {
        auto bits = number(4);
        if (!bits) return std::unexpected(bits.error());
        item.type = MsgpackType::Float32;
        item.float_value = std::bit_cast<float>(static_cast<std::uint32_t>(*bits));
        return item;
      }
      case 0xcb: {
        auto bits = number(8);
        if (!bits) return std::unexpected(bits.error());
        item.type = MsgpackType::Float64;
        item.float_value = std::bit_cast<double>(*bits);
        return item;
      }
      case 0xcc:
      case 0xcd:
      case 0xce:
      case 0xcf: {
        auto value = number(1 << (marker - 0xcc));
        if (!value) return std::unexpected(value.error());
        item.type = MsgpackType::Unsigned;
        item.unsigned_value = *value;
        return item;
      }
      case 0xd0:
      case 0xd1:
      case 0xd2:
      case 0xd3: {
        const int size = 1 << (marker - 0xd0);
        auto bits = number(size);
        if (!bits) return std::unexpected(bits.error());
        // Sign-extend from the value's width.
        const int unused = 64 - size * 8;
        // For 0xd0 0xff, size is 1 and unused is 56: the shift left puts the sign in bit 63, and
        // the arithmetic shift back gives -1.
        const auto value = static_cast<std::int64_t>(*bits << unused) >> unused;
        // A signed encoding of 5 yields the same item as an unsigned one, so Negative items hold
        // only values below zero.
        if (value >= 0) {
          item.type = MsgpackType::Unsigned;
          item.unsigned_value = static_cast<std::uint64_t>(value);
        } else {
          item.type = MsgpackType::Negative;
          item.negative_value = value;
        }
        return item;
      }
      case 0xd4:
      case 0xd5:
      case 0xd6:
      case 0xd7:
      case 0xd8: {
        item.type = MsgpackType::Extension;
        // These markers fix the payload size at 1, 2, 4, 8 or 16 bytes, so there is no length
        // field to read.
        length = 1u << (marker - 0xd4);
        auto type = number(1);
        if (!type) return std::unexpected(type.error());
        item.extension_type = static_cast<std::int8_t>(*type);
        break;
      }
      case 0xd9:
      case 0xda:
      case 0xdb:
        item.type = MsgpackType::String;
        VORNEK_TRY(read_length(1 << (marker - 0xd9)));
        break;
      case 0xdc:
      case 0xdd:
        item.type = MsgpackType::Array;
        VORNEK_TRY(read_length(marker == 0xdc ? 2 : 4));
        break;
      default:  // 0xde, 0xdf
        item.type = MsgpackType::Map;
        VORNEK_TRY(read_length(marker == 0xde ? 2 : 4));
        break;
    }
  }
#undef VORNEK_TRY

  // Lengths come from at most four bytes, so the cast loses nothing. The elements stay unread in
  // the input.
  if (item.type == MsgpackType::Array || item.type == MsgpackType::Map) {
    item.count = static_cast<std::uint32_t>(length);
    if (counted) {
      // Tested before the increment, so at most kMaxDepth counted containers are open at once.
      // This also bounds the recursion of skip() and read_json().
      if (depth_ >= kMaxDepth) return std::unexpected(MsgpackError::depth_limit_exceeded());
      ++depth_;
    }
    return item;
  }
  // Only strings, binaries and extensions get this far.
  auto bytes = payload(length);
  if (!bytes) return std::unexpected(bytes.error());
  item.bytes = *bytes;
  return item;
}

std::expected<void, MsgpackError> MsgpackReader::skip() {
  auto item = next();
  if (!item) return std::unexpected(item.error());
  return skip_rest(*item);
}

// Expects an item from next(), whose raised depth the final leave() gives back. Scalars and
// payload items were consumed whole, so nothing remains to skip.
std::expected<void, MsgpackError> MsgpackReader::skip_rest(const MsgpackItem& item) {
  if (item.type != MsgpackType::Array && item.type != MsgpackType::Map) return {};
  // A map's count is of pairs; the product cannot overflow 64 bits.
  const std::uint64_t values =
      item.type == MsgpackType::Map ? std::uint64_t{item.count} * 2 : item.count;
  for (std::uint64_t i = 0; i < values; ++i)
    if (auto r = skip(); !r) return r;
  leave();
  return {};
}

// The count is only a claim made by the input. Every element takes at least one byte, so a count
// of 4000000000 with 10 bytes left reserves room for 10 at most. The budget is shared by all calls
// and not refunded, which keeps nested arrays from each reserving a large block. element_size must
// not be zero.
std::size_t MsgpackReader::reserve_ahead(std::uint64_t count, std::size_t element_size) noexcept {
  const std::size_t left = input_.size() - pos_;
  const std::size_t n = static_cast<std::size_t>(
      std::min<std::uint64_t>({count, left, reserve_budget_ / element_size}));
  // n is at most the budget divided by element_size, so this cannot go below zero.
  reserve_budget_ -= n * element_size;
  return n;
}

std::expected<JsonValue, MsgpackError> MsgpackReader::read_json() {
  auto item = next();
  if (!item) return std::unexpected(item.error());
  return read_json_rest(*item);
}

std::expected<JsonValue, MsgpackError> MsgpackReader::read_json_rest(const MsgpackItem& item) {
  auto wrong = [&]() {
    return std::unexpected(MsgpackError::decoding(
        CodecError::invalid_type(msgpack_describe(item), "any valid JSON value")));
  };
  switch (item.type) {
    case MsgpackType::Nil:
      return JsonValue(nullptr);
    case MsgpackType::Bool:
      return JsonValue(item.boolean);
    case MsgpackType::Unsigned:
      return JsonValue(item.unsigned_value);
    case MsgpackType::Negative:
      return JsonValue(item.negative_value);
    case MsgpackType::Float32:
    case MsgpackType::Float64:
      // JSON has no NaN or infinities, so they become null.
      if (!std::isfinite(item.float_value)) return JsonValue(nullptr);
      return JsonValue(item.float_value);
    case MsgpackType::String: {
      auto text = msgpack_text(item);
      if (!text) return std::unexpected(text.error());
      return JsonValue(std::string(*text));
    }
    case MsgpackType::Binary:
    case MsgpackType::Extension:
      return wrong();
    case MsgpackType::Array: {
      JsonValue out = JsonValue::array();
      auto& elements = out.get_ref<JsonValue::array_t&>();
      // Merely a hint: with a smaller reservation the vector still grows as elements arrive.
      elements.reserve(reserve_ahead(item.count, sizeof(JsonValue)));
      for (std::uint32_t i = 0; i < item.count; ++i) {
        auto element = read_json();
        if (!element) return element;
        elements.push_back(std::move(*element));
      }
      leave();
      return out;
    }
    case MsgpackType::Map: {
      JsonValue out = JsonValue::object();
      for (std::uint32_t i = 0; i < item.count; ++i) {
        auto key = next();
        if (!key) return std::unexpected(key.error());
        // JSON names are strings, so a map with integer keys, say, is an error; keys are not
        // converted.
        if (key->type != MsgpackType::String)
          return std::unexpected(
              MsgpackError::decoding(CodecError::invalid_type(msgpack_describe(*key), "a string")));
        auto text = msgpack_text(*key);
        if (!text) return std::unexpected(text.error());
        auto member = read_json();
        if (!member) return member;
        // A repeated key overwrites the earlier member: a=1 followed by a=2 leaves a=2.
        out[std::string(*text)] = std::move(*member);
      }
      leave();
      return out;
    }
  }
  // Every case above returns, so this is reached only by a type value outside those cases.
  return wrong();
}

}  // namespace vornek::codec
