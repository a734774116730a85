#pragma once
// The compact form (compact_reader.hpp) of whole records, written and read from one list of each
// record's fields in wire order, so that the writer and the reader cannot drift apart:
//
//   VORNEK_COMPACT_FIELDS(RunEventWire, r.envelope_version, r.run_id, r.event_type,
//                         codec::byte_text(r.data_json), r.timestamp_ms)
//
// stated in the record's own namespace (argument lookup finds it there), then
//
//   std::vector<std::uint8_t> bytes = codec::encode_compact(event);
//   codec::CompactRead<RunEventWire> back = codec::decode_compact<RunEventWire>(bytes);
//
// A field travels as its type says:
//   bool, float (f32), std::uint8_t (one byte), std::uint32_t and std::uint64_t (a varint of that
//   width), std::string (UTF-8), std::vector<std::uint8_t> (bytes), common::Uuid;
//   std::optional<T> (an option), std::vector<T> (a list), std::set<T> (a count, then the
//   elements; a repeat is kept once), std::map<K, V> (a count, then each key and its value; a
//   repeated key keeps its last value);
//   an enumeration that states codec_compact_enum(std::type_identity<E>) -> CompactEnum: its
//   index as a varint (or one byte, where it says so), below the stated count;
//   a std::variant, or a type derived from one, that states codec_compact_sum(
//   std::type_identity<S>) -> its name: the variant's index as a varint, then the variant's fields;
//   a record with VORNEK_COMPACT_FIELDS;
//   any other kind through codec_compact_write(CompactWriter&, const T&) and
//   codec_compact_read(CompactReader&, T&) -> CompactRead<void> of its own.
// byte_text(text) marks a std::string that travels as bytes: written as it is, read without the
// UTF-8 check, since what it holds (JSON text) is for another reader to judge.
//
// Reading stops at the first fault. Lists are read by CompactReader::list and maps and sets
// counted by CompactReader::entry_count, so every collection is charged against the reader's
// budget before it is built; maps and sets reserve nothing ahead.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "codec/compact_reader.hpp"
#include "codec/compact_writer.hpp"
#include "common/uuid.hpp"

//! Declares `Type`'s fields in wire order, each named through `r`, the record.
#define VORNEK_COMPACT_FIELDS(Type, ...)                       \
  template <class R>                                           \
  requires std::same_as<std::remove_const_t<R>, Type>          \
  constexpr auto codec_compact_fields([[maybe_unused]] R& r) { \
    return ::vornek::codec::compact_fields(__VA_ARGS__);       \
  }

