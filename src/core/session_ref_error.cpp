/*
 * Builds, names and words the failures of the session reference registry, and hashes the keys
 * those failures carry. The static factories wrap a variant's fields into the error, since the
 * constructor taking them is private. The text functions then use the variant's index to pick a
 * row of one constant table, and visit the variant to fill in its fields. Table rows, the
 * alternatives of Data and the Kind enumerators must therefore stay in the same order.
 */
#include "core/session_ref_error.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>

#include "common/overloaded.hpp"

namespace vornek::core {

namespace {

struct SessionRefErrorText {
  std::string_view name;      //!< the variant's name, as debug text writes it
  // Field names here must match the fmt::arg names in message(): the sentence is parsed at run
  // time, so a mismatch compiles and throws fmt::format_error when the text is built.
  std::string_view sentence;  //!< {name} is a named field
};

// One row per variant, in the variants' order.
constexpr std::array<SessionRefErrorText, std::variant_size_v<SessionRefError::Data>>
    kSessionRefErrorTexts = {{
        {"CapacityExceeded",
         "session ref registry capacity exceeded ({cap} entries) \u2014 too many live references "
         "in "
         "this workflow run"},
        {"SerializationFailed",
         "session ref serialization failed for type_tag {type_tag}: {source}"},
        {"KeyNotFound", "session ref key {key} not found in source registry"},
        {"RemoteRefNotResolved",
         "session ref `{key}` is a remote ref on node `{origin_node_id}` \u2014 call "
         "peer.deref_session_ref() to resolve"},
    }};

}  // namespace

std::size_t RegistryKeyHash::operator()(const RegistryKey& key) const noexcept {
  std::uint64_t halves[2];
  // Copying the 16 bytes avoids reading them through a pointer of the wrong type or alignment. The
  // halves take the machine's byte order, so a hash value must not be stored or sent to another
  // machine.
  std::memcpy(halves, key.bytes().data(), sizeof halves);
  // The multiplication makes the halves count differently. With a plain XOR, a key with equal
  // halves would hash to 0 and swapped halves would collide; halves 1 and 1 give
  // 0x9e3779b97f4a7c14 here.
  return static_cast<std::size_t>(halves[0] ^ (halves[1] * 0x9e3779b97f4a7c15ULL));
}

SessionRefError SessionRefError::capacity_exceeded(std::uint64_t cap) {
  return SessionRefError(CapacityExceeded{cap});
}
SessionRefError SessionRefError::serialization_failed(std::string type_tag, AnyError source) {
  return SessionRefError(SerializationFailed{std::move(type_tag), std::move(source)});
}
SessionRefError SessionRefError::key_not_found(RegistryKey key) {
  return SessionRefError(KeyNotFound{key});
}
SessionRefError SessionRefError::remote_ref_not_resolved(RegistryKey key,
                                                         std::string origin_node_id) {
  return SessionRefError(RemoteRefNotResolved{key, std::move(origin_node_id)});
}

std::string_view session_ref_error_kind_name(SessionRefError::Kind kind) noexcept {
  // Kind 2, KeyNotFound, reads the third row.
  return kSessionRefErrorTexts[static_cast<std::size_t>(kind)].name;
}

std::string SessionRefError::message() const {
  // fmt::runtime is needed because the sentence is picked by index at run time, so it can't be
  // checked as a constant format string.
  const auto s = fmt::runtime(kSessionRefErrorTexts[data_.index()].sentence);
  return std::visit(
      common::Overloaded{
          [&](const CapacityExceeded& v) { return fmt::format(s, fmt::arg("cap", v.cap)); },
          [&](const SerializationFailed& v) {
            return fmt::format(s, fmt::arg("type_tag", v.type_tag),
                               fmt::arg("source", v.source.message()));
          },
          [&](const KeyNotFound& v) { return fmt::format(s, fmt::arg("key", v.key.to_string())); },
          [&](const RemoteRefNotResolved& v) {
            return fmt::format(s, fmt::arg("key", v.key.to_string()),
                               fmt::arg("origin_node_id", v.origin_node_id));
          },
      },
      data_);
}

std::string SessionRefError::debug_text() const {
  const std::string_view name = kSessionRefErrorTexts[data_.index()].name;
  return std::visit(
      common::Overloaded{
          [&](const CapacityExceeded& v) { return fmt::format("{} {{ cap: {} }}", name, v.cap); },
          [&](const SerializationFailed& v) {
            // Doubled braces print as single ones. The source is nested in its own debug form,
            // where message() uses its plain sentence.
            return fmt::format("{} {{ type_tag: {}, source: {} }}", name, quote_text(v.type_tag),
                               v.source.debug_text());
          },
          [&](const KeyNotFound& v) {
            return fmt::format("{} {{ key: {} }}", name, quote_text(v.key.to_string()));
          },
          [&](const RemoteRefNotResolved& v) {
            return fmt::format("{} {{ key: {}, origin_node_id: {} }}", name,
                               quote_text(v.key.to_string()), quote_text(v.origin_node_id));
          },
      },
      data_);
}

const AnyError* SessionRefError::source() const noexcept {
  // The pointer refers into this error, so it is valid only while the error lives and is not
  // assigned to.
  if (const auto* v = get<SerializationFailed>()) return &v->source;
  return nullptr;
}

}  // namespace vornek::core
