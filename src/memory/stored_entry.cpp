#include "memory/stored_entry.hpp"

#include "codec/nesting_check.hpp"
#include "codec/record.hpp"
#include "events/json_field_codec.hpp"

namespace vornek::memory {

// The one JSON form: every key written (absent texts as null, no bands as []), in field order,
// which is also the order of the seven-element array form and of missing-field reports.
constexpr auto codec_record(std::type_identity<StoredEntry>) {
  using namespace codec::fields;
  return record("StoredEntry", field("id", &StoredEntry::id), field("text", &StoredEntry::text),
                optional("zarn", &StoredEntry::zarn),
                optional("simhash_hex", &StoredEntry::simhash_hex),
                field("text_simhash", &StoredEntry::text_simhash),
                field("bands", &StoredEntry::bands), field("metadata", &StoredEntry::metadata));
}

std::expected<std::string, MemoryError> entry_to_json(const StoredEntry& entry) {
  return codec::to_text(entry);
}

std::expected<StoredEntry, MemoryError> entry_from_json(std::string_view text) {
  std::expected<StoredEntry, codec::CodecError> read = codec::from_text<StoredEntry>(text);
  if (!read) return std::unexpected(MemoryError::serialization(read.error().message()));
  return std::move(*read);
}

std::expected<void, MemoryError> check_entry_nesting(const StoredEntry& entry) {
  // The entry object is one level; metadata is the only field that can nest.
  if (1 + codec::nesting_of(entry.metadata.get()) > kEntryMaxNesting)
    return std::unexpected(MemoryError::serialization(
        codec::CodecError::syntax(codec::CodecError::Kind::RecursionLimitExceeded).message()));
  return {};
}

std::expected<std::string, MemoryError> stored_text_of(const StoredEntry& entry) {
  if (auto readable = check_entry_nesting(entry); !readable)
    return std::unexpected(std::move(readable.error()));
  return entry_to_json(entry);
}

}  // namespace vornek::memory
