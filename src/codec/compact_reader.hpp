#pragma once
// CompactReader: a cursor over the compact binary encoding of records that peers and the control
// plane exchange inside their messages. A record there is its fields one after another, with no
// names, tags or lengths of its own:
//
//   varint   unsigned, 7 bits a byte, lowest group first, high bit set when a byte follows; a
//            32-bit one takes at most 5 bytes, the fifth at most 15; a 64-bit one at most 10,
//            the tenth at most 1 (longer encodings than needed are accepted)
//   byte     one byte
//   bool     one byte, 0 or 1
//   f32      4 bytes, IEEE 754 single precision, least significant byte first
//   bytes    a 64-bit varint count, then that many bytes; `string` is bytes that must be UTF-8
//   UUID     a 64-bit varint count that must be 16, then the 16 bytes in their standard order
//   option   a tag byte, 0 (no value) or 1 (a value follows)
//   list     a 64-bit varint element count, then the elements
//
// The input is untrusted. A count it claims is compared with the bytes left before anything is
// allocated or read, and every collection count goes through count(), which charges what the
// elements will hold against a budget of kBytesPerInputByte per byte of the whole input plus
// kAllowance, and fails with TooLarge before anything is built: no collection count is read
// with a bare varint64(). A claim is charged only for as many elements as there are bytes left
// (every element takes one byte at least), so a forged count with nothing behind it still ends
// the input first. A list reserves room ahead for no more elements than fit in 1 MiB, and for
// none when its count exceeds the bytes left; past that it grows toward its count, never beyond.
// So a decoded record holds at most 16 bytes per message byte plus 64 KiB in its elements, and
// its texts and bytes at most their own wire bytes; while a list grows it holds at most half as
// much again. 16 leaves room for the densest records that real traffic sends (maps of short
// tags, at about 24 bytes an entry's byte, within a message of other fields), and is a sixth of
// what the worst message would cost without a budget.
//
// compact_record.hpp reads (and writes) whole records from one list of their fields, through the
// calls below.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/uuid.hpp"

namespace vornek::codec {

//! The one failure of the compact reader. The messages reach logs only.
class CompactError {
 public:
  enum class Kind : std::uint8_t {
    UnexpectedEnd,   //!< the input ends before the record is complete
    BadVarint,       //!< a varint longer than its width allows, or a last byte over the limit
    BadBool,         //!< a bool byte other than 0 or 1
    BadOption,       //!< an option tag other than 0 or 1
    BadUtf8,         //!< a string that is not UTF-8
    BadUuidLength,   //!< a UUID whose byte count is not 16
    UnknownVariant,  //!< an enumeration index past the last variant
    TooLarge,        //!< collections that would hold more than the input's budget allows
  };

  //! The fixed description of a kind, the same for every fault of that kind: what a peer is
  //! told, where message() (which may name the values involved) is for logs.
  static std::string_view description(Kind kind) noexcept;

  //! "unexpected end of input"
  static CompactError unexpected_end() {
    return CompactError(Kind::UnexpectedEnd, "unexpected end of input");
  }
  //! "varint too long for {bits} bits"
  static CompactError bad_varint(int bits);
  //! "invalid bool {value}"
  static CompactError bad_bool(std::uint8_t value);
  //! "invalid option tag {tag}"
  static CompactError bad_option(std::uint8_t tag);
  //! "invalid UTF-8 in a string: {detail}"
  static CompactError bad_utf8(std::string_view detail);
  //! "UUID of {count} bytes, expected 16"
  static CompactError bad_uuid_length(std::uint64_t count);
  //! "unknown variant index {index} of {type}"
  static CompactError unknown_variant(std::uint64_t index, std::string_view type);
  //! "decoded record of {cost} bytes over the limit of {limit}"
  static CompactError too_large(std::size_t cost, std::size_t limit);

  Kind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  std::string_view description() const noexcept { return description(kind_); }

 private:
  CompactError(Kind kind, std::string message) : message_(std::move(message)), kind_(kind) {}
  std::string message_;
  Kind kind_;
};

template <class T>
using CompactRead = std::expected<T, CompactError>;

class CompactReader {
 public:
  //! What the elements of a record may hold, per byte of the input the reader was given...
  static constexpr std::size_t kBytesPerInputByte = 16;
  //! ...and regardless of it: room for the few small collections of a short message.
  static constexpr std::size_t kAllowance = 64 * 1024;