namespace vornek::codec {

//! An enumeration's name in faults, how many variants it has, and whether its index travels as
//! one byte rather than as a varint.
struct CompactEnum {
  std::string_view name;
  std::uint32_t count = 0;
  bool one_byte = false;
};

//! A text that travels as bytes (see the header comment).
template <class Text>
struct ByteText {
  Text& text;
};
constexpr ByteText<std::string> byte_text(std::string& text) {
  return {text};
}
constexpr ByteText<const std::string> byte_text(const std::string& text) {
  return {text};
}

//! The fields of one record: members by reference, markers such as byte_text by value.
template <class... Fields>
constexpr auto compact_fields(Fields&&... fields) {
  return std::tuple<Fields...>(std::forward<Fields>(fields)...);
}

namespace compact_detail {

// The std::variant that a sum is, or derives from.
template <class... Variants>
std::variant<Variants...> variant_base(const std::variant<Variants...>&);
template <class T>
using VariantBase = decltype(compact_detail::variant_base(std::declval<const T&>()));

template <class T>
concept StatesFields = requires(T& r) {
  codec_compact_fields(r);
};
template <class T>
concept StatesEnum = std::is_enum_v<T> && requires {
  { codec_compact_enum(std::type_identity<T>{}) } -> std::same_as<CompactEnum>;
};
template <class T>
concept StatesSum = requires {
  typename VariantBase<T>;
  { codec_compact_sum(std::type_identity<T>{}) } -> std::convertible_to<std::string_view>;
};
template <class T>
concept WritesItself = requires(CompactWriter& w, const T& value) {
  codec_compact_write(w, value);
};
template <class T>
concept ReadsItself = requires(CompactReader& r, T& out) {
  { codec_compact_read(r, out) } -> std::same_as<CompactRead<void>>;
};

template <class T, template <class...> class Of>
struct Is : std::false_type {};
template <template <class...> class Of, class... A>
struct Is<Of<A...>, Of> : std::true_type {};
template <class T, template <class...> class Of>
inline constexpr bool kIs = Is<T, Of>::value;

template <class T>
inline constexpr bool kIsByteText = false;
template <class Text>
inline constexpr bool kIsByteText<ByteText<Text>> = true;

template <class T>
CompactRead<void> assign(CompactRead<T> value, T& out) {
  if (!value) return std::unexpected(std::move(value.error()));
  out = std::move(*value);
  return {};
}

}  // namespace compact_detail

template <class T>
void write_compact(CompactWriter& w, const T& value);
template <class T>
CompactRead<void> read_compact(CompactReader& r, T& out);

//! One value of T read whole.
template <class T>
CompactRead<T> decode_compact(CompactReader& r) {
  T out{};
  if (auto step = read_compact(r, out); !step) return std::unexpected(std::move(step.error()));
  return out;
}

//! One record from the start of `bytes`, under the budget of all of them; what follows it is
//! left unread.
template <class T>
CompactRead<T> decode_compact(std::span<const std::uint8_t> bytes) {
  CompactReader r(bytes);
  return decode_compact<T>(r);
}

//! The record's bytes, in a buffer that starts with room for `capacity`.
template <class T>
std::vector<std::uint8_t> encode_compact(const T& value, std::size_t capacity = 0) {
  CompactWriter w(capacity);
  write_compact(w, value);
  return std::move(w).take();
}

template <class T>
void write_compact(CompactWriter& w, const T& value) {
  using namespace compact_detail;
  if constexpr (WritesItself<T>) {
    codec_compact_write(w, value);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(value);
  } else if constexpr (std::is_same_v<T, float>) {
    w.f32(value);
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    w.byte(value);
  } else if constexpr (std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t>) {
    w.varint(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.string(value);
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    w.bytes(value);
  } else if constexpr (std::is_same_v<T, common::Uuid>) {
    w.uuid(value);
  } else if constexpr (kIsByteText<T>) {
    w.string(value.text);
  } else if constexpr (StatesEnum<T>) {
    if constexpr (codec_compact_enum(std::type_identity<T>{}).one_byte) {
      w.byte(static_cast<std::uint8_t>(value));
    } else {
      w.varint(static_cast<std::uint32_t>(value));
    }
  } else if constexpr (kIs<T, std::optional>) {
    w.option_tag(value.has_value());
    if (value) write_compact(w, *value);
  } else if constexpr (kIs<T, std::vector> || kIs<T, std::set>) {
    w.count(value.size());
    for (const auto& element : value) write_compact(w, element);
  } else if constexpr (kIs<T, std::map>) {
    w.count(value.size());  // in ascending key order, the map's own
    for (const auto& [key, entry] : value) {
      write_compact(w, key);
      write_compact(w, entry);
    }
  } else if constexpr (StatesSum<T>) {
    w.varint(value.index());
    std::visit([&](const auto& held) { write_compact(w, held); }, value);
  } else {
    static_assert(StatesFields<T>,
                  "a compact kind needs VORNEK_COMPACT_FIELDS or hooks of its own");
    std::apply([&](const auto&... field) { (write_compact(w, field), ...); },
               codec_compact_fields(value));
  }
}

//! The variant of index `index` of a sum, once its index is read: for a reader that takes some
//! variants its own way.
template <class Sum, std::size_t I = 0>
CompactRead<void> read_compact_variant(CompactReader& r, Sum& out, std::uint32_t index) {
  using Base = compact_detail::VariantBase<Sum>;
  if constexpr (I < std::variant_size_v<Base>) {
    if (index != I) return read_compact_variant<Sum, I + 1>(r, out, index);
    std::variant_alternative_t<I, Base> held{};
    if (auto step = read_compact(r, held); !step) return step;
    out = std::move(held);
    return {};
  } else {
    return std::unexpected(
        CompactError::unknown_variant(index, codec_compact_sum(std::type_identity<Sum>{})));
  }
}

namespace compact_detail {

template <bool kOneByte>
CompactRead<std::uint32_t> enum_index(CompactReader& r) {
  if constexpr (kOneByte) {
    auto byte = r.byte();
    if (!byte) return std::unexpected(std::move(byte.error()));
    return *byte;
  } else {
    return r.varint32();
  }
}

// A map or set read into a fresh one, whatever the record held before.
template <class Tree, class Insert>
CompactRead<void> read_entries(CompactReader& r, Tree& out, Insert&& insert) {
  auto count = r.entry_count<Tree>();
  if (!count) return std::unexpected(std::move(count.error()));
  Tree read;
  for (std::uint64_t i = 0; i < *count; ++i) {
    if (auto step = insert(read); !step) return step;
  }
  out = std::move(read);
  return {};
}

}  // namespace compact_detail

template <class T>
CompactRead<void> read_compact(CompactReader& r, T& out) {
  using namespace compact_detail;
  if constexpr (ReadsItself<T>) {
    return codec_compact_read(r, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    return assign(r.boolean(), out);
  } else if constexpr (std::is_same_v<T, float>) {
    return assign(r.f32(), out);
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    return assign(r.byte(), out);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return assign(r.varint32(), out);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return assign(r.varint64(), out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return assign(r.string(), out);
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>> || kIsByteText<T>) {
    auto view = r.bytes();
    if (!view) return std::unexpected(std::move(view.error()));
    if constexpr (kIsByteText<T>) {
      out.text.assign(view->begin(), view->end());
    } else {
      out.assign(view->begin(), view->end());
    }
    return {};
  } else if constexpr (std::is_same_v<T, common::Uuid>) {
    return assign(r.uuid(), out);
  } else if constexpr (StatesEnum<T>) {
    constexpr CompactEnum kEnum = codec_compact_enum(std::type_identity<T>{});
    auto index = enum_index<kEnum.one_byte>(r);
    if (!index) return std::unexpected(std::move(index.error()));
    if (*index >= kEnum.count)
      return std::unexpected(CompactError::unknown_variant(*index, kEnum.name));
    out = static_cast<T>(*index);
    return {};
  } else if constexpr (kIs<T, std::optional>) {
    auto tag = r.option_tag();
    if (!tag) return std::unexpected(std::move(tag.error()));
    if (!*tag) {
      out.reset();
      return {};
    }
    typename T::value_type value{};
    if (auto step = read_compact(r, value); !step) return step;
    out = std::move(value);
    return {};
  } else if constexpr (kIs<T, std::vector>) {
    using Element = typename T::value_type;
    return assign(r.list<Element>([](CompactReader& in) { return decode_compact<Element>(in); }),
                  out);
  } else if constexpr (kIs<T, std::set>) {
    return read_entries(r, out, [&](T& read) -> CompactRead<void> {
      auto element = decode_compact<typename T::value_type>(r);
      if (!element) return std::unexpected(std::move(element.error()));
      read.insert(std::move(*element));
      return {};
    });
  } else if constexpr (kIs<T, std::map>) {
    return read_entries(r, out, [&](T& read) -> CompactRead<void> {
      auto key = decode_compact<typename T::key_type>(r);
      if (!key) return std::unexpected(std::move(key.error()));
      auto entry = decode_compact<typename T::mapped_type>(r);
      if (!entry) return std::unexpected(std::move(entry.error()));
      read.insert_or_assign(std::move(*key), std::move(*entry));
      return {};
    });
  } else if constexpr (StatesSum<T>) {
    auto index = r.varint32();
    if (!index) return std::unexpected(std::move(index.error()));
    return read_compact_variant(r, out, *index);
  } else {
    static_assert(StatesFields<T>,
                  "a compact kind needs VORNEK_COMPACT_FIELDS or hooks of its own");
    auto fields = codec_compact_fields(out);
    return std::apply(
        [&](auto&... field) {
          CompactRead<void> step;
          // In order, up to the first fault.
          static_cast<void>(((step = read_compact(r, field)).has_value() && ...));
          return step;
        },
        fields);
  }
}

}  // namespace vornek::codec
