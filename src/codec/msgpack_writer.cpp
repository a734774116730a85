#include "codec/msgpack_writer.hpp"

#include <bit>
#include <limits>
#include <nlohmann/json.hpp>

namespace vornek::codec {

void MsgpackWriter::big_endian(std::uint64_t value, int size) {
  for (int shift = (size - 1) * 8; shift >= 0; shift -= 8)
    byte(static_cast<std::uint8_t>(value >> shift));
}

void MsgpackWriter::nil() {
  byte(0xc0);
}

void MsgpackWriter::boolean(bool value) {
  byte(value ? 0xc3 : 0xc2);
}

void MsgpackWriter::unsigned_int(std::uint64_t value) {
  if (value <= 0x7f) {
    byte(static_cast<std::uint8_t>(value));
  } else if (value <= 0xff) {
    byte(0xcc);
    big_endian(value, 1);
  } else if (value <= 0xffff) {
    byte(0xcd);
    big_endian(value, 2);
  } else if (value <= 0xffffffff) {
    byte(0xce);
    big_endian(value, 4);
  } else {
    byte(0xcf);
    big_endian(value, 8);
  }
}

void MsgpackWriter::signed_int(std::int64_t value) {
  if (value >= 0) return unsigned_int(static_cast<std::uint64_t>(value));
  const auto bits = static_cast<std::uint64_t>(value);
  if (value >= -32) {
    byte(static_cast<std::uint8_t>(bits));
  } else if (value >= std::numeric_limits<std::int8_t>::min()) {
    byte(0xd0);
    big_endian(bits, 1);
  } else if (value >= std::numeric_limits<std::int16_t>::min()) {
    byte(0xd1);
    big_endian(bits, 2);
  } else if (value >= std::numeric_limits<std::int32_t>::min()) {
    byte(0xd2);
    big_endian(bits, 4);
  } else {
    byte(0xd3);
    big_endian(bits, 8);
  }
}

void MsgpackWriter::float64(double value) {
  byte(0xcb);
  big_endian(std::bit_cast<std::uint64_t>(value), 8);
}

void MsgpackWriter::length_header(std::size_t length, std::uint8_t fix_base, std::size_t fix_max,
                                  std::uint8_t marker8, std::uint8_t marker16,
                                  std::uint8_t marker32, std::string_view what) {
  if (length <= fix_max) {
    byte(static_cast<std::uint8_t>(fix_base | length));
  } else if (marker8 != 0 && length <= 0xff) {
    byte(marker8);
    big_endian(length, 1);
  } else if (length <= 0xffff) {
    byte(marker16);
    big_endian(length, 2);
  } else if (length <= 0xffffffff) {
    byte(marker32);
    big_endian(length, 4);
  } else if (!error_) {
    error_ = std::string(what) + " of " + std::to_string(length) +
             " is longer than MessagePack can encode (at most 4294967295)";
  }
}

void MsgpackWriter::string(std::string_view text) {
  // Most keys and short values take the one-byte fixstr header.
  if (text.size() <= 31) {
    byte(static_cast<std::uint8_t>(0xa0 | text.size()));
  } else {
    length_header(text.size(), 0xa0, 31, 0xd9, 0xda, 0xdb, "a string");
  }
  out_.insert(out_.end(), text.begin(), text.end());
}

void MsgpackWriter::binary(std::span<const std::uint8_t> bytes) {
  // bin has no fix form: bin 8 starts at length 0.
  if (bytes.size() <= 0xff) {
    byte(0xc4);
    big_endian(bytes.size(), 1);
  } else {
    length_header(bytes.size(), 0, 0, 0, 0xc5, 0xc6, "a byte string");
  }
  out_.insert(out_.end(), bytes.begin(), bytes.end());
}

void MsgpackWriter::array_header(std::size_t count) {
  if (count <= 15) return byte(static_cast<std::uint8_t>(0x90 | count));
  length_header(count, 0x90, 15, 0, 0xdc, 0xdd, "an array");
}

void MsgpackWriter::map_header(std::size_t count) {
  if (count <= 15) return byte(static_cast<std::uint8_t>(0x80 | count));
  length_header(count, 0x80, 15, 0, 0xde, 0xdf, "a map");
}

void MsgpackWriter::json(const JsonValue& value) {
  switch (value.type()) {
    // The stored values are read in place: get<T>() would go through a conversion per value.
    case JsonValue::value_t::boolean:
      return boolean(value.get_ref<const JsonValue::boolean_t&>());
    case JsonValue::value_t::number_integer:
      return signed_int(value.get_ref<const JsonValue::number_integer_t&>());
    case JsonValue::value_t::number_unsigned:
      return unsigned_int(value.get_ref<const JsonValue::number_unsigned_t&>());
    case JsonValue::value_t::number_float:
      return float64(value.get_ref<const JsonValue::number_float_t&>());
    case JsonValue::value_t::string:
      return string(value.get_ref<const JsonValue::string_t&>());
    case JsonValue::value_t::array: {
      const auto& elements = value.get_ref<const JsonValue::array_t&>();
      array_header(elements.size());
      for (const JsonValue& element : elements) json(element);
      return;
    }
    case JsonValue::value_t::object: {
      const auto& members = value.get_ref<const JsonValue::object_t&>();
      map_header(members.size());
      for (const auto& [key, member] : members) {
        string(key);
        json(member);
      }
      return;
    }
    default:
      return nil();
  }
}

}  // namespace vornek::codec
