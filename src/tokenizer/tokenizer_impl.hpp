#pragma once
// The parts a Tokenizer is made of; shared by its loader and its operations only.

#include <memory>
#include <optional>

#include "tokenizer/added_vocabulary.hpp"
#include "tokenizer/decoder.hpp"
#include "tokenizer/model.hpp"
#include "tokenizer/normalizer.hpp"
#include "tokenizer/post_processor.hpp"
#include "tokenizer/pre_tokenizer.hpp"
#include "tokenizer/tokenizer.hpp"

namespace vornek::tokenizer {

struct Tokenizer::Impl {
  std::unique_ptr<Normalizer> normalizer;  //!< may be null, as the others but the model
  std::unique_ptr<PreTokenizer> pre_tokenizer;
  std::unique_ptr<Model> model;
  std::unique_ptr<PostProcessor> post_processor;
  std::unique_ptr<Decoder> decoder;
  AddedVocabulary added;
  std::optional<Truncation> truncation;
  std::optional<Padding> padding;
};

//! Reads a tokenizer.json text into its parts (tokenizer_json.cpp).
std::expected<std::shared_ptr<Tokenizer::Impl>, TokenizerError> load_tokenizer_json(
    std::string_view json);

}  // namespace vornek::tokenizer