  //! The budget of an input of `size` bytes.
  static constexpr std::size_t limit_for(std::size_t size) noexcept {
    constexpr std::size_t most = (SIZE_MAX - kAllowance) / kBytesPerInputByte;
    return size > most ? SIZE_MAX : size * kBytesPerInputByte + kAllowance;
  }

  //! Reads `input` from byte `at`; `input` must outlive the reader. The budget is that of the
  //! whole of `input`, wherever the reading starts.
  explicit CompactReader(std::span<const std::uint8_t> input, std::size_t at = 0)
      : CompactReader(input, at, limit_for(input.size())) {}
  //! The same with a budget of `limit` bytes.
  CompactReader(std::span<const std::uint8_t> input, std::size_t at, std::size_t limit)
      : input_(input), pos_(at < input.size() ? at : input.size()), limit_(limit) {}

  //! Where the next read starts.
  std::size_t position() const noexcept { return pos_; }
  std::size_t remaining() const noexcept { return input_.size() - pos_; }

  CompactRead<std::uint8_t> byte();
  CompactRead<bool> boolean();
  CompactRead<std::uint32_t> varint32();
  CompactRead<std::uint64_t> varint64();
  CompactRead<float> f32();
  //! A byte count and that many bytes, as a view into the input.
  CompactRead<std::span<const std::uint8_t>> bytes();
  //! Bytes that must be UTF-8.
  CompactRead<std::string> string();
  CompactRead<common::Uuid> uuid();
  //! An option's tag: whether a value follows.
  CompactRead<bool> option_tag();

  //! A collection's element count, once the budget holds elements of `element_size` bytes for
  //! as many of them as there are bytes left.
  CompactRead<std::uint64_t> count(std::size_t element_size);

  //! The entry count of a std::map or std::set: each entry is a tree node of its own, which
  //! holds the value after the node's colour and three links.
  template <class Tree>
  CompactRead<std::uint64_t> entry_count() {
    return count(sizeof(typename Tree::value_type) + 4 * sizeof(void*));
  }

  //! An option of T, its value read by `read_one(reader)`.
  template <class T, class ReadOne>
  CompactRead<std::optional<T>> option(ReadOne&& read_one) {
    auto tag = option_tag();
    if (!tag) return std::unexpected(std::move(tag.error()));
    if (!*tag) return std::optional<T>();
    auto value = read_one(*this);
    if (!value) return std::unexpected(std::move(value.error()));
    return std::optional<T>(std::move(*value));
  }

  //! A list of T, each element read by `read_one(reader)`.
  template <class T, class ReadOne>
  CompactRead<std::vector<T>> list(ReadOne&& read_one) {
    // A growth moves the elements; one that could throw would be copied, texts and all.
    static_assert(std::is_nothrow_move_constructible_v<T>);
    auto claimed = count(sizeof(T));
    if (!claimed) return std::unexpected(std::move(claimed.error()));
    // No more elements can follow than there are bytes left.
    const std::size_t most =
        static_cast<std::size_t>(std::min<std::uint64_t>(*claimed, remaining()));
    std::vector<T> out;
    out.reserve(first_capacity(most, reserve_ahead(*claimed, sizeof(T))));
    for (std::uint64_t i = 0; i < *claimed; ++i) {
      auto element = read_one(*this);
      if (!element) return std::unexpected(std::move(element.error()));
      if (out.size() == out.capacity()) out.reserve(grown_capacity(out.capacity(), most));
      out.push_back(std::move(*element));
    }
    return out;
  }

  //! How many of `count` claimed elements of `element_size` bytes to reserve ahead: none when the
  //! count exceeds the bytes left, else no more than fit in 1 MiB.
  std::size_t reserve_ahead(std::uint64_t count, std::size_t element_size) const noexcept;

  //! The capacities a list of `count` elements takes are count halved so many times: the
  //! largest of them within `ahead`, to start with...
  static std::size_t first_capacity(std::size_t count, std::size_t ahead) noexcept;
  //! ...and the next above `capacity` once it is full, so that the buffer a growth leaves holds
  //! half the new one at most, and the last one holds the count exactly.
  static std::size_t grown_capacity(std::size_t capacity, std::size_t count) noexcept;

 private:
  CompactRead<std::uint64_t> varint(int bits, int max_bytes, std::uint8_t last_max);
  //! The next `count` bytes, once the input is known to hold them.
  CompactRead<std::span<const std::uint8_t>> take(std::uint64_t count);

  std::span<const std::uint8_t> input_;
  std::size_t pos_;
  std::size_t limit_;
  std::size_t charged_ = 0;  //!< what the collections read so far were charged
};

}  // namespace vornek::codec
