/*
 * Turns a list of token strings back into readable text, one rewriting step per decoder. Each
 * decode_chain edits the list in place, and SequenceDecoder runs its parts over the same list, so
 * their order shapes the result. ByteLevelDecoder and FuseDecoder reduce the list to a single
 * string, after which steps that treat the first or last token differently see just that one.
 */
#include "tokenizer/decoder.hpp"

#include <string_view>

#include "common/hex_digit.hpp"
#include "common/utf8.hpp"
#include "tokenizer/pre_tokenizer.hpp"
#include "tokenizer/unicode.hpp"

namespace vornek::tokenizer {

namespace {

std::string replace_all(const std::string& text, std::string_view from, std::string_view to) {
  // An empty `from` would be found at the same place for ever.
  if (from.empty()) return text;
  std::string out;
  std::size_t done = 0;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, done)) {
    out.append(text, done, at - done).append(to);
    done = at + from.size();
  }
  return out.append(text, done);
}

// The byte of a "<0xNN>" token, or -1.
int fallback_byte(const std::string& token) {
  if (token.size() != 6 || !token.starts_with("<0x") || token[5] != '>') return -1;
  // "<0x4A>" gives 4 * 16 + 10 = 74.
  const int hi = common::hex_digit_value(token[3]), lo = common::hex_digit_value(token[4]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

}  // namespace

void SequenceDecoder::decode_chain(std::vector<std::string>& tokens) const {
  for (const auto& part : parts_) part->decode_chain(tokens);
}

void ByteLevelDecoder::decode_chain(std::vector<std::string>& tokens) const {
  // Bytes are gathered over all tokens before the UTF-8 check, because one character may be split
  // between tokens.
  std::string bytes;
  for (const std::string& token : tokens) {
    const std::size_t before = bytes.size();
    bool mapped = true;
    for (std::size_t at = 0; at < token.size() && mapped;) {
      const int b = byte_level_byte(unicode::next_char(token, at));
      if (b < 0) {
        mapped = false;
      } else {
        bytes.push_back(static_cast<char>(b));
      }
    }
    // A token outside the alphabet (an added token) stands for its own text.
    if (!mapped) bytes.resize(before), bytes.append(token);
  }
  tokens.assign(1, common::utf8_valid(bytes) ? std::move(bytes) : common::utf8_lossy(bytes));
}

void MetaspaceDecoder::decode_chain(std::vector<std::string>& tokens) const {
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    std::string out;
    const std::string& token = tokens[i];
    for (std::size_t at = 0; at < token.size();) {
      const std::size_t start = at;
      const char32_t c = unicode::next_char(token, at);
      // In the first token every replacement character is dropped when prepends_ is set, not just
      // a leading one; elsewhere each becomes a space.
      if (c != replacement_) {
        out.append(token, start, at - start);
      } else if (i != 0 || !prepends_) {
        out.push_back(' ');
      }
    }
    tokens[i] = std::move(out);
  }
}

void WordPieceDecoder::decode_chain(std::vector<std::string>& tokens) const {
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    std::string& token = tokens[i];
    if (i != 0) {
      // With prefix "##", the tokens "play", "##ing", "now" become "play", "ing", " now".
      if (token.starts_with(prefix_)) {
        token.erase(0, prefix_.size());
      } else {
        token = std::string(" ") + token;
      }
    }
    if (!cleanup_) continue;
    static constexpr std::pair<std::string_view, std::string_view> k_cleanup[] = {
        {" .", "."},   {" ?", "?"},     {" !", "!"},     {" ,", ","},
        {" ' ", "'"},  {" n't", "n't"}, {" 'm", "'m"},   {" do not", " don't"},
        {" 's", "'s"}, {" 've", "'ve"}, {" 're", "'re"},
    };
    // The pairs run in table order, each on the result of the one before, and see a single token
    // with the space just added: a second token "," becomes " ," and then "," again.
    for (const auto& [from, to] : k_cleanup) token = replace_all(token, from, to);
  }
}

void ReplaceDecoder::decode_chain(std::vector<std::string>& tokens) const {
  for (std::string& token : tokens) {
    const auto matches = pattern_.find_all(token);
    if (matches.empty()) continue;
    std::string out;
    std::size_t done = 0;
    for (const auto& [from, to] : matches) {
      // Copies the text between matches unchanged; this relies on find_all giving ranges in
      // ascending order without overlap.
      out.append(token, done, from - done).append(content_);
      done = to;
    }
    token = out.append(token, done);
  }
}

void ByteFallbackDecoder::decode_chain(std::vector<std::string>& tokens) const {
  std::vector<std::string> out;
  out.reserve(tokens.size());
  std::string bytes;
  std::size_t count = 0;
  const auto flush = [&] {
    if (count == 0) return;
    // A run is judged as a whole. E2 96 81 is valid and becomes one token, while E2 96 alone
    // becomes two replacement characters, one per byte.
    if (common::utf8_valid(bytes)) {
      out.push_back(bytes);
    } else {
      for (std::size_t k = 0; k < count; ++k) out.emplace_back("\xEF\xBF\xBD");
    }
    bytes.clear();
    count = 0;
  };
  for (std::string& token : tokens) {
    const int b = fallback_byte(token);
    if (b >= 0) {
      bytes.push_back(static_cast<char>(b));
      ++count;
      continue;
    }
    // Writes out the pending bytes first so they stay ahead of this token; the call after the loop
    // handles a run that ends the list.
    flush();
    out.push_back(std::move(token));
  }
  flush();
  tokens = std::move(out);
}

void FuseDecoder::decode_chain(std::vector<std::string>& tokens) const {
  std::string joined;
  for (const std::string& token : tokens) joined += token;
  // An empty list becomes one empty string.
  tokens.assign(1, std::move(joined));
}

void StripDecoder::decode_chain(std::vector<std::string>& tokens) const {
  for (std::string& token : tokens) {
    // Works on code points so that start_ and stop_ count characters, not bytes.
    std::u32string chars;
    for (std::size_t at = 0; at < token.size();) chars.push_back(unicode::next_char(token, at));
    std::size_t from = 0, to = chars.size();
    while (from < start_ && from < to && chars[from] == content_) ++from;
    // Never passes `from`, so a token made up entirely of content_ ends up empty at worst.
    for (std::size_t k = 0; k < stop_ && to > from && chars[to - 1] == content_; ++k) --to;
    std::string out;
    for (std::size_t k = from; k < to; ++k) unicode::append_utf8(out, chars[k]);
    token = std::move(out);
  }
}

void BpeDecoder::decode_chain(std::vector<std::string>& tokens) const {
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    // The suffix marks a word's end, hence a space, except in the last token: with "</w>",
    // "lo</w>" and "you</w>" become "lo " and "you".
    tokens[i] = replace_all(tokens[i], suffix_, i + 1 == tokens.size() ? "" : " ");
  }
}

}  // namespace vornek::tokenizer
