// The diffusion transformer built from a tiny random checkpoint: 2 layers of width 32 (4 heads
// of 8), 8 latent channels, a 16-wide prompt embedding (so two query heads share each
// key/value head of the cross-attention) and 16 timestep features.

#include <ATen/ATen.h>
#include <ATen/CPUGeneratorImpl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audio/music/dit_config.hpp"
#include "audio/music/torch/models.hpp"

namespace {

using vornek::audio::music::dit_tensors;
using vornek::audio::music::DitConfig;
using vornek::audio::music::HostArray;
using vornek::audio::music::TorchDit;
using vornek::audio::music::torch_side::build_dit_model;
using vornek::tensor::torch_side::WeightMapImpl;

// Keeps num_heads · head_dim equal to embed_dim (4 · 8 = 32), and the 16-wide condition divisible
// into whole 8-channel heads; attention refuses other combinations. max_positions is 6 so that a
// test can step past the rotary table with a short latent.
DitConfig tiny_dit_config() {
  DitConfig c;
  c.depth = 2;
  c.embed_dim = 32;
  c.num_heads = 4;
  c.head_dim = 8;
  c.ff_mult = 4.0;
  c.io_channels = 8;
  c.cond_token_dim = 16;
  c.timestep_features_dim = 16;
  c.max_positions = 6;
  return c;
}

// Every tensor of `config` under "dit.", seeded, scaled so that activations stay near one; the
// names in `skip` are left out.
void fill_tiny_dit(WeightMapImpl& map, const DitConfig& config,
                   const std::set<std::string>& skip = {}) {
  std::uint64_t seed = 1;
  for (const auto& t : dit_tensors(config)) {
    // Advances before the skip test, so leaving a tensor out does not change the values of those
    // after it.
    ++seed;
    if (skip.contains(t.name)) continue;
    at::Generator gen = at::make_generator<at::CPUGeneratorImpl>(seed);
    const at::Tensor noise = at::randn(t.shape, gen, at::kFloat);
    // Gains are drawn around one, since values around zero would nearly silence the normalised
    // activations.
    const bool gain = t.name.ends_with("gamma");
    // The other tensors are divided by the square root of their last dimension, the input width: a
    // [32, 16] weight is scaled by 1/4, so a product with unit-variance input keeps a variance
    // near one.
    map.insert_tensor(
        "dit." + t.name,
        gain ? 1.0 + 0.1 * noise : noise / std::sqrt(static_cast<double>(t.shape.back())));
  }
}

HostArray dit_host(std::vector<std::int64_t> shape, std::uint64_t seed) {
  // The element count is taken before the shape is moved into the result. The values are copied
  // out, because the tensor dies at the return.
  std::int64_t n = 1;
  for (std::int64_t d : shape) n *= d;
  at::Generator gen = at::make_generator<at::CPUGeneratorImpl>(seed);
  const at::Tensor t = at::randn({n}, gen, at::kFloat);
  return {std::move(shape), std::vector<float>(t.data_ptr<float>(), t.data_ptr<float>() + n)};
}

std::unique_ptr<TorchDit> tiny_dit(const WeightMapImpl& map) {
  // The "dit" scope has to match the "dit." prefix that fill_tiny_dit puts on the names.
  auto built = build_dit_model(tiny_dit_config(), map, "dit");
  EXPECT_TRUE(built.has_value()) << built.error().message();
  return built ? std::move(*built) : nullptr;
}

// x is [batch, latent channels, frames] and cond is [batch, prompt tokens, 16]. The three vectors
// carry one number per batch item.
struct DitCall {
  HostArray x, cond;
  std::vector<float> t, start, total;
};

DitCall tiny_call(std::int64_t frames, std::uint64_t seed = 7) {
  // The prompt takes seed + 1 so that it is not drawn from the same random stream as the latent.
  return {dit_host({1, 8, frames}, seed), dit_host({1, 3, 16}, seed + 1), {0.4f}, {0.0f}, {10.0f}};
}

std::expected<HostArray, vornek::tensor::TensorError> run_dit(const TorchDit& dit,
                                                              const DitCall& c) {
  return dit.forward(c.x, c.cond, c.t, c.start, c.total);
}

// Indexes b by a's length, so both arrays must have the same number of values; compare shapes
// first where they could differ.
double dit_largest_difference(const HostArray& a, const HostArray& b) {
  double largest = 0.0;
  for (std::size_t i = 0; i < a.values.size(); ++i) {
    largest = std::max(largest, static_cast<double>(std::fabs(a.values[i] - b.values[i])));
  }
  return largest;
}

TEST(Dit, GivesTheLatentsShapeUpToTheRotaryTablesLengthAndHearsEveryCondition) {
  WeightMapImpl map(at::kFloat);
  fill_tiny_dit(map, tiny_dit_config());
  const auto dit = tiny_dit(map);
  ASSERT_NE(dit, nullptr);

  const DitCall base = tiny_call(6);  // exactly max_positions frames
  auto y = run_dit(*dit, base);
  ASSERT_TRUE(y.has_value()) << y.error().message();
  EXPECT_EQ(y->shape, (std::vector<std::int64_t>{1, 8, 6}));
  // 1 · 8 · 6 = 48 values, so the shape and the data agree.
  ASSERT_EQ(y->values.size(), 48u);
  for (float v : y->values) ASSERT_TRUE(std::isfinite(v));
  auto again = run_dit(*dit, base);
  ASSERT_TRUE(again.has_value());
  // Repeating a call must be bit-identical here; the comparisons below can then put a difference
  // down to the changed input.
  EXPECT_EQ(again->values, y->values);

  // Seven frames is one past max_positions. The model reports this as an error value of kind
  // Library.
  auto longer = run_dit(*dit, tiny_call(7));
  ASSERT_FALSE(longer.has_value());
  EXPECT_EQ(longer.error().kind(), vornek::tensor::TensorError::Kind::Library);

  // Batch 2, each item with its own time.
  DitCall pair{
      dit_host({2, 8, 5}, 3), dit_host({2, 3, 16}, 4), {0.1f, 0.9f}, {0.0f, 0.0f}, {5.0f, 5.0f}};
  auto two = run_dit(*dit, pair);
  ASSERT_TRUE(two.has_value()) << two.error().message();
  EXPECT_EQ(two->shape, (std::vector<std::int64_t>{2, 8, 5}));

  // Each input moves the output: none is dropped on the way.
  struct Change {
    const char* name;
    // A plain function pointer is enough, as the lambdas in the table capture nothing.
    void (*apply)(DitCall&);
  };
  const Change changes[] = {
      {"time", [](DitCall& c) { c.t[0] = 0.8f; }},
      {"start", [](DitCall& c) { c.start[0] = 3.0f; }},
      {"total", [](DitCall& c) { c.total[0] = 20.0f; }},
      {"prompt", [](DitCall& c) { c.cond.values[5] += 1.0f; }},
      {"latent", [](DitCall& c) { c.x.values[0] += 1.0f; }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    // Starts from a fresh copy each time, so that one input differs from the base and not the sum
    // of earlier changes.
    DitCall c = base;
    change.apply(c);
    auto moved = run_dit(*dit, c);
    ASSERT_TRUE(moved.has_value()) << moved.error().message();
    EXPECT_GT(dit_largest_difference(*moved, *y), 1e-4);
  }
}

TEST(Dit, RefusesInputsOfAnotherRankOrBatchBeforeTouchingAWeight) {
  WeightMapImpl map(at::kFloat);
  // The checkpoint is complete and well shaped, so the refusals below come from the inputs.
  fill_tiny_dit(map, tiny_dit_config());
  const auto dit = tiny_dit(map);
  ASSERT_NE(dit, nullptr);
  struct Row {
    const char* text;
    DitCall call;
  };
  // A rank-4 latent would otherwise reach the first projection with a last dimension of 1 and
  // fail there with torch's product text.
  const Row rows[] = {
      {"expected a rank-3 tensor, got shape [8, 5]",
       {dit_host({8, 5}, 1), dit_host({1, 3, 16}, 2), {0.5f}, {0.0f}, {1.0f}}},
      {"expected a rank-3 tensor, got shape [1, 8, 5, 1]",
       {dit_host({1, 8, 5, 1}, 1), dit_host({1, 3, 16}, 2), {0.5f}, {0.0f}, {1.0f}}},
      {"cannot sum the embeddings of 2 diffusion times, 1 start seconds and 1 total seconds",
       {dit_host({1, 8, 5}, 1), dit_host({1, 3, 16}, 2), {0.5f, 0.25f}, {0.0f}, {1.0f}}},
      {"latent batch 2 does not match prompt batch 1 and time batch 1",
       {dit_host({2, 8, 5}, 1), dit_host({1, 3, 16}, 2), {0.5f}, {0.0f}, {1.0f}}},
      {"expected a rank-3 tensor, got shape [3, 16]",
       {dit_host({1, 8, 5}, 1), dit_host({3, 16}, 2), {0.5f}, {0.0f}, {1.0f}}},
  };
  for (const Row& row : rows) {
    auto y = run_dit(*dit, row.call);
    // Prints the expected text when a call is accepted, to tell which row it was.
    ASSERT_FALSE(y.has_value()) << row.text;
    EXPECT_EQ(y.error().message(), row.text);
  }
  HostArray short_x = dit_host({1, 8, 5}, 1);
  // A HostArray does not tie its shape to its value count: the shape still promises 1 · 8 · 5 = 40
  // values while 39 remain. The forward has to compare the two before it reads the data.
  short_x.values.pop_back();
  auto y = dit->forward(short_x, dit_host({1, 3, 16}, 2), std::vector<float>{0.5f},
                        std::vector<float>{0.0f}, std::vector<float>{1.0f});
  ASSERT_FALSE(y.has_value());
  EXPECT_EQ(y.error().message(), "the latent has shape [1, 8, 5] but 39 values");
}

TEST(Dit, LoadNamesTheFirstMissingOrMisshapenTensorInLoadOrder) {
  // Leaving out a tensor and the one after it must name the first: the load reads them in the
  // order of the list.
  const DitConfig config = tiny_dit_config();
  const auto tensors = dit_tensors(config);
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    SCOPED_TRACE(tensors[i].name);
    std::set<std::string> skip = {tensors[i].name};
    // Also drops the next tensor: a load that read the pair in reverse would name the second. The
    // last tensor has no successor and is left out alone.
    if (i + 1 < tensors.size()) skip.insert(tensors[i + 1].name);
    // A new map for each round, so that tensors from an earlier round cannot fill the gap.
    WeightMapImpl map(at::kFloat);
    fill_tiny_dit(map, config, skip);
    auto built = build_dit_model(config, map, "dit");
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().message(), "cannot find tensor dit." + tensors[i].name);
  }

