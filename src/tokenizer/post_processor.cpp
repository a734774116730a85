/*
 * Adds special tokens to an encoded text and trims spaces out of token offsets. Where tokens are
 * added, a fresh Encoding is filled, with the token texts moved over, and then replaces the
 * caller's; the byte-level step edits offsets in place. A sequence passes one encoding through its
 * parts in order, so each part works on what the earlier ones left.
 */
#include "tokenizer/post_processor.hpp"

#include "tokenizer/unicode.hpp"

namespace vornek::tokenizer {

namespace {

// `encoding` between `before` and `after` (special tokens: offsets (0, 0), type id 0).
void surround(Encoding& encoding, const SpecialToken& before, const SpecialToken& after) {
  Encoding out;
  out.push(before.id, before.token, {}, 0, true);
  for (std::size_t i = 0; i < encoding.size(); ++i) {
    // The text's own type ids are reset to 0, while its offsets and both masks carry over.
    out.push(encoding.ids[i], std::move(encoding.tokens[i]), encoding.offsets[i], 0,
             encoding.special_tokens_mask[i] != 0, encoding.attention_mask[i] != 0);
  }
  out.push(after.id, after.token, {}, 0, true);
  encoding = std::move(out);
}

// Spaces: the byte-level space "Ġ" or white space.
bool is_space_char(char32_t c) {
  return c == 0x120 || unicode::is_white_space(c);
}

}  // namespace

// Counts what process() adds when special tokens are asked for; a name not in specials_ adds
// nothing in either place.
std::size_t TemplateProcessor::added_tokens() const {
  std::size_t n = 0;
  for (const Piece& piece : single_) {
    if (piece.is_text) continue;
    const auto it = specials_.find(piece.special);
    if (it != specials_.end()) n += it->second.ids.size();
  }
  return n;
}

void TemplateProcessor::process(Encoding& encoding, bool add_special_tokens) const {
  Encoding out;
  for (const Piece& piece : single_) {
    if (piece.is_text) {
      for (std::size_t i = 0; i < encoding.size(); ++i) {
        out.push(encoding.ids[i], std::move(encoding.tokens[i]), encoding.offsets[i], piece.type_id,
                 encoding.special_tokens_mask[i] != 0, encoding.attention_mask[i] != 0);
      }
      continue;
    }
    // Tested per piece rather than up front, because the text pieces must still set their type
    // ids.
    if (!add_special_tokens) continue;
    const auto it = specials_.find(piece.special);
    if (it == specials_.end()) continue;
    const Special& special = it->second;
    for (std::size_t k = 0; k < special.ids.size(); ++k) {
      // The ids decide how many tokens are added: with two ids and one text, the second token's
      // text is empty.
      out.push(special.ids[k], k < special.tokens.size() ? special.tokens[k] : std::string(), {},
               piece.type_id, true);
    }
  }
  encoding = std::move(out);
}

void BertProcessor::process(Encoding& encoding, bool add_special_tokens) const {
  if (add_special_tokens) surround(encoding, cls_, sep_);
}

void ByteLevelProcessor::process(Encoding& encoding, bool) const {
  if (!trim_offsets_) return;
  for (std::size_t i = 0; i < encoding.size(); ++i) {
    const std::string& token = encoding.tokens[i];
    // Characters are counted, not bytes: "Ġ" takes two bytes in the token but stands for one byte
    // of input.
    std::u32string chars;
    for (std::size_t at = 0; at < token.size();) chars.push_back(unicode::next_char(token, at));
    // A token of spaces only is counted from both ends: "ĠĠ" over [4, 6) has leading = trailing =
    // 2, and the clamps below leave it the empty range [6, 6).
    std::size_t leading = 0, trailing = 0;
    while (leading < chars.size() && is_space_char(chars[leading])) ++leading;
    while (trailing < chars.size() && is_space_char(chars[chars.size() - 1 - trailing])) ++trailing;
    Offset& offset = encoding.offsets[i];
    if (leading > 0) {
      const bool first = i == 0 || offset.begin == 0;
      // A single leading space here is taken for the prefix space, which covers no input, so "Ġhi"
      // over [0, 2) keeps its range.
      if (first && add_prefix_space_ && leading == 1) leading = 0;
      offset.begin = std::min(offset.begin + leading, offset.end);
    }
    // The second test keeps the unsigned subtraction from wrapping below zero; the max keeps the
    // end from falling before the begin.
    if (trailing > 0 && offset.end >= trailing) {
      offset.end = std::max(offset.end - trailing, offset.begin);
    }
  }
}

void RobertaProcessor::process(Encoding& encoding, bool add_special_tokens) const {
  // Trimming comes first, so it sees only the tokens passed in, and it does not depend on special
  // tokens being asked for.
  if (trim_offsets_) trim_.process(encoding, add_special_tokens);
  if (add_special_tokens) surround(encoding, cls_, sep_);
}

std::size_t SequenceProcessor::added_tokens() const {
  std::size_t n = 0;
  for (const auto& part : parts_) n += part->added_tokens();
  return n;
}

void SequenceProcessor::process(Encoding& encoding, bool add_special_tokens) const {
  for (const auto& part : parts_) part->process(encoding, add_special_tokens);
}

}  // namespace vornek::tokenizer
