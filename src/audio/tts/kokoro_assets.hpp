#pragma once
// The Kokoro model's two data files besides its graph, both read from outside: the phoneme
// vocabulary (the "model"."vocab" object of its tokenizer.json, one phoneme character to one
// token id) and a voice file (style rows of 256 float32 values, one row per token count).
//
// Free of the runtime, ONNX Runtime and I/O, so that the fuzz target links it alone.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vornek::audio::tts {

//! Values per style row of a voice file.
inline constexpr std::size_t kKokoroStyleWidth = 256;
//! Token ids the graph takes at most between its two pads.
inline constexpr std::size_t kKokoroMaxTokens = 510;
//! The largest files read: the published ones are a few KiB and 510 KiB.
inline constexpr std::size_t kKokoroMaxVocabularyBytes = 1 << 20;
inline constexpr std::size_t kKokoroMaxVoiceBytes = 2 << 20;

struct PhonemeVocabulary {
  //! One UTF-8 encoded character to its id.
  std::unordered_map<std::string, std::int64_t> ids;
};

//! The vocabulary of a tokenizer.json text: keys of one character with ids in [0, 2^31); other
//! keys are skipped. Failures: the text is too large or not JSON, there is no "model"."vocab"
//! object, an id is not such a number, or no key is left.
std::expected<PhonemeVocabulary, std::string> read_phoneme_vocabulary(std::string_view text);

//! The ids of the phoneme characters of `phonemes`, in order, at most kKokoroMaxTokens; a
//! character the vocabulary lacks (white space included, when it has none) is skipped.
//! Ill-formed UTF-8 counts as characters the vocabulary lacks.
std::vector<std::int64_t> phoneme_ids(const PhonemeVocabulary& vocabulary,
                                      std::string_view phonemes);

struct KokoroVoice {
  std::vector<float> styles;  //!< rows × kKokoroStyleWidth, row-major
  std::size_t rows() const { return styles.size() / kKokoroStyleWidth; }
  //! The style for `token_count` tokens: that row, or the last when there are fewer.
  std::span<const float> style_for(std::size_t token_count) const;
};

//! A voice file's rows (little-endian float32). Failures: empty, larger than
//! kKokoroMaxVoiceBytes, or not a whole number of rows.
std::expected<KokoroVoice, std::string> read_voice_file(std::span<const std::uint8_t> bytes);

}  // namespace vornek::audio::tts
