/*
 * Builds a GGUF file in memory and writes it in one go, with seeded random values to fill its
 * tensors. Tensor descriptions live in a ggml context, their quantised bytes in local buffers, and
 * the gguf context ties both to the metadata until the final write.
 */
#include "gguf_fixture.hpp"

#include <ggml.h>
#include <gguf.h>

#include <memory>
#include <random>

namespace vornek_test::gguf_fixture {

bool write(const std::string& path, const std::vector<Tensor>& tensors,
           const std::vector<std::pair<std::string, std::string>>& strings,
           const std::vector<std::pair<std::string, std::uint32_t>>& uints) {
  // With no_alloc the context holds only tensor headers, so its size depends on the tensor count,
  // with one header to spare.
  const ggml_init_params params{/*mem_size=*/ggml_tensor_overhead() * (tensors.size() + 1),
                                /*mem_buffer=*/nullptr, /*no_alloc=*/true};
  std::unique_ptr<ggml_context, decltype(&ggml_free)> ctx(ggml_init(params), &ggml_free);
  std::unique_ptr<gguf_context, decltype(&gguf_free)> out(gguf_init_empty(), &gguf_free);
  for (const auto& [key, value] : strings) gguf_set_val_str(out.get(), key.c_str(), value.c_str());
  for (const auto& [key, value] : uints) gguf_set_val_u32(out.get(), key.c_str(), value);
  // The quantised bytes must live until the file is written: gguf keeps pointers to them.
  std::vector<std::vector<std::uint8_t>> data;
  for (const Tensor& t : tensors) {
    const auto type = static_cast<ggml_type>(t.type);
    ggml_tensor* tensor =
        ggml_new_tensor(ctx.get(), type, static_cast<int>(t.ne.size()), t.ne.data());
    ggml_set_name(tensor, t.name.c_str());
    const std::int64_t per_row = t.ne[0];
    // 1024 values with ne[0] = 256 give 4 rows; a remainder would be dropped.
    const std::int64_t rows = static_cast<std::int64_t>(t.values.size()) / per_row;
    // Growing `data` moves the inner vectors, which keeps their heap buffers, so pointers handed
    // over earlier stay valid.
    std::vector<std::uint8_t>& bytes = data.emplace_back(ggml_row_size(type, per_row) * rows);
    ggml_quantize_chunk(type, t.values.data(), bytes.data(), 0, rows, per_row, nullptr);
    gguf_add_tensor(out.get(), tensor);
    gguf_set_tensor_data(out.get(), t.name.c_str(), bytes.data());
  }
  // False for only_meta: tensor data is written too.
  return gguf_write_to_file(out.get(), path.c_str(), false);
}

std::vector<float> random_values(std::size_t count, std::uint32_t seed, float scale) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> uniform(-scale, scale);
  std::vector<float> out(count);
  for (float& v : out) v = uniform(random);
  return out;
}

}  // namespace vornek_test::gguf_fixture
