/*
 * Splits a piece of text into vocabulary tokens by merging adjacent symbols in rank order.
 * BpeModel::make resolves the textual merges to ids once, so encoding works on integers alone
 * after the first look-up of each character. tokenize turns characters into a linked list of
 * symbols, with fallbacks for unknown ones, hands the list to a scan or a heap depending on its
 * length, then walks what is left to emit tokens with byte offsets. Both merge loops change the
 * list through join_next and must pick the same merges, since only the length decides between
 * them.
 */
#include "tokenizer/bpe_model.hpp"

#include <fmt/format.h>

#include <queue>

#include "tokenizer/unicode.hpp"

namespace vornek::tokenizer {

void Vocab::add(std::string token, std::uint32_t id) {
  // The token is copied here before the next line moves it; the other order would store a
  // moved-from string.
  tokens_.insert_or_assign(id, token);
  ids_.insert_or_assign(std::move(token), id);
}

std::expected<std::unique_ptr<BpeModel>, TokenizerError> BpeModel::make(
    Vocab vocab, const std::vector<std::pair<std::string, std::string>>& merges, Options options) {
  auto model = std::make_unique<BpeModel>(std::move(vocab), std::move(options));
  // `options` and `vocab` have been moved into the model, so from here on they are read through
  // it.
  const std::size_t prefix = model->options_.continuing_subword_prefix.size();
  model->merges_.reserve(merges.size());
  for (std::size_t rank = 0; rank < merges.size(); ++rank) {
    const auto& [a, b] = merges[rank];
    const auto left = model->vocab_.id_of(a);
    const auto right = model->vocab_.id_of(b);
    if (!left || !right) {
      // Names the half that is missing, or the left one when both are.
      return std::unexpected(TokenizerError::invalid(
          fmt::format("model.merges[{}]: '{}' is not in the vocabulary", rank, left ? b : a)));
    }
    // The second half of a merge carries the continuation prefix, which the result does not.
    const std::string joined =
        a + (prefix > 0 && b.starts_with(model->options_.continuing_subword_prefix)
                 ? b.substr(prefix)
                 : b);
    const auto result = model->vocab_.id_of(joined);
    if (!result) {
      return std::unexpected(TokenizerError::invalid(fmt::format(
          "model.merges[{}]: the merged token '{}' is not in the vocabulary", rank, joined)));
    }
    // Both ids share one 64-bit key, left in the high half: left 5 and right 7 give 5 * 2^32 + 7.
    // merge_of must build it the same way. A pair listed twice keeps its first, lower rank.
    model->merges_.try_emplace((static_cast<std::uint64_t>(*left) << 32) | *right,
                               Merge{static_cast<std::uint32_t>(rank), *result});
  }
  // An unknown token absent from the vocabulary is no error here; tokenize reports it when a
  // character needs it.
  if (model->options_.unk_token) model->unk_id_ = model->vocab_.id_of(*model->options_.unk_token);
  for (int b = 0; b < 256; ++b) {
    // The hex digits are upper case and padded, so byte 10 looks up "<0x0A>". Bytes without such a
    // token stay empty.
    model->byte_ids_[static_cast<std::size_t>(b)] =
        model->vocab_.id_of(fmt::format("<0x{:02X}>", b));
  }
  return model;
}

namespace {

// One symbol of a piece being merged, in a list linked by index.
struct BpeSymbol {
  std::uint32_t id;
  std::uint32_t length;  //!< bytes of the piece; 0 once merged into the one before
  // -1 marks either end of the list.
  std::int32_t prev;
  std::int32_t next;
  std::uint32_t pair_rank;    //!< the rank of merging with the next symbol (scan only)
  std::uint32_t pair_result;  //!< and the token it makes
};

// The scan looks for a rank strictly below this, so a pair marked with it is never merged.
constexpr std::uint32_t k_no_rank = 0xFFFFFFFFu;
// Up to this many symbols, merge_by_scan; beyond, merge_by_heap.
constexpr std::size_t k_scan_limit = 24;

// Merges `right` (the symbol after `left`) into `left`.
void join_next(std::vector<BpeSymbol>& symbols, std::size_t left, std::uint32_t result) {
  // The caller makes sure `left` has a next symbol. Nothing moves in the vector, so indices held
  // elsewhere stay usable; the absorbed symbol is only unlinked, and its zero length tells the
  // heap loop to ignore it.
  BpeSymbol& l = symbols[left];
  BpeSymbol& r = symbols[static_cast<std::size_t>(l.next)];
  l.id = result;
  l.length += r.length;
  r.length = 0;
  l.next = r.next;
  if (r.next >= 0) symbols[static_cast<std::size_t>(r.next)].prev = static_cast<std::int32_t>(left);
}

// For a few symbols: each pair's rank kept beside it, the lowest found by a scan.
template <class MergeOf>
void merge_by_scan(std::vector<BpeSymbol>& symbols, const MergeOf& merge_of) {
  // Resets the rank before looking, because the pair kept here may have changed or vanished with
  // the last merge.
  const auto rank_pair = [&](std::int32_t i) {
    if (i < 0) return;
    BpeSymbol& s = symbols[static_cast<std::size_t>(i)];
    s.pair_rank = k_no_rank;
    if (s.next < 0) return;
    if (const auto m = merge_of(s.id, symbols[static_cast<std::size_t>(s.next)].id)) {
      s.pair_rank = m->rank;
      s.pair_result = m->result;
    }
  };
  for (std::size_t i = 0; i + 1 < symbols.size(); ++i) rank_pair(static_cast<std::int32_t>(i));
  while (true) {
    std::int32_t best = -1;
    std::uint32_t best_rank = k_no_rank;
    // Symbol 0 is always the head, since a merge keeps the left symbol. The strict comparison
    // leaves the leftmost pair in place on equal ranks.
    for (std::int32_t i = 0; i >= 0; i = symbols[static_cast<std::size_t>(i)].next) {
      if (symbols[static_cast<std::size_t>(i)].pair_rank < best_rank) {
        best_rank = symbols[static_cast<std::size_t>(i)].pair_rank;
        best = i;
      }
    }
    if (best < 0) return;
    join_next(symbols, static_cast<std::size_t>(best),
              symbols[static_cast<std::size_t>(best)].pair_result);
    // A merge changes only the pair starting at the new symbol and the one ending at it; other
    // ranks stay valid.
    rank_pair(best);
    rank_pair(symbols[static_cast<std::size_t>(best)].prev);
  }
}

// For long pieces: a heap of candidate pairs, stale entries skipped.
template <class MergeOf>
void merge_by_heap(std::vector<BpeSymbol>& symbols, const MergeOf& merge_of) {
  struct Candidate {
    // Ordering by this one number gives lowest rank first, then leftmost: rank 3 at position 5
    // sorts before rank 3 at position 9 and before any rank 4.
    std::uint64_t key;  //!< rank << 32 | position
    std::uint32_t result;
    bool operator>(const Candidate& other) const { return key > other.key; }
  };
  std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> heap;
  const auto push_pair = [&](std::int32_t i) {
    if (i < 0) return;
    const BpeSymbol& left = symbols[static_cast<std::size_t>(i)];
    if (left.next < 0) return;
    if (const auto m = merge_of(left.id, symbols[static_cast<std::size_t>(left.next)].id)) {
      heap.push(
          {(static_cast<std::uint64_t>(m->rank) << 32) | static_cast<std::uint32_t>(i), m->result});
    }
  };
  for (std::size_t i = 0; i + 1 < symbols.size(); ++i) push_pair(static_cast<std::int32_t>(i));
  while (!heap.empty()) {
    const Candidate top = heap.top();
    heap.pop();
    const auto i = static_cast<std::size_t>(top.key & 0xFFFFFFFFu);
    BpeSymbol& left = symbols[i];
    // Merges do not remove old candidates from the heap, so each is checked on leaving it. Here
    // the symbol was absorbed, or has become the last one.
    if (left.length == 0 || left.next < 0) continue;
    const auto m = merge_of(left.id, symbols[static_cast<std::size_t>(left.next)].id);
    // The symbol or its neighbour may have changed since the push; a pair that now makes another
    // token has its own candidate.
    if (!m || m->result != top.result) continue;
    join_next(symbols, i, m->result);
    push_pair(left.prev);
    push_pair(static_cast<std::int32_t>(i));
  }
}

}  // namespace

std::expected<void, TokenizerError> BpeModel::tokenize(std::string_view piece,
                                                       std::vector<Token>& out) const {
  if (piece.empty()) return {};
  // Only a piece that is a token as a whole ends here; otherwise it is merged as usual.
  if (options_.ignore_merges) {
    if (const auto id = vocab_.id_of(piece)) {
      out.push_back({*id, 0, static_cast<std::uint32_t>(piece.size()), std::string(piece)});
      return {};
    }
  }
  std::vector<BpeSymbol> symbols;
  symbols.reserve(piece.size());
  const auto add = [&](std::uint32_t id, std::size_t length) {
    const auto n = static_cast<std::int32_t>(symbols.size());
    symbols.push_back({id, static_cast<std::uint32_t>(length), n - 1, -1, k_no_rank, 0});
    if (n > 0) symbols[static_cast<std::size_t>(n - 1)].next = n;
  };
  // A pending run of unknown characters: its length in bytes, 0 for none.
  std::size_t unk_length = 0;
  std::string with_affixes;
  for (std::size_t at = 0; at < piece.size();) {
    const std::size_t start = at;
    unicode::next_char(piece, at);
    const std::size_t length = at - start;
    std::string_view s = piece.substr(start, length);
    const bool first = start == 0, last = at >= piece.size();
    if ((!first && !options_.continuing_subword_prefix.empty()) ||
        (last && !options_.end_of_word_suffix.empty())) {
      with_affixes.clear();
      if (!first) with_affixes += options_.continuing_subword_prefix;
      with_affixes += s;
      if (last) with_affixes += options_.end_of_word_suffix;
      // This view points into with_affixes, which stays untouched until the next character.
      s = with_affixes;
    }
    if (const auto id = vocab_.id_of(s)) {
      // The pending unknown run comes earlier in the text, so it is added before this symbol. A
      // run is only pending when unk_id_ is set, which makes the dereference valid.
      if (unk_length > 0) add(*unk_id_, unk_length), unk_length = 0;
      add(*id, length);
      continue;
    }
    if (options_.byte_fallback) {
      bool all = true;
      // Falls back only if every byte has a token, so a character is never half converted. `s`
      // includes any prefix or suffix, whose bytes become symbols too.
      for (const char b : s) all = all && byte_ids_[static_cast<unsigned char>(b)].has_value();
      if (all) {
        for (const char b : s) add(*byte_ids_[static_cast<unsigned char>(b)], 1);
        continue;
      }
    }
    if (unk_id_) {
      // Without fusing, each unknown character closes the one before: two of 3 bytes give two
      // symbols of length 3, while fusing gives one of length 6.
      if (unk_length > 0 && !options_.fuse_unk) add(*unk_id_, unk_length), unk_length = 0;
      unk_length += length;
    } else if (options_.unk_token) {
      return std::unexpected(TokenizerError::encode("the unknown token '" + *options_.unk_token +
                                                    "' is not in the vocabulary"));
    }
  }
  if (unk_length > 0) add(*unk_id_, unk_length);

  // Always the lowest-ranked adjacent pair first, the leftmost of equal ranks. Most pieces are
  // a few symbols long: a scan over them costs less than a heap, which long pieces need.
  const auto merge_of = [this](std::uint32_t left, std::uint32_t right) {
    return this->merge_of(left, right);
  };
  // Reached when no character has an id and no unknown token is configured. The scan reads symbol
  // 0, so it must not get an empty list.
  if (symbols.empty()) return {};
  if (symbols.size() <= k_scan_limit) {
    merge_by_scan(symbols, merge_of);
  } else {
    merge_by_heap(symbols, merge_of);
  }
  std::uint32_t offset = 0;
  const auto size = static_cast<std::uint32_t>(piece.size());
  for (std::int32_t i = symbols.empty() ? -1 : 0; i >= 0;
       i = symbols[static_cast<std::size_t>(i)].next) {
    const BpeSymbol& s = symbols[static_cast<std::size_t>(i)];
    const std::string* text = vocab_.token_of(s.id);
    // Lengths add up to offsets: symbols of 2 and 3 bytes cover 0 to 2 and 2 to 5. The clamp
    // matters when byte fallback has counted affix bytes that are not in the piece.
    const std::uint32_t begin = std::min(offset, size);
    offset += s.length;
    out.push_back({s.id, begin, std::min(offset, size), text ? *text : std::string()});
  }
  return {};
}

}  // namespace vornek::tokenizer
