/*
 * Turns a prompt into the embedding and mask the transformer is conditioned on, and repeats the
 * two time values over a batch. Loading settles the padding and truncation once on the tokenizer,
 * so encoding only has to tokenise, run the encoder on the ids and copy the mask out. Both paths
 * report tokenizer failures through one helper.
 */
#include "audio/music/t5_conditioner.hpp"

#include <fmt/format.h>

#include <limits>

namespace vornek::audio::music {

namespace {

using tensor::TensorError;

// Only a tokenizer file that could not be read becomes an io error; every other kind, encoding
// failures included, becomes a format error.
TensorError t5_tokenizer_error(std::string_view step, const tokenizer::TokenizerError& error) {
  std::string text = fmt::format("tokenizer {} failed: {}", step, error.message());
  return error.kind() == tokenizer::TokenizerError::Kind::Read
             ? TensorError::io(std::move(text))
             : TensorError::format(std::move(text));
}

}  // namespace

std::expected<std::unique_ptr<T5Conditioner>, TensorError> T5Conditioner::load(
    MusicTorchApi& api, const TorchWeightMap& weights, std::string_view scope,
    const T5Config& config, const std::string& tokenizer_path, std::size_t max_length) {
  // Checked before the cast, which would wrap silently: 4294967295 passes, while 4294967296 would
  // turn into id 0.
  if (config.pad_token_id < 0 || config.pad_token_id > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(TensorError::format(
        fmt::format("pad_token_id {} is not a 32-bit token id", config.pad_token_id)));
  }
  const auto pad_id = static_cast<std::uint32_t>(config.pad_token_id);
  // Built before the tokenizer file is opened, so when both are bad the caller sees the weights'
  // error.
  auto encoder = api.build_text_encoder(config, weights, scope);
  if (!encoder) return std::unexpected(std::move(encoder.error()));
  auto text = tokenizer::Tokenizer::from_file(tokenizer_path);
  if (!text) return std::unexpected(t5_tokenizer_error("load", text.error()));
  // Every prompt becomes exactly max_length tokens: cut on the right (the special tokens kept),
  // then padded on the right.
  text->set_truncation(
      tokenizer::Truncation{.max_length = max_length, .stride = 0, .side = tokenizer::Side::Right});
  text->set_padding(tokenizer::Padding{.fixed_length = max_length,
                                       .multiple_of = std::nullopt,
                                       .side = tokenizer::Side::Right,
                                       .pad_id = pad_id,
                                       .pad_type_id = 0,
                                       .pad_token = "<pad>"});
  return std::make_unique<T5Conditioner>(std::move(*encoder), std::move(*text));
}

std::expected<EncodedPrompt, TensorError> T5Conditioner::encode(std::string_view prompt) {
  auto encoding = tokenizer_.encode(prompt, /*add_special_tokens=*/true);
  if (!encoding) return std::unexpected(t5_tokenizer_error("encode", encoding.error()));
  // The encoder receives the ids alone; the mask goes only to the caller.
  auto embedding = encoder_->encode(encoding->ids);
  if (!embedding) return std::unexpected(std::move(embedding.error()));
  EncodedPrompt out;
  out.embedding = std::move(*embedding);
  // With max_length 128 and a prompt of 5 tokens, special tokens included, this is five ones
  // followed by 123 zeros.
  out.mask.assign(encoding->attention_mask.begin(), encoding->attention_mask.end());
  return out;
}

std::expected<NumericConds, TensorError> build_numeric_conds(std::size_t batch_size,
                                                             float seconds_start,
                                                             float seconds_total) {
  if (batch_size == 0) {
    return std::unexpected(TensorError::shape("build_numeric_conds called with batch_size=0"));
  }
  // A batch of 2 with start 0 and total 30 gives {0, 0} and {30, 30}.
  return NumericConds{std::vector<float>(batch_size, seconds_start),
                      std::vector<float>(batch_size, seconds_total)};
}

}  // namespace vornek::audio::music
