#include "tokenizer/stream_decoder.hpp"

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
  const std::string text = tokenizer_.decode(ids_, skip_special_tokens_);
  // Text handed out cannot be taken back: whatever follows the part still shared is sent.
  std::size_t shared = 0;
  while (shared < text.size() && shared < sent_.size() && text[shared] == sent_[shared]) ++shared;
  std::string rest = shared == sent_.size() ? text.substr(shared)
                                            : text.substr(std::min(sent_.size(), text.size()));
  sent_ = text;
  return rest;
}

}  // namespace vornek::tokenizer
