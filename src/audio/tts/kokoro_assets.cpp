/*
 * Parses a tokenizer's character-to-id map and a voice's table of style rows from memory, then
 * answers lookups in both. Phoneme text becomes ids through the map, and the number of ids later
 * picks the style row. Both readers check the size before they parse or copy, and report failures
 * as text.
 */
#include "audio/tts/kokoro_assets.hpp"

#include <nlohmann/json.hpp>

#include <bit>
#include <cstring>

#include "common/utf8.hpp"

namespace vornek::audio::tts {
namespace {

// The byte length of the UTF-8 sequence that `lead` begins; 1 for a byte that begins none.
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  // Leads 0xF5 to 0xFF also get here and count as one byte: 0xF8 fails the test above, passes 0xE0
  // and is over 0xEF, so it gives 1.
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  // 0xC0 and 0xC1 could only begin overlong forms, so they fall through to 1 with the continuation
  // bytes.
  if (lead >= 0xC2) return 2;
  return 1;
}

// "ab" fails because its lead announces 1 byte and the key has 2; a lone continuation byte passes
// the length test and is left to the UTF-8 check.
bool one_character(std::string_view key) {
  return !key.empty() && sequence_length(static_cast<unsigned char>(key[0])) == key.size() &&
         common::utf8_valid(key);
}

}  // namespace

std::expected<PhonemeVocabulary, std::string> read_phoneme_vocabulary(std::string_view text) {
  if (text.size() > kKokoroMaxVocabularyBytes) {
    return std::unexpected("tokenizer.json is larger than " +
                           std::to_string(kKokoroMaxVocabularyBytes) + " bytes");
  }
  // With exceptions turned off, malformed text comes back as a discarded value.
  const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded()) return std::unexpected(std::string("tokenizer.json is not JSON"));
  const auto model = document.is_object() ? document.find("model") : document.end();
  // The contains test must come before the [] on this const document, where a missing key is
  // undefined behaviour.
  if (model == document.end() || !model->is_object() || !model->contains("vocab") ||
      !(*model)["vocab"].is_object()) {
    return std::unexpected(std::string("tokenizer.json has no model.vocab object"));
  }
  PhonemeVocabulary vocabulary;
  for (const auto& [key, id] : (*model)["vocab"].items()) {
    // Negative and fractional numbers are not unsigned here. The check precedes the key filter, so
    // a bad id fails the file even under a key that would be skipped.
    if (!id.is_number_unsigned() || id.get<std::uint64_t>() > 0x7fffffff) {
      return std::unexpected("tokenizer.json: the id of '" + common::utf8_lossy(key) +
                             "' is not a token id");
    }
    if (one_character(key)) vocabulary.ids.emplace(key, id.get<std::int64_t>());
  }
  if (vocabulary.ids.empty()) {
    return std::unexpected(std::string("tokenizer.json has no phoneme characters"));
  }
  return vocabulary;
}

std::vector<std::int64_t> phoneme_ids(const PhonemeVocabulary& vocabulary,
                                      std::string_view phonemes) {
  std::vector<std::int64_t> ids;
  std::size_t at = 0;
  // The limit counts ids found, so skipped characters do not use it up.
  while (at < phonemes.size() && ids.size() < kKokoroMaxTokens) {
    std::size_t length = sequence_length(static_cast<unsigned char>(phonemes[at]));
    if (length > phonemes.size() - at) length = phonemes.size() - at;
    auto found = vocabulary.ids.find(std::string(phonemes.substr(at, length)));
    if (found != vocabulary.ids.end()) ids.push_back(found->second);
    at += length;
  }
  return ids;
}

std::span<const float> KokoroVoice::style_for(std::size_t token_count) const {
  // Needs at least one row, since rows() - 1 would wrap at zero; read_voice_file refuses empty
  // input. With 510 rows, 509 gives row 509 and so does 600. The span points into styles and must
  // not outlive the voice.
  const std::size_t row = token_count < rows() ? token_count : rows() - 1;
  return std::span<const float>(styles).subspan(row * kKokoroStyleWidth, kKokoroStyleWidth);
}

std::expected<KokoroVoice, std::string> read_voice_file(std::span<const std::uint8_t> bytes) {
  constexpr std::size_t kRowBytes = kKokoroStyleWidth * sizeof(float);
  // A row is 256 * 4 = 1024 bytes, so the limit of 2 MiB allows 2048 rows.
  if (bytes.empty() || bytes.size() > kKokoroMaxVoiceBytes || bytes.size() % kRowBytes != 0) {
    return std::unexpected("voice file of " + std::to_string(bytes.size()) + " bytes is not 1 to " +
                           std::to_string(kKokoroMaxVoiceBytes / kRowBytes) + " rows of " +
                           std::to_string(kKokoroStyleWidth) + " float32 values");
  }
  static_assert(std::endian::native == std::endian::little, "voice files are little-endian");
  KokoroVoice voice;
  voice.styles.resize(bytes.size() / sizeof(float));
  // Copied rather than cast, because the byte span need not be aligned for float.
  std::memcpy(voice.styles.data(), bytes.data(), bytes.size());
  return voice;
}

}  // namespace vornek::audio::tts
