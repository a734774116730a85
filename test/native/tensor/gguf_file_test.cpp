#include "tensor/gguf_file.hpp"

#include <ggml.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../temp_dir.hpp"
#include "gguf_fixture.hpp"

namespace gguf_file_test {

namespace fs = std::filesystem;
namespace t = vornek::tensor;
namespace fixture = vornek_test::gguf_fixture;

class GgufFile : public ::testing::Test {
 protected:
  std::string path(const char* name) const { return dir_.file(name).string(); }

  vornek::testing::TempDir dir_{"vornek-gguf"};
};

// The largest error a format may make on a value of a block, as a share of the block's largest
// magnitude. F16 rounds to 11 significant bits. Q8_0 and Q4_0 store one scale per 32 values:
// Q8_0 rounds to steps of amax/127; Q4_0 maps the signed extreme to -8 steps of amax/8, so the
// other side clips at 7 steps, an error of up to a step (and the 16-bit scale's rounding of
// those 7 steps: 1 % covers it). The K types keep 6- or 8-bit scales per
// sub-block inside a 256-value super-block: Q6_K's steps are about amax/32 and Q4_K's
// (max - min)/15, at most 2·amax/15; the scales' own rounding adds to the half step each
// rounds to, and a whole step bounds both.
struct Format {
  const char* label;
  ggml_type type;
  std::size_t block;
  double bound;
};

constexpr Format k_formats[] = {
    {"F32", GGML_TYPE_F32, 1, 0.0},          {"F16", GGML_TYPE_F16, 1, 1.0 / 2048},
    {"Q8_0", GGML_TYPE_Q8_0, 32, 1.0 / 127}, {"Q4_0", GGML_TYPE_Q4_0, 32, 1.01 / 8},
    {"Q6_K", GGML_TYPE_Q6_K, 256, 1.0 / 32}, {"Q4_K", GGML_TYPE_Q4_K, 256, 2.0 / 15},
};

TEST_F(GgufFile, EachFormatDequantisesWithinItsErrorBound) {
  std::vector<fixture::Tensor> tensors;
  for (std::size_t i = 0; i < std::size(k_formats); ++i) {
    tensors.push_back({std::string("w.") + k_formats[i].label,
                       k_formats[i].type,
                       {256, 4},
                       fixture::random_values(1024, 7 + static_cast<std::uint32_t>(i))});
  }
  ASSERT_TRUE(fixture::write(path("formats.gguf"), tensors, {{"general.architecture", "llama"}},
                             {{"llama.block_count", 2}}));
  auto file = t::GgufFile::open(path("formats.gguf"));
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->string_value("general.architecture"), "llama");
  EXPECT_EQ(file->uint_value("llama.block_count"), 2u);
  EXPECT_EQ(file->uint_value("general.architecture"), std::nullopt);
  auto all = file->dequantise_all();
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), std::size(k_formats));
  for (std::size_t i = 0; i < std::size(k_formats); ++i) {
    const Format& f = k_formats[i];
    SCOPED_TRACE(f.label);
    const t::GgufTensorF32& got = (*all)[i];
    EXPECT_EQ(got.name, tensors[i].name);
    EXPECT_EQ(got.shape, (std::vector<std::int64_t>{4, 256}));
    const std::vector<float>& want = tensors[i].values;
    ASSERT_EQ(got.values.size(), want.size());
    double worst = 0.0;
    for (std::size_t b = 0; b < want.size(); b += f.block) {
      double amax = 0.0;
      for (std::size_t k = b; k < b + f.block; ++k)
        amax = std::max(amax, std::fabs(double(want[k])));
      for (std::size_t k = b; k < b + f.block; ++k) {
        const double err = std::fabs(double(got.values[k]) - want[k]);
        ASSERT_LE(err, f.bound * amax) << "value " << k;
        worst = std::max(worst, amax > 0 ? err / amax : 0.0);
      }
    }
    // A format that returned its input unchanged or zeros would pass only the F32 row; the
    // lossy rows must show their loss.
    if (f.type != GGML_TYPE_F32) {
      EXPECT_GT(worst, 0.0);
    }
  }
}

