/*
 * Finds added tokens in a text and answers look-ups by id or content. finish must run first: it
 * stores the tokens and builds two pattern tables, one for the text as given and one for the
 * normalised text, each bucketed by first byte. find walks the text with one of these tables and
 * applies the tokens' word and white space rules to each hit. The maps and patterns hold indices
 * into the stored token list, so that list must keep its order.
 */
#include "tokenizer/added_vocabulary.hpp"

#include <algorithm>

#include "tokenizer/normalizer.hpp"
#include "tokenizer/unicode.hpp"

namespace vornek::tokenizer {

namespace {

bool is_word_char(char32_t c) {
  return c == '_' || unicode::is_alphanumeric(c);
}

// The last character of `text[0, end)`.
char32_t char_before(std::string_view text, std::size_t end) {
  // `end` must be above 0 or this wraps round; both uses in find make sure of it.
  std::size_t start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return unicode::next_char(text, start);
}

}  // namespace

void AddedVocabulary::finish(std::vector<AddedToken> tokens, const Normalizer* normalizer) {
  tokens_ = std::move(tokens);
  for (auto& pass : patterns_) pass.assign(256, {});
  for (std::size_t i = 0; i < tokens_.size(); ++i) {
    AddedToken& token = tokens_[i];
    // With duplicates, the last token of an id wins but the first token of a content does. A
    // content counts as special if any token carrying it is.
    by_id_.insert_or_assign(token.id, i);
    by_content_.try_emplace(token.content, i);
    if (token.special) special_.insert(token.content);
    std::string text = token.content;
    // Without a normalizer such a token keeps its plain content but still belongs to the
    // normalised pass.
    if (token.normalized && normalizer != nullptr) {
      NormalizedText normalized(text, 0);
      normalizer->normalize(normalized);
      text = normalized.text();
    }
    token.decoded = text;
    // A token that normalises to nothing has no first byte to file it under, so find never reports
    // it; by_id and id_of still do.
    if (text.empty()) continue;
    patterns_[token.normalized ? 1 : 0][static_cast<unsigned char>(text[0])].push_back(
        {std::move(text), i});
  }
  for (auto& pass : patterns_) {
    for (auto& bucket : pass) {
      // Longest first lets find stop at its first hit; the stable sort leaves equal texts in token
      // order, so the earlier one wins.
      std::stable_sort(bucket.begin(), bucket.end(), [](const Pattern& a, const Pattern& b) {
        return a.text.size() > b.text.size();
      });
    }
    // has_pass and find take an empty outer vector to mean no patterns, which 256 empty buckets
    // would not show.
    if (std::all_of(pass.begin(), pass.end(), [](const auto& b) { return b.empty(); }))
      pass.clear();
  }
}

std::vector<AddedVocabulary::Match> AddedVocabulary::find(std::string_view text,
                                                          bool normalized) const {
  std::vector<Match> found;
  const auto& pass = patterns_[normalized ? 1 : 0];
  if (pass.empty()) return found;
  std::size_t done = 0;  // end of the last match taken
  for (std::size_t at = 0; at < text.size();) {
    const Pattern* hit = nullptr;
    for (const Pattern& p : pass[static_cast<unsigned char>(text[at])]) {
      if (text.compare(at, p.text.size(), p.text) == 0) {
        hit = &p;
        break;
      }
    }
    if (hit == nullptr) {
      ++at;
      continue;
    }
    const AddedToken& token = tokens_[hit->token];
    std::size_t from = at, to = at + hit->text.size();
    // Moves on before the word check, so a rejected match is passed over whole and no shorter
    // token is tried at its start.
    at = to;
    if (token.single_word) {
      const bool word_before = from > 0 && is_word_char(char_before(text, from));
      // next_char advances the position it is given, so a copy keeps `to` at the end of the match.
      std::size_t next = to;
      const bool word_after = to < text.size() && is_word_char(unicode::next_char(text, next));
      if (word_before || word_after) continue;
    }
    if (token.lstrip) {
      // Stops at the end of the last match taken, so ranges never overlap. In "a  <x>" a hit at 3
      // moves back to 1, giving the range 1 to 6.
      while (from > done) {
        const std::size_t char_start = [&] {
          std::size_t s = from - 1;
          while (s > 0 && (static_cast<unsigned char>(text[s]) & 0xC0) == 0x80) --s;
          return s;
        }();
        if (!unicode::is_white_space(char_before(text, from))) break;
        from = char_start;
      }
    }
    if (token.rstrip) {
      while (to < text.size()) {
        std::size_t next = to;
        if (!unicode::is_white_space(unicode::next_char(text, next))) break;
        to = next;
      }
      // The search resumes after the white space taken, which a following lstrip token therefore
      // cannot claim again.
      at = to;
    }
    found.push_back({from, to, token.id});
    done = to;
  }
  return found;
}

const AddedToken* AddedVocabulary::by_id(std::uint32_t id) const {
  const auto it = by_id_.find(id);
  // Points into tokens_, so it holds only until finish replaces the list.
  return it == by_id_.end() ? nullptr : &tokens_[it->second];
}

std::optional<std::uint32_t> AddedVocabulary::id_of(std::string_view content) const {
  const auto it = by_content_.find(std::string(content));
  if (it == by_content_.end()) return std::nullopt;
  return tokens_[it->second].id;
}

bool AddedVocabulary::is_special(std::string_view content) const {
  return !special_.empty() && special_.contains(std::string(content));
}

}  // namespace vornek::tokenizer
