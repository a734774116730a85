#include "tokenizer/stream_decoder.hpp"

#include <algorithm>

namespace vornek::tokenizer {

namespace {
constexpr std::string_view k_replacement = "\xEF\xBF\xBD";
}  // namespace

std::string StreamDecoder::step(std::uint32_t id) {
  ids_.push_back(id);
  std::string text = tokenizer_.decode(ids_, skip_special_tokens_);
  if (text.ends_with(k_replacement) || !text.starts_with(sent_)) return {};
  std::string added = text.substr(sent_.size());
  sent_ = std::move(text);
  return added;
}

std::string StreamDecoder::flush() {
  std::string text = tokenizer_.decode(ids_, skip_special_tokens_);
  // Text handed out cannot be taken back: what follows as many bytes of the decoding is sent.
  // Where the decoding no longer begins with what was sent (a later byte made a run of byte
  // tokens ill-formed), that cut may fall inside a character: the rest starts at the next one.
  std::size_t cut = std::min(sent_.size(), text.size());
  while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
  std::string rest = text.substr(cut);
  sent_ = std::move(text);
  return rest;
}

}  // namespace vornek::tokenizer
