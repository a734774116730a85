#pragma once
// UnigramModel: SentencePiece's unigram language model. A piece is split into the vocabulary
// pieces whose scores add up highest (Viterbi over every split); characters no piece covers are
// the unknown token, a run of them fused into one, or with byte fallback their "<0xNN>" tokens.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tokenizer/model.hpp"

namespace vornek::tokenizer {

class UnigramModel final : public Model {
 public:
  //! `pieces`: text and score, the index being the id.
  static std::expected<std::unique_ptr<UnigramModel>, TokenizerError> make(
      std::vector<std::pair<std::string, double>> pieces, std::optional<std::uint32_t> unk_id,
      bool byte_fallback);

  std::expected<void, TokenizerError> tokenize(std::string_view piece,
                                               std::vector<Token>& out) const override;
  const Vocab& vocab() const override { return vocab_; }

 private:
  UnigramModel() = default;
  //! Calls `f(id, length)` for every vocabulary piece that `text` starts with, shortest first.
  template <class F>
  void prefixes(std::string_view text, F f) const;

  Vocab vocab_;
  std::vector<double> scores_;
  std::optional<std::uint32_t> unk_id_;
  bool byte_fallback_ = false;
  double unk_score_ = 0;
  // A byte trie of the pieces: node n's child by byte b is children_[n << 8 | b]; a node that
  // ends a piece has its id in ends_.
  std::unordered_map<std::uint64_t, std::uint32_t> children_;
  std::vector<std::int64_t> ends_;
  std::array<std::optional<std::uint32_t>, 256> byte_ids_{};
};

}  // namespace vornek::tokenizer
