/*
 * Builds the list of weight names and shapes for an audio autoencoder from a handful of sizes. A
 * lister walks the encoder, then the decoder, and its small helpers append to one shared output
 * vector, so the call order is the order of the list. Strides and channel widths shape both
 * halves: the encoder climbs the widths, the decoder descends the same ones. The finished list is
 * moved out once, at the end.
 */
#include "audio/music/oobleck_config.hpp"

#include <fmt/format.h>

namespace vornek::audio::music {

// Widths outnumber strides by one, since stride i leads from channels[i] to channels[i + 1]. The
// strides multiply to 2 × 4 × 8 × 8 = 512 samples per latent frame.
OobleckConfig OobleckConfig::default_config() {
  return OobleckConfig{.channels = {128, 256, 512, 1024, 1024},
                       .strides = {2, 4, 8, 8},
                       .dilations = {1, 3, 9},
                       .latent_dim = 64,
                       .audio_channels = 2};
}

namespace {

// Writes the names and shapes in the order the libtorch builder reads the weights; the torch
// tests check the two against each other on a small configuration.
class OobleckTensorLister {
 public:
  explicit OobleckTensorLister(const OobleckConfig& config) : config_(config) {}

  // Moves the list out, so it comes last.
  std::vector<tensor::TensorSpec> take() { return std::move(out_); }

  void encoder(const std::string& scope) {
    const auto& ch = config_.channels;
    conv(scope + ".pre_conv", size(config_.audio_channels), size(ch.front()), 7);
    for (std::size_t i = 0; i < config_.strides.size(); ++i) {
      const std::string block = fmt::format("{}.blocks.{}", scope, i);
      units(block, size(ch[i]));
      snake(block + ".snake", size(ch[i]));
      // The kernel is twice the stride: with the defaults, block 0 goes from 128 to 256 channels
      // with kernel 4, block 3 from 1024 to 1024 with kernel 16.
      conv(block + ".conv", size(ch[i]), size(ch[i + 1]), 2 * size(config_.strides[i]));
    }
    unit(scope + ".post_block", size(ch.back()));
    snake(scope + ".post_snake", size(ch.back()));
    // Twice the latent width comes out, 128 channels for 64, while the decoder's first convolution
    // takes the plain 64.
    conv(scope + ".final_conv", size(ch.back()), 2 * size(config_.latent_dim), 3);
  }

  void decoder(const std::string& scope) {
    const auto& ch = config_.channels;
    conv(scope + ".pre_conv", size(config_.latent_dim), size(ch.back()), 7);
    unit(scope + ".pre_block", size(ch.back()));
    const std::size_t n = config_.strides.size();
    for (std::size_t i = 0; i < n; ++i) {
      // Block 0 works at the coarsest level and steps one level towards the waveform.
      const std::size_t level = n - i;
      const std::string block = fmt::format("{}.blocks.{}", scope, i);
      snake(block + ".snake", size(ch[level]));
      // With the default four strides, block 0 has level 4 and uses strides[3] = 8, kernel 16;
      // block 3 has level 1, going from 256 to 128 with kernel 4.
      transposed(block + ".conv", size(ch[level]), size(ch[level - 1]),
                 2 * size(config_.strides[level - 1]));
      // Unlike in the encoder, the units follow the resampling, so they have the width it leaves.
      units(block, size(ch[level - 1]));
    }
    snake(scope + ".post_snake", size(ch.front()));
    conv(scope + ".final_conv", size(ch.front()), size(config_.audio_channels), 7);
  }

 private:
  static std::int64_t size(std::size_t n) { return static_cast<std::int64_t>(n); }

  void snake(const std::string& scope, std::int64_t c) {
    out_.push_back({scope + ".alpha", {1, c, 1}});
  }
  void conv(const std::string& scope, std::int64_t in, std::int64_t out, std::int64_t kernel) {
    out_.push_back({scope + ".weight", {out, in, kernel}});
    out_.push_back({scope + ".bias", {out}});
  }
  void transposed(const std::string& scope, std::int64_t in, std::int64_t out,
                  std::int64_t kernel) {
    // A transposed weight has its input channels first; the bias still counts outputs.
    out_.push_back({scope + ".weight", {in, out, kernel}});
    out_.push_back({scope + ".bias", {out}});
  }
  void unit(const std::string& scope, std::int64_t c) {
    snake(scope + ".snake1", c);
    conv(scope + ".conv1", c, c, 7);
    snake(scope + ".snake2", c);
    conv(scope + ".conv2", c, c, 1);
  }
  // The residual units of a block, res1 onward, one per dilation.
  void units(const std::string& block, std::int64_t c) {
    // A dilation changes no weight shape, so only the number of dilations matters here.
    for (std::size_t k = 1; k <= config_.dilations.size(); ++k) {
      unit(fmt::format("{}.res{}", block, k), c);
    }
  }

  // Held by reference: the configuration must outlive the lister.
  const OobleckConfig& config_;
  std::vector<tensor::TensorSpec> out_;
};

}  // namespace

std::vector<tensor::TensorSpec> oobleck_tensors(const OobleckConfig& config, std::string_view scope) {
  // Must precede the listing, which reads the first and last width and indexes one past each
  // stride unchecked.
  if (!config.validate()) return {};
  // An empty scope adds no leading dot, giving "encoder.pre_conv.weight".
  const std::string root = scope.empty() ? std::string() : fmt::format("{}.", scope);
  OobleckTensorLister lister(config);
  lister.encoder(root + "encoder");
  lister.decoder(root + "decoder");
  return lister.take();
}

}  // namespace vornek::audio::music
