// Feeds arbitrary bytes to the readers of the Kokoro model's data files, as a voice file, as a
// tokenizer.json text and as phonemes for the vocabulary that text gives (or a fixed one), and
// checks what they accept. None may crash, and:
// - a voice read is whole rows within the size limit, and every token count picks one whole
//   row of it;
// - a vocabulary's ids are token ids, each of its keys one character;
// - the ids of phonemes are at most the graph's limit, each one the vocabulary holds.
#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <string_view>

#include "audio/tts/kokoro_assets.hpp"

namespace fuzz_kokoro_assets {

namespace tts = vornek::audio::tts;

[[noreturn]] void broken() {
  __builtin_trap();
}

void check_voice(std::span<const std::uint8_t> bytes) {
  auto voice = tts::read_voice_file(bytes);
  if (!voice) return;
  if (bytes.empty() || bytes.size() > tts::kKokoroMaxVoiceBytes) broken();
  if (voice->styles.size() * sizeof(float) != bytes.size() || voice->rows() == 0) broken();
  for (std::size_t count : {std::size_t{0}, voice->rows() - 1, voice->rows(), bytes.size()}) {
    const auto style = voice->style_for(count);
    if (style.size() != tts::kKokoroStyleWidth) broken();
    if (style.data() < voice->styles.data() ||
        style.data() + style.size() > voice->styles.data() + voice->styles.size()) {
      broken();
    }
  }
}

void check_phonemes(const tts::PhonemeVocabulary& vocabulary, std::string_view text) {
  std::set<std::int64_t> known;
  for (const auto& [key, id] : vocabulary.ids) {
    if (key.empty() || key.size() > 4 || id < 0 || id > 0x7fffffff) broken();
    known.insert(id);
  }
  const auto ids = tts::phoneme_ids(vocabulary, text);
  if (ids.size() > tts::kKokoroMaxTokens || ids.size() > text.size()) broken();
  for (std::int64_t id : ids) {
    if (!known.contains(id)) broken();
  }
}

}  // namespace fuzz_kokoro_assets

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzz_kokoro_assets::check_voice(bytes);
  static const auto fixed = *vornek::audio::tts::read_phoneme_vocabulary(
      R"({"model":{"vocab":{"a":1,"ə":2,"ˈ":3," ":4}}})");
  fuzz_kokoro_assets::check_phonemes(fixed, text);
  if (auto vocabulary = vornek::audio::tts::read_phoneme_vocabulary(text)) {
    fuzz_kokoro_assets::check_phonemes(*vocabulary, text);
  }
  return 0;
}
