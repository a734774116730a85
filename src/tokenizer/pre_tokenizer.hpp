#pragma once
// The pre-tokenizers of tokenizer.json files: each splits the pieces of a text into smaller
// ones (the model then tokenizes each on its own), and some rewrite them as they go.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tokenizer/normalized_text.hpp"
#include "tokenizer/regex.hpp"

namespace vornek::tokenizer {

//! What a split does with the matches of its pattern.
enum class SplitBehavior : std::uint8_t {
  Removed,             //!< dropped
  Isolated,            //!< pieces of their own
  MergedWithPrevious,  //!< joined to the piece before
  MergedWithNext,      //!< joined to the piece after
  Contiguous,          //!< adjacent matches joined into one piece
};

//! A list of pieces in text order.
using Pieces = std::vector<NormalizedText>;

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  virtual void pre_tokenize(Pieces& pieces) const = 0;
};

class SequencePreTokenizer final : public PreTokenizer {
 public:
  explicit SequencePreTokenizer(std::vector<std::unique_ptr<PreTokenizer>> parts)
      : parts_(std::move(parts)) {}
  void pre_tokenize(Pieces& pieces) const override;

 private:
  std::vector<std::unique_ptr<PreTokenizer>> parts_;
};

class SplitPreTokenizer final : public PreTokenizer {
 public:
  //! `invert`: the pattern marks what lies between the delimiters.
  SplitPreTokenizer(Regex pattern, SplitBehavior behavior, bool invert)
      : pattern_(std::move(pattern)), behavior_(behavior), invert_(invert) {}
  void pre_tokenize(Pieces& pieces) const override;

 private:
  Regex pattern_;
  SplitBehavior behavior_;
  bool invert_;
};

//! Byte-level: every byte becomes one visible character (the GPT-2 alphabet), after an optional
//! leading space and an optional split by the GPT-2 pattern.
class ByteLevelPreTokenizer final : public PreTokenizer {
 public:
  ByteLevelPreTokenizer(bool add_prefix_space, bool use_regex);
  void pre_tokenize(Pieces& pieces) const override;

 private:
  bool add_prefix_space_;
  bool use_regex_;
};

//! The character that byte `b` stands as in the byte-level alphabet, in UTF-8.
const std::string& byte_level_char(unsigned char b);
//! The byte a byte-level character stands for, or -1.
int byte_level_byte(char32_t c);

enum class PrependScheme : std::uint8_t { Always, First, Never };

//! Spaces replaced by a visible character (SentencePiece's "▁"), which may also be put before
//! the text, and the text split before each of them.
class MetaspacePreTokenizer final : public PreTokenizer {
 public:
  MetaspacePreTokenizer(char32_t replacement, PrependScheme scheme, bool split);
  void pre_tokenize(Pieces& pieces) const override;

 private:
  char32_t replacement_;
  std::string replacement_text_;
  PrependScheme scheme_;
  bool split_;
};

//! Words (\w+) and runs of other non-space characters; spaces dropped.
class WhitespacePreTokenizer final : public PreTokenizer {
 public:
  void pre_tokenize(Pieces& pieces) const override;
};

//! Split at white space, which is dropped.
class WhitespaceSplitPreTokenizer final : public PreTokenizer {
 public:
  void pre_tokenize(Pieces& pieces) const override;
};

//! BERT's: split at white space (dropped), then each punctuation character on its own.
class BertPreTokenizer final : public PreTokenizer {
 public:
  void pre_tokenize(Pieces& pieces) const override;
};

class PunctuationPreTokenizer final : public PreTokenizer {
 public:
  explicit PunctuationPreTokenizer(SplitBehavior behavior) : behavior_(behavior) {}
  void pre_tokenize(Pieces& pieces) const override;

 private:
  SplitBehavior behavior_;
};

//! Digits apart from the rest: each on its own, or runs of them.
class DigitsPreTokenizer final : public PreTokenizer {
 public:
  explicit DigitsPreTokenizer(bool individual) : individual_(individual) {}
  void pre_tokenize(Pieces& pieces) const override;

 private:
  bool individual_;
};

}  // namespace vornek::tokenizer
