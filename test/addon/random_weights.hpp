#pragma once
// Random weights for the benchmarks' full-size models, copied straight into a libtorch weight
// map (no file). Matrices have unit gain (uniform in ±√(3 / fan-in)) and vectors are ones (norm
// gains, biases, activation parameters): the tests' ±0.1 values grow or fade through stacks of
// dozens of layers, and timing arithmetic on infinities or denormals would measure something
// else.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "../native/audio/music/checkpoint_writer.hpp"
#include "audio/music/music_torch_api.hpp"
#include "tensor/error.hpp"
#include "tensor/weight_view.hpp"

namespace vornek::test {

class RandomWeights {
 public:
  explicit RandomWeights(audio::music::TorchWeightMap& map) : map_(map) {}

  std::expected<void, tensor::TensorError> insert(const std::string& name,
                                                  const std::vector<std::int64_t>& shape) {
    std::size_t count = 1;
    for (const std::int64_t d : shape) count *= static_cast<std::size_t>(d < 0 ? 0 : d);
    std::size_t fan_in = 1;
    for (std::size_t i = 1; i < shape.size(); ++i) fan_in *= static_cast<std::size_t>(shape[i]);
    scratch_.assign(count, 1.0f);
    if (shape.size() > 1) {
      const float scale = std::sqrt(3.0f / static_cast<float>(fan_in == 0 ? 1 : fan_in));
      for (float& v : scratch_) v = values_.next(scale);
    }
    const tensor::WeightView view{
        tensor::Dtype::F32,
        shape,
        {reinterpret_cast<const std::uint8_t*>(scratch_.data()), scratch_.size() * sizeof(float)}};
    return map_.insert(name, view);
  }

 private:
  audio::music::TorchWeightMap& map_;
  audio::music::testing::CheckpointValues values_{7};
  // One tensor at a time: the map keeps its own copy.
  std::vector<float> scratch_;
};

}  // namespace vornek::test
