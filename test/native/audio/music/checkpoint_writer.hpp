#pragma once
// Test checkpoints: a safetensors file of F32 tensors with seeded random values, written by the
// module's own safetensors writer, for the tests that load a model or a weight map from a file.
// The same list and seed always give the same bytes.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tensor/tensor_spec.hpp"
#include "tensor/dtype.hpp"
#include "tensor/error.hpp"
#include "tensor/safetensors_writer.hpp"

namespace vornek::audio::music::testing {

//! Uniform in [-scale, scale), from SplitMix64: a generator of our own, so that the values do
//! not depend on the standard library's distributions.
class CheckpointValues {
 public:
  explicit CheckpointValues(std::uint64_t seed) : state_(seed) {}
  float next(float scale) {
    state_ += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    const float unit = static_cast<float>(z >> 40) / static_cast<float>(1ull << 24);  // [0, 1)
    return (2.0f * unit - 1.0f) * scale;
  }

 private:
  std::uint64_t state_;
};

//! Writes `tensors` (any list of records with `name` and `shape`, such as a configuration's
//! tensor list) to `path` in their order, each name after `prefix` (the checkpoint's own
//! "model.diffusion_model." for a list of the transformer's names), each value drawn by
//! `draw(name, values)` from one generator seeded with `seed`; answers the values written,
//! tensor by tensor.
template <class Tensors, class Draw>
std::expected<std::vector<std::vector<float>>, tensor::TensorError> write_drawn_checkpoint(
    const std::string& path, const Tensors& tensors, std::uint64_t seed, std::string_view prefix,
    Draw draw) {
  CheckpointValues values(seed);
  std::vector<std::vector<float>> written;
  std::vector<std::vector<std::uint8_t>> bytes;
  std::vector<tensor::SafetensorsWriteEntry> entries;
  for (const auto& t : tensors) {
    std::size_t count = 1;
    for (const auto d : t.shape) count *= static_cast<std::size_t>(d < 0 ? 0 : d);
    const std::string name = std::string(prefix) + std::string(t.name);
    std::vector<float>& filled = written.emplace_back(count);
    for (float& v : filled) v = draw(name, values);
    bytes.push_back(tensor::float_bytes_as(tensor::Dtype::F32, filled));
    entries.push_back({name, tensor::Dtype::F32,
                       std::vector<std::int64_t>(t.shape.begin(), t.shape.end()), bytes.back()});
  }
  if (auto ok = tensor::write_safetensors(path, entries); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return written;
}

//! write_drawn_checkpoint with every value uniform in [-scale, scale).
template <class Tensors = std::vector<tensor::TensorSpec>>
std::expected<std::vector<std::vector<float>>, tensor::TensorError> write_random_checkpoint(
    const std::string& path, const Tensors& tensors, std::uint64_t seed,
    std::string_view prefix = {}, float scale = 0.1f) {
  return write_drawn_checkpoint(
      path, tensors, seed, prefix,
      [scale](const std::string&, CheckpointValues& values) { return values.next(scale); });
}

}  // namespace vornek::audio::music::testing
