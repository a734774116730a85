#include "tokenizer/stream_decoder.hpp"

#include <algorithm>
#include <iterator>
#include <string_view>

namespace vornek::tokenizer {

namespace {
constexpr std::string_view k_replacement = "\xEF\xBF\xBD";
}  // namespace

std::string StreamDecoder::step(std::uint32_t id) {
  window_.push_back(id);
  std::string text = tokenizer_.decode(window_, skip_special_tokens_);
  if (text.ends_with(k_replacement) || !text.starts_with(settled_text_)) return {};
  std::string added = text.substr(settled_text_.size());
  // The ids just handed out are the context of the next steps, and the ones before them leave
  // the window, once the context holds an id that decodes: the first such id takes the
  // decoder's first-token rules (no leading space, no joining prefix) in the context's own
  // decoding and the window's alike, and the ids after it read as they do in the whole stream.
  const auto handed_out = window_.begin() + static_cast<std::ptrdiff_t>(settled_ids_);
  const auto decodes = [this](std::uint32_t each) {
    return tokenizer_.decodes_id(each, skip_special_tokens_);
  };
  if (std::any_of(handed_out, window_.end(), decodes)) {
    window_.erase(window_.begin(), handed_out);
    settled_text_ = tokenizer_.decode(window_, skip_special_tokens_);
  } else {
    settled_text_ = std::move(text);
  }
  settled_ids_ = window_.size();
  return added;
}

std::string StreamDecoder::flush() {
  std::string text = tokenizer_.decode(window_, skip_special_tokens_);
  // Text handed out cannot be taken back: what follows as many bytes of the decoding is sent.
  // Where the decoding no longer begins with what was sent (a later byte made a run of byte
  // tokens ill-formed), that cut may fall inside a character: the rest starts at the next one.
  std::size_t cut = std::min(settled_text_.size(), text.size());
  while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
  std::string rest = text.substr(cut);
  settled_ids_ = window_.size();
  settled_text_ = std::move(text);
  return rest;
}

}  // namespace vornek::tokenizer
