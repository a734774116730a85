#pragma once
// Writes small GGUF files for the tests through ggml's own gguf writer, each tensor quantised
// from f32 values with ggml_quantize_chunk: fixtures in every type the reader converts, made
// by the tests themselves.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vornek_test::gguf_fixture {

struct Tensor {
  std::string name;
  //! ggml's type number (GGML_TYPE_Q4_K, ...).
  int type = 0;
  //! ggml's order: ne[0] is the contiguous dimension, a multiple of the type's block size.
  std::vector<std::int64_t> ne;
  std::vector<float> values;
};

//! `strings` and `uints` become metadata keys; false when ggml could not write the file.
bool write(const std::string& path, const std::vector<Tensor>& tensors,
           const std::vector<std::pair<std::string, std::string>>& strings = {},
           const std::vector<std::pair<std::string, std::uint32_t>>& uints = {});

//! `count` values in [-scale, scale) from a generator seeded with `seed`.
std::vector<float> random_values(std::size_t count, std::uint32_t seed, float scale = 1.0f);

}  // namespace vornek_test::gguf_fixture
