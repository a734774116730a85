// Reads arbitrary bytes as a Unigram tokenizer's precompiled normalisation rules (the decoded
// "precompiled_charsmap"); when they read, looks up every position of a few texts and normalises
// them. None may crash, a rule may cover no more than the rest of the text and never nothing, and
// every normalised byte must come from a range inside the input.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "tokenizer/normalized_text.hpp"
#include "tokenizer/normalizer.hpp"
#include "tokenizer/precompiled_charsmap.hpp"

namespace fuzz_precompiled {

namespace tok = vornek::tokenizer;

[[noreturn]] void broken() {
  __builtin_trap();
}

constexpr std::string_view k_texts[] = {
    "\xE2\x80\x9C" "caf\xC3\xA9\xE2\x80\x9D\xE2\x80\xA6 e\xCC\x81 \xEF\xBC\xA1 \xE2\x91\xA0",
    "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7 \x01\x7F\xC2\xA0",
    "plain ascii, and \xE3\x80\x80 wide \xE3\x82\xAB\xE3\x82\x99 kana",
    "",
};

void run(const std::uint8_t* data, std::size_t size) {
  auto charsmap = tok::PrecompiledCharsmap::parse(std::span(data, size));
  if (!charsmap) return;
  for (const std::string_view text : k_texts) {
    for (std::size_t at = 0; at < text.size(); ++at) {
      const auto match = charsmap->shortest_prefix(text.substr(at));
      if (match && (match->length == 0 || match->length > text.size() - at)) broken();
    }
    tok::NormalizedText normalized(text, 0);
    tok::PrecompiledNormalizer(*charsmap).normalize(normalized);
    for (std::size_t i = 0; i < normalized.size(); ++i) {
      const tok::Span span = normalized.span_at(i);
      if (span.begin > span.end || span.end > text.size()) broken();
    }
  }
}

}  // namespace fuzz_precompiled

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_precompiled::run(data, size);
  return 0;
}
