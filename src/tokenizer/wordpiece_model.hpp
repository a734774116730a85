#pragma once
// WordPieceModel: BERT's greedy longest-match-first split of a word into vocabulary pieces,
// pieces after the first carrying the continuation prefix ("##"); a word that cannot be split,
// or is too long, is the unknown token.

#include <memory>
#include <string>

#include "tokenizer/model.hpp"

namespace vornek::tokenizer {

class WordPieceModel final : public Model {
 public:
  struct Options {
    std::string unk_token = "[UNK]";
    std::string continuing_subword_prefix = "##";
    std::size_t max_input_chars_per_word = 100;
  };
  WordPieceModel(Vocab vocab, Options options)
      : vocab_(std::move(vocab)), options_(std::move(options)) {}

  std::expected<void, TokenizerError> tokenize(std::string_view piece,
                                               std::vector<Token>& out) const override;
  const Vocab& vocab() const override { return vocab_; }

 private:
  std::expected<void, TokenizerError> push_unknown(std::string_view piece,
                                                   std::vector<Token>& out) const;
  Vocab vocab_;
  Options options_;
};

}  // namespace vornek::tokenizer
