// The libtorch decoder's passes against each other: one pass over a sequence, the same sequence
// in chunks and then one token a step through the cache, with torch on one thread and on four.
// The model is wide enough that its projections and its one-token attention split over threads,
// and the sequence long enough that the cache outgrows its first storage.
#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tensor/torch_library.hpp"

namespace torch_decoder_test {

namespace t = vornek::tensor;

t::TorchApi& api() {
  auto opened = t::open_torch_library(VORNEK_TORCH_LIBRARY);
  if (!opened) throw std::runtime_error(opened.error().message());
  return **opened;
}

t::DecoderShape wide_shape() {
  t::DecoderShape s;
  s.vocab_size = 64;
  s.hidden_size = 256;
  s.intermediate_size = 512;
  s.layers = 2;
  s.heads = 8;
  s.kv_heads = 2;
  s.head_dim = 32;
  s.qkv_bias = true;
  return s;
}

// The shape of the weight of that name, by the part of the name that tells it.
std::vector<std::int64_t> weight_shape(const t::DecoderShape& s, const std::string& name) {
  const std::int64_t q = s.heads * s.head_dim;
  const std::int64_t kv = s.kv_heads * s.head_dim;
  const auto has = [&](const char* part) { return name.find(part) != std::string::npos; };
  if (has("norm")) return {s.hidden_size};
  if (has("embed") || has("lm_head")) return {s.vocab_size, s.hidden_size};
  if (has("q_proj.weight")) return {q, s.hidden_size};
  if (has("q_proj.bias")) return {q};
  if (has("_proj.bias")) return {kv};
  if (has("k_proj") || has("v_proj")) return {kv, s.hidden_size};
  if (has("o_proj")) return {s.hidden_size, q};
  if (has("down_proj")) return {s.hidden_size, s.intermediate_size};
  return {s.intermediate_size, s.hidden_size};  // gate and up
}

// Every weight uniform in ±0.1 from one seed, norms at 1; biases too, so that a bias applied to
// the wrong block of outputs shows.
std::unique_ptr<t::TorchDecoder> build(const t::DecoderShape& s) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> uniform(-0.1f, 0.1f);
  auto decoder = api().build_decoder(s, [&](const std::string& name) {
    std::vector<std::int64_t> shape = weight_shape(s, name);
    std::int64_t count = 1;
    for (std::int64_t d : shape) count *= d;
    std::vector<float> values(static_cast<std::size_t>(count), 1.0f);
    if (name.find("norm") == std::string::npos) {
      std::generate(values.begin(), values.end(), [&] { return uniform(random); });
    }
    return std::expected<t::FetchedWeight, t::TensorError>(
        t::FetchedWeight{t::HostTensor{std::move(shape), std::move(values)}, {}});
  });
  if (!decoder) throw std::runtime_error(decoder.error().message());
  return std::move(*decoder);
}

std::vector<float> run(t::TorchDecoder& decoder, std::span<const std::int64_t> tokens,
                       std::int64_t position) {
  auto logits = decoder.forward_last_logits(tokens, position);
  if (!logits) throw std::runtime_error(logits.error().message());
  return std::move(*logits);
}

float largest_difference(const std::vector<float>& a, const std::vector<float>& b) {
  float worst = 0;
  for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst;
}

// Sets torch's thread count for the scope; the test process shares the library's torch.
struct Threads {
  explicit Threads(int n) : before(at::get_num_threads()) { at::set_num_threads(n); }
  ~Threads() { at::set_num_threads(before); }
  int before;
};

TEST(TorchDecoder, OnePassChunksAndStepsAgreeOnOneThreadAndOnFour) {
  const t::DecoderShape shape = wide_shape();
  auto decoder = build(shape);
  std::vector<std::int64_t> tokens(300);
  for (std::size_t i = 0; i < tokens.size(); ++i) tokens[i] = static_cast<std::int64_t>(i * 37 % 64);
  const std::span<const std::int64_t> all(tokens);

  std::vector<float> reference;
  {
    const Threads one(1);
    reference = run(*decoder, all, 0);
  }
  ASSERT_EQ(reference.size(), 64u);
  const auto [low, high] = std::minmax_element(reference.begin(), reference.end());
  ASSERT_GT(*high - *low, 0.05f) << "random weights give distinct logits";

  const Threads four(4);
  decoder->reset_cache();
  const std::vector<float> split = run(*decoder, all, 0);
  // A chunk after cached positions (its mask starts past them), then one token a step: the last
  // steps attend to more positions than the cache first holds, and split over heads. A decoder
  // of its own, since a reset keeps the storage the one pass grew.
  auto stepper = build(shape);
  run(*stepper, all.first(100), 0);
  run(*stepper, all.subspan(100, 150), 100);
  std::vector<float> stepped;
  for (std::size_t i = 250; i < tokens.size(); ++i) stepped = run(*stepper, all.subspan(i, 1), i);

  // The same arithmetic in other orders: a block of the GEMM or the matrix-vector product of
  // one row, and the one-token attention's own sums, each round sums of up to 512 f32 products
  // differently (a few units in the last place of values near 1); two layers and their norms
  // keep that far below 1e-4, where a misplaced block of outputs or a stale cache position moves
  // logits by 1e-2 and more.
  EXPECT_LT(largest_difference(split, reference), 1e-4f);
  EXPECT_LT(largest_difference(stepped, reference), 1e-4f);
}

}  // namespace torch_decoder_test