TEST_F(GgufFile, UnconvertedTypeAndMemoryFailBeforeAnyTensorIsRead) {
  ASSERT_TRUE(fixture::write(
      path("iq.gguf"),
      {{"token_embd.weight", GGML_TYPE_F32, {32, 2}, fixture::random_values(64, 1)},
       {"blk.0.attn_q.weight", GGML_TYPE_IQ4_NL, {32, 2}, fixture::random_values(64, 2)}}));
  auto iq = t::GgufFile::open(path("iq.gguf"));
  ASSERT_TRUE(iq) << iq.error().message();
  const auto refused = iq->dequantise_all();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "tensor 'blk.0.attn_q.weight' has unsupported GGUF type IQ4_NL");

  ASSERT_TRUE(fixture::write(path("f32.gguf"),
                             {{"a", GGML_TYPE_F32, {32, 2}, fixture::random_values(64, 3)},
                              {"b", GGML_TYPE_Q8_0, {32, 1}, fixture::random_values(32, 4)}}));
  auto f32 = t::GgufFile::open(path("f32.gguf"));
  ASSERT_TRUE(f32);
  EXPECT_EQ(f32->check_dequantisable(384), 384u);
  const auto too_big = f32->dequantise_all(383);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message(),
            "dequantising " + path("f32.gguf") +
                " to f32 takes 384 bytes, more than the 383 bytes of physical memory");
}

TEST_F(GgufFile, TruncatedOrForeignFilesFailNamingThePath) {
  ASSERT_TRUE(fixture::write(path("whole.gguf"),
                             {{"a", GGML_TYPE_F32, {32, 8}, fixture::random_values(256, 5)}}));
  const auto size = fs::file_size(path("whole.gguf"));
  fs::copy_file(path("whole.gguf"), path("cut.gguf"));
  fs::resize_file(path("cut.gguf"), size - 100);
  std::ofstream(path("text.gguf")) << "not a GGUF file at all";
  // Counts far beyond the bytes left, yet below ggml's absolute caps: 2^28 tensors, a metadata
  // string of 2^29 bytes, an array of 2^28 integers. ggml's reader checks them against the bytes
  // left in the file before it allocates, which the peak memory shows.
  const auto u32 = [](std::uint32_t v) { return std::string(reinterpret_cast<char*>(&v), 4); };
  const auto u64 = [](std::uint64_t v) { return std::string(reinterpret_cast<char*>(&v), 8); };
  std::ofstream(path("tensors.gguf"), std::ios::binary)
      << "GGUF" << u32(3) << u64(std::uint64_t{1} << 28) << u64(0) << std::string(64, '\0');
  std::ofstream(path("string.gguf"), std::ios::binary)
      << "GGUF" << u32(3) << u64(0) << u64(1) << u64(3) << "key" << u32(8)
      << u64(std::uint64_t{1} << 29) << std::string(64, 'x');
  std::ofstream(path("array.gguf"), std::ios::binary)
      << "GGUF" << u32(3) << u64(0) << u64(1) << u64(3) << "key" << u32(9) << u32(4)
      << u64(std::uint64_t{1} << 28) << std::string(64, 'x');
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const long before = usage.ru_maxrss;
  for (const char* name :
       {"cut.gguf", "text.gguf", "absent.gguf", "tensors.gguf", "string.gguf", "array.gguf"}) {
    SCOPED_TRACE(name);
    const auto file = t::GgufFile::open(path(name));
    ASSERT_FALSE(file);
    EXPECT_NE(file.error().message().find(path(name)), std::string::npos) << file.error().message();
  }
  ::getrusage(RUSAGE_SELF, &usage);
  EXPECT_LT(usage.ru_maxrss - before, 8 * 1024);
  EXPECT_EQ(t::GgufFile::open(path("absent.gguf")).error().message(),
            "cannot open " + path("absent.gguf") + ": No such file or directory (os error 2)");
}

}  // namespace gguf_file_test
