// Loads arbitrary bytes as a tokenizer.json file; when they load, encodes a few texts of every
// kind the files meet (accents, CJK, emoji, controls, added-token look-alikes), decodes the ids
// back, streams them, and decodes ids the vocabulary may not have. None may crash, and every
// encoding must hold its parallel lists at one length with offsets inside the text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/stream_decoder.hpp"
#include "tokenizer/tokenizer.hpp"

namespace fuzz_tokenizer {

namespace tok = vornek::tokenizer;

[[noreturn]] void broken() {
  __builtin_trap();
}

void check(const tok::Encoding& e, std::string_view text) {
  const std::size_t n = e.ids.size();
  if (e.tokens.size() != n || e.offsets.size() != n || e.type_ids.size() != n ||
      e.attention_mask.size() != n || e.special_tokens_mask.size() != n) {
    broken();
  }
  for (const tok::Offset& o : e.offsets) {
    if (o.begin > o.end || o.end > text.size()) broken();
  }
}

constexpr std::string_view k_texts[] = {
    "Hello, world! It's 2024-12-19 and the caf\xC3\xA9 is open.",
    "  \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\t\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4 "
    "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9 e\xCC\x81 \xC4\xB0stanbul \xCE\xA3\n\n",
    "<s>[CLS]<|endoftext|> <unk></s>\x01\x7F\xE2\x80\x8B   trailing   ",
    "",
};

void run(std::string_view input) {
  const auto tokenizer = tok::Tokenizer::from_json(input);
  if (!tokenizer) {
    (void)tokenizer.error().message();
    return;
  }
  std::vector<std::string> batch;
  for (const std::string_view text : k_texts) {
    for (const bool special : {true, false}) {
      const auto e = tokenizer->encode(text, special);
      if (!e) {
        (void)e.error().message();
        continue;
      }
      check(*e, text);
      (void)tokenizer->decode(e->ids, special);
      tok::StreamDecoder stream(*tokenizer, special);
      for (const std::uint32_t id : e->ids) (void)stream.step(id);
      (void)stream.flush();
      for (const std::string& token : e->tokens) (void)tokenizer->token_to_id(token);
    }
    batch.emplace_back(text);
  }
  if (const auto encoded = tokenizer->encode_batch(batch, true)) {
    for (std::size_t i = 0; i < batch.size(); ++i) check((*encoded)[i], batch[i]);
  }
  std::vector<std::uint32_t> ids;
  for (std::uint32_t id = 0; id < 64; ++id) ids.push_back(id * 37);
  (void)tokenizer->decode(ids, false);
  for (const std::uint32_t id : ids) (void)tokenizer->id_to_token(id);
  (void)tokenizer->vocab_size();
}

}  // namespace fuzz_tokenizer

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_tokenizer::run(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
