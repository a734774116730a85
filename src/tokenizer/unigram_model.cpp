/*
 * Splits text into vocabulary pieces with the highest total score. The factory loads the pieces
 * into a byte trie, a score table and the vocabulary, and tokenize only reads them. Tokenizing
 * runs forward over the characters, recording the best way to reach each byte offset, then walks
 * back from the end to recover the split. A last pass in text order turns the spans into tokens,
 * using byte tokens or the unknown token for text the vocabulary lacks.
 */
#include "tokenizer/unigram_model.hpp"

#include <fmt/format.h>

#include <limits>

#include "tokenizer/unicode.hpp"

namespace vornek::tokenizer {

namespace {
// How far below the lowest piece's score an unknown character scores.
constexpr double k_unk_penalty = 10.0;
}  // namespace

std::expected<std::unique_ptr<UnigramModel>, TokenizerError> UnigramModel::make(
    std::vector<std::pair<std::string, double>> pieces, std::optional<std::uint32_t> unk_id,
    bool byte_fallback) {
  std::unique_ptr<UnigramModel> model(new UnigramModel());
  // An empty vocabulary rejects any unknown id, so the infinite unk_score_ it would leave is never
  // used by tokenize.
  if (unk_id && *unk_id >= pieces.size()) {
    return std::unexpected(TokenizerError::invalid(
        fmt::format("model.unk_id: {} is beyond the vocabulary of {}", *unk_id, pieces.size())));
  }
  model->unk_id_ = unk_id;
  model->byte_fallback_ = byte_fallback;
  double min_score = std::numeric_limits<double>::infinity();
  // Node 0 is the root. ends_ has one entry per node, so its size is also the number of the next
  // new node.
  model->ends_.push_back(-1);
  model->scores_.reserve(pieces.size());
  for (std::size_t id = 0; id < pieces.size(); ++id) {
    auto& [text, score] = pieces[id];
    min_score = std::min(min_score, score);
    model->scores_.push_back(score);
    std::uint32_t node = 0;
    for (const char c : text) {
      const std::uint64_t key =
          (static_cast<std::uint64_t>(node) << 8) | static_cast<unsigned char>(c);
      // With "a" as id 0 and "ab" as id 1, key 0x61 leads to node 1 and key 0x162 to node 2, so
      // ends_[1] is 0 and ends_[2] is 1.
      const auto [it, added] =
          model->children_.try_emplace(key, static_cast<std::uint32_t>(model->ends_.size()));
      if (added) model->ends_.push_back(-1);
      node = it->second;
    }
    // An empty text adds no node but still uses up its id and score. Of two equal texts, the later
    // id holds the node.
    if (!text.empty()) model->ends_[node] = static_cast<std::int64_t>(id);
    // The text is moved away here, so the trie walk has to come first.
    model->vocab_.add(std::move(text), static_cast<std::uint32_t>(id));
  }
  model->unk_score_ = min_score - k_unk_penalty;
  // This needs the filled vocabulary; bytes without a token stay empty and turn off fallback for
  // text containing them.
  for (int b = 0; b < 256; ++b) {
    model->byte_ids_[static_cast<std::size_t>(b)] =
        model->vocab_.id_of(fmt::format("<0x{:02X}>", b));
  }
  return model;
}

template <class F>
void UnigramModel::prefixes(std::string_view text, F f) const {
  std::uint32_t node = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto it = children_.find((static_cast<std::uint64_t>(node) << 8) |
                                   static_cast<unsigned char>(text[i]));
    if (it == children_.end()) return;
    node = it->second;
    if (ends_[node] >= 0) f(static_cast<std::uint32_t>(ends_[node]), i + 1);
  }
}

std::expected<void, TokenizerError> UnigramModel::tokenize(std::string_view piece,
                                                           std::vector<Token>& out) const {
  if (piece.empty()) return {};
  struct Best {
    double score = 0;
    std::int64_t start = -1;  //!< where the best path's last token begins; -1: none yet
    std::uint32_t id = 0;
  };
  // best[i] describes the best path covering the first i bytes. With a = -1, b = -1 and ab = -1.5,
  // best[2] is first set to -1.5 from offset 0, and the -2 by way of "a" does not replace it.
  std::vector<Best> best(piece.size() + 1);
  best[0].start = 0;
  for (std::size_t start = 0; start < piece.size();) {
    const std::size_t char_len = unicode::char_length(static_cast<unsigned char>(piece[start]));
    const double so_far = best[start].score;
    bool single = false;
    prefixes(piece.substr(start), [&](std::uint32_t id, std::size_t length) {
      Best& target = best[start + length];
      const double score = so_far + scores_[id];
      // The comparison is strict, so on a tie the path found first, with the earlier start, stays.
      if (target.start < 0 || score > target.score) {
        target = {score, static_cast<std::int64_t>(start), id};
      }
      single = single || length == char_len;
    });
    // Without a piece for exactly this character, an unknown edge keeps the next character
    // boundary reachable, so later steps start from a real score.
    if (!single) {
      if (!unk_id_) {
        return std::unexpected(TokenizerError::encode(
            "a character is not in the vocabulary and there is no unknown token"));
      }
      Best& target = best[std::min(start + char_len, piece.size())];
      const double score = so_far + unk_score_;
      if (target.start < 0 || score > target.score) {
        target = {score, static_cast<std::int64_t>(start), *unk_id_};
      }
    }
    start += char_len;
  }
  // Back from the end; runs of unknown characters become one token.
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // [begin, end) per token, reversed
  std::vector<bool> unknown;
  for (std::size_t end = piece.size(); end > 0;) {
    const Best& node = best[end];
    if (node.start < 0) break;
    const auto start = static_cast<std::size_t>(node.start);
    const bool is_unk = unk_id_ && node.id == *unk_id_;
    if (is_unk && !unknown.empty() && unknown.back()) {
      // The walk goes backwards, so a run grows by moving its beginning: [1, 2) followed by [0, 1)
      // becomes [0, 2).
      spans.back().first = start;
    } else {
      spans.emplace_back(start, end);
      unknown.push_back(is_unk);
    }
    end = start;
  }
  for (std::size_t k = spans.size(); k-- > 0;) {
    const auto [begin, end] = spans[k];
    const std::string_view text = piece.substr(begin, end - begin);
    const auto b = static_cast<std::uint32_t>(begin), e = static_cast<std::uint32_t>(end);
    // Looked up by text rather than taken from the path, since a fused run may differ from what
    // each step recorded.
    if (const auto id = vocab_.id_of(text)) {
      out.push_back({*id, b, e, std::string(text)});
      continue;
    }
    if (byte_fallback_) {
      bool all = true;
      for (const char c : text) all = all && byte_ids_[static_cast<unsigned char>(c)].has_value();
      // Fallback is all or nothing for a span, and each byte token carries the offsets of the
      // whole span: "é" at 0 to 2 gives <0xC3> and <0xA9>, both marked 0 to 2.
      if (all) {
        for (const char c : text) {
          out.push_back({*byte_ids_[static_cast<unsigned char>(c)], b, e,
                         fmt::format("<0x{:02X}>", static_cast<unsigned char>(c))});
        }
        continue;
      }
    }
    if (!unk_id_) {
      return std::unexpected(
          TokenizerError::encode("no unknown token for a piece not in the vocabulary"));
    }
    out.push_back({*unk_id_, b, e, std::string(text)});
  }
  return {};
}

}  // namespace vornek::tokenizer
