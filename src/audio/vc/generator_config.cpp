/*
 * Derives the upsampling factors from a generator layout, checks the layout, and lists the tensor
 * names and shapes that follow from it. The check has to pass before the listing: the lister
 * indexes the kernel and dilation lists by positions taken from their partner lists, and halves
 * the channel count once per stage, without testing either again.
 */
#include "audio/vc/generator_config.hpp"

#include <fmt/format.h>

#include <string>

namespace vornek::audio::vc {

std::uint64_t GeneratorConfig::samples_per_frame() const {
  std::uint64_t product = 1;
  for (std::uint32_t rate : upsample_rates) product *= rate;
  return product;
}

// With the default rates 10, 10, 2, 2, stage 0 gives 10 * 2 * 2 = 40, stage 1 gives 4 and stage 2
// gives 2; for the last stage the loop does not run and the result is 1.
std::uint64_t GeneratorConfig::samples_after_stage(std::size_t stage) const {
  std::uint64_t product = 1;
  for (std::size_t k = stage + 1; k < upsample_rates.size(); ++k) product *= upsample_rates[k];
  return product;
}

std::expected<void, GeneratorError> check_generator_config(const GeneratorConfig& config) {
  const auto fail = [](std::string text) {
    return std::unexpected(GeneratorError::load(std::move(text)));
  };
  const std::size_t stages = config.upsample_rates.size();
  if (stages == 0) return fail("upsample_rates must be non-empty");
  // The lister reads one kernel size per stage, so a shorter kernel list would be read past its
  // end.
  if (stages != config.upsample_kernel_sizes.size()) {
    return fail(fmt::format("upsample_rates len {} != upsample_kernel_sizes len {}", stages,
                            config.upsample_kernel_sizes.size()));
  }
  if (config.resblock_kernel_sizes.empty()) return fail("resblock_kernel_sizes must be non-empty");
  if (config.resblock_kernel_sizes.size() != config.resblock_dilation_sizes.size()) {
    return fail(fmt::format("resblock_kernel_sizes len {} != resblock_dilation_sizes len {}",
                            config.resblock_kernel_sizes.size(),
                            config.resblock_dilation_sizes.size()));
  }
  const std::uint64_t c0 = config.upsample_initial_channel;
  if (c0 == 0) return fail("upsample_initial_channel must be > 0");
  // Each stage halves the channels. The shift is taken in 64 bits: a 32-bit one would be
  // undefined from 32 stages on (and, as x86 masks the count, let 32 to 63 stages pass).
  if (stages > 63 || (c0 >> stages) == 0) {
    // 512 channels allow 9 stages (512 >> 9 is 1); a tenth would leave 0 and ends here.
    return fail(fmt::format(
        "upsample_initial_channel {} is too small for {} stages (would reach 0 channels)", c0,
        stages));
  }
  return {};
}

namespace {

// Writes the names and shapes in the order the libtorch builder reads them; the torch tests
// build generators from maps filled by this list.
class GeneratorTensorLister {
 public:
  explicit GeneratorTensorLister(const GeneratorConfig& config) : config_(config) {}

  // Moves the collected list out at the end, so a lister is good for one call; generator_tensors
  // makes a new one each time.
  std::vector<tensor::TensorSpec> list() {
    const std::int64_t c0 = config_.upsample_initial_channel;
    out_.push_back({"emb_pitch.weight", {config_.pitch_bins, config_.content_dim}});
    out_.push_back({"emb_g.weight", {config_.speaker_count, kSpeakerEmbeddingWidth}});
    conv("conv_pre", c0, config_.content_dim, 7);
    conv("m_source.l_linear", 1, kHarmonicSourceChannels, 1);
    const std::size_t stages = config_.upsample_rates.size();
    const std::size_t blocks = config_.resblock_kernel_sizes.size();
    for (std::size_t i = 0; i < stages; ++i) {
      // By default the stages go 512 to 256, 128, 64 and 32 channels, each stage's output being
      // the next one's input.
      const std::int64_t in = c0 >> i;
      const std::int64_t out = c0 >> (i + 1);
      // Transposed: (in, out, kernel).
      const std::string up = fmt::format("ups.{}", i);
      out_.push_back({up + ".weight", {in, out, config_.upsample_kernel_sizes[i]}});
      out_.push_back({up + ".bias", {out}});
      const std::uint64_t after = config_.samples_after_stage(i);
      // The kernel is twice the samples one step spans: 80, 8 and 4 for the first three default
      // stages. The last spans 1 and takes a kernel of 1 instead of 2.
      conv(fmt::format("noise_convs.{}", i), out, 1, after < 2 ? 1 : 2 * std::int64_t(after));
      conv(fmt::format("cond.{}", i), out, kSpeakerEmbeddingWidth, 1);
      // Blocks are numbered through all stages, not per stage: with 3 kinds, kind 1 of stage 2 is
      // resblocks.7.
      for (std::size_t j = 0; j < blocks; ++j) residual_block(i * blocks + j, j, out);
    }
    conv("conv_post", 1, c0 >> stages, 7);
    return std::move(out_);
  }

 private:
  // A plain convolution's weight is (out, in, kernel), the channel order opposite to the
  // transposed `ups` weights.
  void conv(const std::string& scope, std::int64_t out, std::int64_t in, std::int64_t kernel) {
    out_.push_back({scope + ".weight", {out, in, kernel}});
    out_.push_back({scope + ".bias", {out}});
  }

  // Only the number of dilations matters here, since a dilation spreads a kernel without changing
  // its weight's shape. Three dilations give three convolutions in each of the two lists, so 12
  // tensors per block.
  void residual_block(std::size_t index, std::size_t kind, std::int64_t channels) {
    const std::string scope = fmt::format("resblocks.{}", index);
    const std::int64_t kernel = config_.resblock_kernel_sizes[kind];
    const std::size_t count = config_.resblock_dilation_sizes[kind].size();
    for (const char* list : {"convs1", "convs2"}) {
      for (std::size_t m = 0; m < count; ++m) {
        conv(fmt::format("{}.{}.{}", scope, list, m), channels, channels, kernel);
      }
    }
  }

  // Held by reference: the configuration must outlive the lister.
  const GeneratorConfig& config_;
  std::vector<tensor::TensorSpec> out_;
};

}  // namespace

std::vector<tensor::TensorSpec> generator_tensors(const GeneratorConfig& config) {
  return GeneratorTensorLister(config).list();
}

}  // namespace vornek::audio::vc
