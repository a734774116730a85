// The products of a decoder step split over torch's threads against the same products whole,
// at sizes past the split's thresholds and with the shapes a cached step hands them: keys and
// values that are a narrowed view of longer storage, a mask hiding the end of one row's text.

#include "audio/music/torch/thread_split.hpp"

#include <ATen/ATen.h>
#include <ATen/CPUGeneratorImpl.h>
#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

using vornek::audio::music::torch_side::attend_split;
using vornek::audio::music::torch_side::project_split;

// Each output is one dot product in either form, summed in another order only: within a few
// ulp of values of order 1 to 10 (1e-4 absolute); a slice written to the wrong rows or heads,
// or a mask applied to the wrong batch row, moves outputs by order 1.
constexpr double k_split_tolerance = 1e-4;

TEST(ThreadSplit, ProjectionMatchesTheWholeProduct) {
  if (at::get_num_threads() < 2) GTEST_SKIP() << "one thread: nothing to split over";
  c10::InferenceMode inference;
  at::Generator gen = at::detail::createCPUGenerator(21);
  const at::Tensor weight = at::randn({1000, 256}, gen);
  struct Case {
    const char* name;
    at::Tensor x;
  };
  const Case cases[] = {
      {"two rows of one position", at::randn({2, 1, 256}, gen)},
      {"one row", at::randn({1, 256}, gen)},
      {"more rows than are split", at::randn({1, 40, 256}, gen)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const at::Tensor got = project_split(c.x, weight);
    const at::Tensor want = at::linear(c.x, weight);
    ASSERT_EQ(got.sizes(), want.sizes());
    EXPECT_LT((got - want).abs().max().item<double>(), k_split_tolerance);
  }
}

TEST(ThreadSplit, AttentionMatchesTheWholeProductOverHeldKeys) {
  if (at::get_num_threads() < 2) GTEST_SKIP() << "one thread: nothing to split over";
  c10::InferenceMode inference;
  at::Generator gen = at::detail::createCPUGenerator(22);
  // Storage for 400 positions of which 300 are held, as a cache keeps them.
  const at::Tensor keys = at::randn({2, 8, 400, 64}, gen).narrow(2, 0, 300);
  const at::Tensor values = at::randn({2, 8, 400, 64}, gen).narrow(2, 0, 300);
  const at::Tensor q = at::randn({2, 8, 1, 64}, gen) * 0.3;
  at::Tensor text_mask = at::zeros({2, 1, 1, 300});
  text_mask[1].narrow(-1, 100, 200).fill_(-std::numeric_limits<float>::infinity());
  struct Case {
    const char* name;
    at::Tensor mask;
  };
  const Case cases[] = {{"no mask", {}}, {"the second row's end hidden", text_mask}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const at::Tensor got = attend_split(q, keys, values, c.mask);
    at::Tensor scores = at::matmul(q, keys.transpose(-1, -2));
    if (c.mask.defined()) scores = scores + c.mask;
    const at::Tensor want = at::matmul(at::softmax(scores, -1), values);
    ASSERT_EQ(got.sizes(), want.sizes());
    EXPECT_LT((got - want).abs().max().item<double>(), k_split_tolerance);
  }
}

}  // namespace
