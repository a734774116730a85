#pragma once
// AddedVocabulary: the tokens a tokenizer.json file adds beside the model's vocabulary
// (special tokens and the like). They are found in a text before anything else splits it:
// those marked "normalized" in the normalised text, the others in the text as given.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vornek::tokenizer {

class Normalizer;

struct AddedToken {
  std::uint32_t id = 0;
  std::string content;
  bool single_word = false;  //!< only where no word character touches it
  bool lstrip = false;       //!< takes the white space before it
  bool rstrip = false;       //!< takes the white space after it
  bool normalized = false;   //!< matched in the normalised text
  bool special = false;      //!< left out when decoding skips special tokens
  //! What the token decodes to: the content, normalised for a normalised token (set by finish).
  std::string decoded;
};

class AddedVocabulary {
 public:
  //! Once all tokens are in: `normalizer` (may be null) gives the normalised form of the
  //! contents that are matched after normalisation.
  void finish(std::vector<AddedToken> tokens, const Normalizer* normalizer);

  struct Match {
    std::size_t from;  //!< byte range in the searched text, white space taken by strips included
    std::size_t to;
    std::uint32_t id;
  };
  //! The matches in `text` of the tokens of one pass (`normalized`), left to right, the
  //! longest at each place.
  std::vector<Match> find(std::string_view text, bool normalized) const;
  bool has_pass(bool normalized) const { return !patterns_[normalized ? 1 : 0].empty(); }

  const AddedToken* by_id(std::uint32_t id) const;
  std::optional<std::uint32_t> id_of(std::string_view content) const;
  //! Whether `content` is an added token marked special.
  bool is_special(std::string_view content) const;
  const std::vector<AddedToken>& tokens() const noexcept { return tokens_; }

 private:
  struct Pattern {
    std::string text;
    std::size_t token;  //!< index into tokens_
  };
  std::vector<AddedToken> tokens_;
  // Per pass, the patterns by their first byte, longest first.
  std::vector<std::vector<Pattern>> patterns_[2];
  std::unordered_map<std::uint32_t, std::size_t> by_id_;
  std::unordered_map<std::string, std::size_t> by_content_;
  std::unordered_set<std::string> special_;  //!< the first token of a content
};

}  // namespace vornek::tokenizer
