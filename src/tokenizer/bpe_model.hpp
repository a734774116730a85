#pragma once
// BpeModel: byte-pair encoding by ranked merges, with the variants tokenizer.json files use:
// the byte-level alphabet (the pre-tokenizer has already mapped the bytes), byte fallback to
// "<0xNN>" tokens, an unknown token (runs of unknown characters fused or not), a prefix for
// pieces that continue a word and a suffix for a word's last one, and whole-word look-up before
// merging.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tokenizer/model.hpp"

namespace vornek::tokenizer {

class BpeModel final : public Model {
 public:
  struct Options {
    std::optional<std::string> unk_token;
    std::string continuing_subword_prefix;
    std::string end_of_word_suffix;
    bool fuse_unk = false;
    bool byte_fallback = false;
    bool ignore_merges = false;
  };
  //! `merges`: the pairs in rank order. Fails when a pair or its result is not in `vocab`.
  static std::expected<std::unique_ptr<BpeModel>, TokenizerError> make(
      Vocab vocab, const std::vector<std::pair<std::string, std::string>>& merges, Options options);

  std::expected<void, TokenizerError> tokenize(std::string_view piece,
                                               std::vector<Token>& out) const override;
  const Vocab& vocab() const override { return vocab_; }

  BpeModel(Vocab vocab, Options options) : vocab_(std::move(vocab)), options_(std::move(options)) {}

 private:
  struct Merge {
    std::uint32_t rank;
    std::uint32_t result;
  };
  std::optional<Merge> merge_of(std::uint32_t left, std::uint32_t right) const {
    const auto it = merges_.find((static_cast<std::uint64_t>(left) << 32) | right);
    if (it == merges_.end()) return std::nullopt;
    return it->second;
  }

  Vocab vocab_;
  Options options_;
  std::unordered_map<std::uint64_t, Merge> merges_;
  std::optional<std::uint32_t> unk_id_;
  std::array<std::optional<std::uint32_t>, 256> byte_ids_{};  //!< "<0xNN>" tokens
};

}  // namespace vornek::tokenizer
