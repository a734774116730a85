#pragma once
// A voice's "model.pth" for the default generator, written by the tests and the benchmark:
// every tensor the generator reads, under the names a trained voice model stores them, filled
// with seeded random values. Tensors of one shape share one storage, so that the full-size file
// holds each shape once (about 30 MB).

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "../../tensor/pth_writer.hpp"
#include "audio/vc/generator_config.hpp"
#include "tensor/dtype.hpp"
#include "tensor/tensor_spec.hpp"

namespace vornek::audio::vc::testing {

//! The generator's tensors under a voice model's names: "dec.{name}", except the two embeddings,
//! which the model keeps under "enc_p.".
inline std::vector<tensor::TensorSpec> generator_checkpoint_tensors(
    const GeneratorConfig& config = {}) {
  std::vector<tensor::TensorSpec> out = generator_tensors(config);
  for (tensor::TensorSpec& t : out) {
    t.name = (t.name.starts_with("emb_") ? "enc_p." : "dec.") + t.name;
  }
  return out;
}

//! Adds `tensors` to `writer`, each shape's values drawn once from `seed`: uniform within
//! ±1/√fan-in for convolution kernels (fan-in = in × kernel), so that the signal keeps its size
//! through the stages and the output is far from saturating, and within ±0.05 for biases and
//! embeddings.
inline void add_random_tensors(tensor::testing::PthWriter& writer,
                               const std::vector<tensor::TensorSpec>& tensors, std::uint32_t seed,
                               tensor::Dtype dtype = tensor::Dtype::F32) {
  std::mt19937 random(seed);
  std::map<std::vector<std::int64_t>, std::string> storages;
  for (const tensor::TensorSpec& t : tensors) {
    auto [it, fresh] = storages.try_emplace(t.shape);
    if (fresh) {
      std::int64_t count = 1;
      for (std::int64_t d : t.shape) count *= d;
      const double bound =
          t.shape.size() == 3 ? 1.0 / std::sqrt(double(t.shape[1] * t.shape[2])) : 0.05;
      std::uniform_real_distribution<float> draw(float(-bound), float(bound));
      std::vector<float> values(static_cast<std::size_t>(count));
      for (float& v : values) v = draw(random);
      it->second = writer.storage(dtype, values);
    }
    writer.tensor(t.name, it->second, t.shape);
  }
}

//! Writes the default generator's checkpoint to `path` (a voice's "model.pth").
inline void write_generator_checkpoint(const std::filesystem::path& path, std::uint32_t seed = 1,
                                       tensor::Dtype dtype = tensor::Dtype::F32) {
  tensor::testing::PthWriter writer;
  add_random_tensors(writer, generator_checkpoint_tensors(), seed, dtype);
  writer.write(path);
}

}  // namespace vornek::audio::vc::testing
