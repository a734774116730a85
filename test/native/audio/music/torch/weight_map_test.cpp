/*
 * Checks how raw typed bytes become float tensors in a weight map and how scoped lookups report
 * what is wrong. Tests fill the map through insert or insert_tensor, then read it through Weights,
 * which joins its scope to the name with dots and checks the shape the caller expects.
 */
#include "tensor/torch/weight_map.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tensor/dtype.hpp"

namespace {

using vornek::tensor::Dtype;
using vornek::tensor::WeightView;
using vornek::tensor::torch_side::WeightMapImpl;
using vornek::tensor::torch_side::Weights;

std::vector<std::uint8_t> f16_bytes(std::initializer_list<float> values) {
  return vornek::tensor::float_bytes_as(Dtype::F16, std::vector<float>(values));
}

TEST(MusicWeightMap, ConvertsEachViewOnceAndReplacesANameGivenAgain) {
  WeightMapImpl map(at::kFloat);
  const auto first = f16_bytes({1.0f, -2.0f, 0.5f, 4.0f});
  ASSERT_TRUE(map.insert("dit.w", WeightView{Dtype::F16, {2, 2}, first}).has_value());
  // The second view differs in shape as well as values, so the lookup below succeeds only if the
  // first entry was replaced whole.
  const auto second = f16_bytes({3.0f, 3.0f});
  ASSERT_TRUE(map.insert("dit.w", WeightView{Dtype::F16, {2}, second}).has_value());
  EXPECT_EQ(map.size(), 1u);

  const Weights dit(map, "dit");
  auto w = dit.get({2}, "w");
  ASSERT_TRUE(w.has_value()) << w.error().message();
  EXPECT_EQ(w->scalar_type(), at::kFloat);
  EXPECT_EQ(w->data_ptr<float>()[1], 3.0f);
}

TEST(MusicWeightMap, NamesTheMissingTensorTheShapesAndTheTypeItCannotConvert) {
  WeightMapImpl map(at::kFloat);
  map.insert_tensor("oobleck.decoder.final_conv.bias", at::zeros({2}));
  const Weights decoder = Weights(map, "oobleck").push("decoder");
  EXPECT_TRUE(decoder.contains("final_conv.bias"));
  EXPECT_EQ(decoder.get({2}, "final_conv.weight").error().message(),
            "cannot find tensor oobleck.decoder.final_conv.weight");
  EXPECT_EQ(decoder.get({3}, "final_conv.bias").error().message(),
            "shape mismatch for oobleck.decoder.final_conv.bias: expected [3], got [2]");

  // Eight bytes fit two I32 values, so that insert fails on its type alone; three F32 values need
  // twelve, so the next fails on length and must leave no entry behind.
  const std::vector<std::uint8_t> ints(8, 0);
  EXPECT_EQ(map.insert("x", WeightView{Dtype::I32, {2}, ints}).error().message(),
            "tensor x has an element type the libtorch library does not convert (F32, F16, BF16 "
            "and F64 do)");
  EXPECT_FALSE(map.insert("y", WeightView{Dtype::F32, {3}, ints}).has_value());
  EXPECT_FALSE(map.contains("y"));
}

}  // namespace
