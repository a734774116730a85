#pragma once
// The normalizers of tokenizer.json files: each rewrites a piece of text before it is split,
// keeping every byte's input range (normalized_text.hpp).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/normalized_text.hpp"
#include "tokenizer/precompiled_charsmap.hpp"
#include "tokenizer/regex.hpp"
#include "tokenizer/unicode.hpp"

namespace vornek::tokenizer {

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  virtual void normalize(NormalizedText& text) const = 0;
};

class SequenceNormalizer final : public Normalizer {
 public:
  explicit SequenceNormalizer(std::vector<std::unique_ptr<Normalizer>> parts)
      : parts_(std::move(parts)) {}
  void normalize(NormalizedText& text) const override;

 private:
  std::vector<std::unique_ptr<Normalizer>> parts_;
};

//! NFC, NFD, NFKC or NFKD.
class UnicodeNormalizer final : public Normalizer {
 public:
  explicit UnicodeNormalizer(unicode::NormalForm form) : form_(form) {}
  void normalize(NormalizedText& text) const override;

 private:
  unicode::NormalForm form_;
};

//! Full lower-case mapping, character by character.
class LowercaseNormalizer final : public Normalizer {
 public:
  void normalize(NormalizedText& text) const override;
};

//! White space removed at the start and/or the end.
class StripNormalizer final : public Normalizer {
 public:
  StripNormalizer(bool left, bool right) : left_(left), right_(right) {}
  void normalize(NormalizedText& text) const override;

 private:
  bool left_;
  bool right_;
};

//! Combining marks removed (meant to follow NFD or NFKD).
class StripAccentsNormalizer final : public Normalizer {
 public:
  void normalize(NormalizedText& text) const override;
};

//! Every match of a pattern replaced by a fixed text.
class ReplaceNormalizer final : public Normalizer {
 public:
  ReplaceNormalizer(Regex pattern, std::string content)
      : pattern_(std::move(pattern)), content_(std::move(content)) {}
  void normalize(NormalizedText& text) const override;

 private:
  Regex pattern_;
  std::string content_;
};

//! A fixed text put before every non-empty piece.
class PrependNormalizer final : public Normalizer {
 public:
  explicit PrependNormalizer(std::string prefix) : prefix_(std::move(prefix)) {}
  void normalize(NormalizedText& text) const override { text.prepend(prefix_); }

 private:
  std::string prefix_;
};

//! BERT's: controls dropped and white space made plain spaces, CJK ideographs set apart by
//! spaces, accents stripped, lower-cased (each step optional).
class BertNormalizer final : public Normalizer {
 public:
  struct Options {
    bool clean_text = true;
    bool handle_chinese_chars = true;
    bool strip_accents = true;
    bool lowercase = true;
  };
  explicit BertNormalizer(Options options) : options_(options) {}
  void normalize(NormalizedText& text) const override;

 private:
  Options options_;
};

//! The normalisation rules a Unigram tokenizer was trained with, grapheme by grapheme, as the
//! files' own library applies them: a grapheme of fewer than 6 bytes that a key starts is
//! replaced whole by the rule of the shortest such key; any other grapheme is taken character
//! by character, each character that is a key replaced and the rest kept. The k-th character of
//! a replacement takes the range of the k-th character it replaces, the last one's when it has
//! more.
class PrecompiledNormalizer final : public Normalizer {
 public:
  explicit PrecompiledNormalizer(PrecompiledCharsmap charsmap) : charsmap_(std::move(charsmap)) {}
  void normalize(NormalizedText& text) const override;

 private:
  //! The shortest rule at the start of `text`, if it covers whole characters and replaces them
  //! with well-formed text.
  std::optional<PrecompiledCharsmap::Match> rule_at(std::string_view text) const;
  PrecompiledCharsmap charsmap_;
};

}  // namespace vornek::tokenizer