  WeightMapImpl map(at::kFloat);
  fill_tiny_dit(map, config);
  // Inserting under an existing name replaces the good tensor. The right shape is [32, 16]: 2
  // key/value heads of 8 channels, for keys and values, from a 16-wide prompt.
  map.insert_tensor("dit.transformer.layers.1.cross_attn.to_kv.weight", at::zeros({32, 32}));
  auto built = build_dit_model(config, map, "dit");
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().message(),
            "shape mismatch for dit.transformer.layers.1.cross_attn.to_kv.weight: expected [32, "
            "16], got [32, 32]");

  DitConfig odd = config;
  // The map still holds the misshapen tensor, so the expected text also shows that the odd feature
  // count is refused before that layer is reached.
  odd.timestep_features_dim = 15;
  EXPECT_EQ(build_dit_model(odd, map, "dit").error().message(),
            "fourier feature out_features must be even (got 15)");
}

TEST(Dit, ConcurrentForwardsGiveWhatEachGivesAlone) {
  WeightMapImpl map(at::kFloat);
  fill_tiny_dit(map, tiny_dit_config());
  const auto dit = tiny_dit(map);
  ASSERT_NE(dit, nullptr);
  constexpr int k_threads = 4;
  constexpr int k_rounds = 5;
  std::vector<DitCall> calls;
  std::vector<HostArray> alone;
  for (int i = 0; i < k_threads; ++i) {
    // Frame counts are 3, 4, 5 and 3, with separate seeds and times, so any state shared between
    // forwards would mix unlike calls.
    calls.push_back(tiny_call(3 + i % 3, 100 + static_cast<std::uint64_t>(i)));
    calls.back().t[0] = 0.1f * static_cast<float>(i + 1);
    // The reference results are computed one at a time, before a thread starts.
    auto y = run_dit(*dit, calls.back());
    ASSERT_TRUE(y.has_value()) << y.error().message();
    alone.push_back(std::move(*y));
  }
  // Each thread writes to its own slot, and the vectors are not resized while threads run, so no
  // lock is needed.
  std::vector<double> worst(k_threads, 0.0);
  std::vector<int> failures(k_threads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < k_threads; ++i) {
    // The index is captured by value because the loop changes it while threads run; the rest is by
    // reference and lives until the joins.
    threads.emplace_back([&, i] {
      for (int round = 0; round < k_rounds; ++round) {
        auto y = run_dit(*dit, calls[static_cast<std::size_t>(i)]);
        // The shape test comes before the difference, which would index past the end of a shorter
        // array. Failures are counted, and the checks wait until the threads have finished.
        if (!y || y->shape != alone[static_cast<std::size_t>(i)].shape) {
          ++failures[static_cast<std::size_t>(i)];
          continue;
        }
        worst[static_cast<std::size_t>(i)] =
            std::max(worst[static_cast<std::size_t>(i)],
                     dit_largest_difference(*y, alone[static_cast<std::size_t>(i)]));
      }
    });
  }
  // Joining makes the threads' writes visible to the checks below; destroying a thread that is
  // still joinable would end the program.
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < k_threads; ++i) {
    EXPECT_EQ(failures[static_cast<std::size_t>(i)], 0) << i;
    // Allows small rounding differences instead of asking for bit equality.
    EXPECT_LT(worst[static_cast<std::size_t>(i)], 1e-5) << i;
  }
}

}  // namespace
