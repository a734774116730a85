#pragma once
// The post-processors of tokenizer.json files: what they add around a text's tokens (the
// model's special tokens, with their type ids) and how they adjust offsets.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tokenizer/encoding.hpp"

namespace vornek::tokenizer {

class PostProcessor {
 public:
  virtual ~PostProcessor() = default;
  //! How many tokens `process` adds to a single text when asked to add special tokens.
  virtual std::size_t added_tokens() const = 0;
  virtual void process(Encoding& encoding, bool add_special_tokens) const = 0;
};

//! A special token with its id, as the file names it.
struct SpecialToken {
  std::string token;
  std::uint32_t id = 0;
};

//! A template of special tokens and the text ("$A"), each with a type id.
class TemplateProcessor final : public PostProcessor {
 public:
  struct Piece {
    bool is_text = false;
    std::string special;  //!< the key into the special tokens, for a special piece
    std::uint32_t type_id = 0;
  };
  struct Special {
    std::vector<std::uint32_t> ids;
    std::vector<std::string> tokens;
  };
  TemplateProcessor(std::vector<Piece> single, std::map<std::string, Special> specials)
      : single_(std::move(single)), specials_(std::move(specials)) {}
  std::size_t added_tokens() const override;
  void process(Encoding& encoding, bool add_special_tokens) const override;

 private:
  std::vector<Piece> single_;
  std::map<std::string, Special> specials_;
};

//! BERT's "[CLS] text [SEP]".
class BertProcessor final : public PostProcessor {
 public:
  BertProcessor(SpecialToken sep, SpecialToken cls) : sep_(std::move(sep)), cls_(std::move(cls)) {}
  std::size_t added_tokens() const override { return 2; }
  void process(Encoding& encoding, bool add_special_tokens) const override;

 private:
  SpecialToken sep_;
  SpecialToken cls_;
};

//! Byte-level offsets: the spaces a token starts or ends with are left out of its offsets.
class ByteLevelProcessor final : public PostProcessor {
 public:
  ByteLevelProcessor(bool trim_offsets, bool add_prefix_space)
      : trim_offsets_(trim_offsets), add_prefix_space_(add_prefix_space) {}
  std::size_t added_tokens() const override { return 0; }
  void process(Encoding& encoding, bool add_special_tokens) const override;

 private:
  bool trim_offsets_;
  bool add_prefix_space_;
};

//! RoBERTa's "<s> text </s>", with the byte-level offset trimming.
class RobertaProcessor final : public PostProcessor {
 public:
  RobertaProcessor(SpecialToken sep, SpecialToken cls, bool trim_offsets, bool add_prefix_space)
      : sep_(std::move(sep)),
        cls_(std::move(cls)),
        trim_(trim_offsets, add_prefix_space),
        trim_offsets_(trim_offsets) {}
  std::size_t added_tokens() const override { return 2; }
  void process(Encoding& encoding, bool add_special_tokens) const override;

 private:
  SpecialToken sep_;
  SpecialToken cls_;
  ByteLevelProcessor trim_;
  bool trim_offsets_;
};

class SequenceProcessor final : public PostProcessor {
 public:
  explicit SequenceProcessor(std::vector<std::unique_ptr<PostProcessor>> parts)
      : parts_(std::move(parts)) {}
  std::size_t added_tokens() const override;
  void process(Encoding& encoding, bool add_special_tokens) const override;

 private:
  std::vector<std::unique_ptr<PostProcessor>> parts_;
};

}  // namespace vornek::tokenizer
