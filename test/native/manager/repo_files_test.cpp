// What a repository listing says: the configuration flags, the weight files by extension, their
// summed sizes, and the memory estimate each back-end kind takes from them.

#include "manager/repo_files.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace repo_files_test {

namespace {

using vornek::manager::BackendKind;
using vornek::manager::classify_repo_files;
using vornek::manager::RepoFiles;
using vornek::manager::sum_listed_file_sizes;
using vornek::manager::WeightFile;
using vornek::model_cache::HubSibling;

// Unsigned addition wraps at this value, so the saturation rows can tell a clamped sum from a
// wrapped one: kMax + 1 would wrap to 0, and (kMax - 5) + 10 to 4, where both rows expect kMax.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// The step that estimates are rounded up to. Its 64-bit type matters for products such as 4769 *
// kMiB, which is 5000658944 and does not fit in 32 bits.
constexpr std::uint64_t kMiB = 1048576;

// The total adds up the sizes that are listed, and one of them is enough for sizes_known. In the
// row with four weight files, 10 + 5 + 7 gives 22 and the file without a size adds nothing, yet
// stays in weight_files with its empty size. Only the last path component is searched for an
// extension, and a dot that opens it does not count: ".gguf" is no weight file, while "..gguf" is
// one because its last dot is the second character.
TEST(ClassifyRepoFiles, Table) {
  struct Row {
    const char* name;
    std::vector<HubSibling> listing;
    // The whole expected result. A row names only the members that differ from their defaults, and
    // designated initializers must follow the order in which RepoFiles declares its members.
    RepoFiles files;
  };
  const Row rows[] = {
      {"empty listing", {}, {}},
      {"configurations at the top, any case",
       {{"Config.JSON", 10}, {"ADAPTER_config.json", std::nullopt}},
       {.has_config_json = true, .has_adapter_config_json = true}},
      {"configurations below the top do not count",
       {{"sub/config.json", 1}, {"a/adapter_config.json", 1}, {"config.json.bak", 1}},
       {}},
      {"weights by extension, any case, any directory, in listing order",
       {{"model.GGUF", 10},
        {"a/b/w.safetensors", 5},
        {"adapter_model.safetensors", std::nullopt},
        {"q/m.Q4.gguf", 7}},
       {.gguf_files = {"model.GGUF", "q/m.Q4.gguf"},
        .safetensors_files = {"a/b/w.safetensors", "adapter_model.safetensors"},
        .weight_files = {{"model.GGUF", 10},
                         {"a/b/w.safetensors", 5},
                         {"adapter_model.safetensors", std::nullopt},
                         {"q/m.Q4.gguf", 7}},
        .total_weight_bytes = 22,
        .sizes_known = true}},
      {"no extension: a leading dot, \"..\", another or a directory's",
       {{".gguf", 1},
        {"d/.safetensors", 1},
        {"..", 1},
        {"x.gguf/..", 1},
        {"x.gguf.bak", 1},
        {"gguf", 1},
        {"w.gguf/readme", 1}},
       {}},
      {"the last dot of the component decides",
       {{"..gguf", 2}},
       {.gguf_files = {"..gguf"},
        .weight_files = {{"..gguf", 2}},
        .total_weight_bytes = 2,
        .sizes_known = true}},
      {"weights without sizes",
       {{"a.safetensors", std::nullopt}, {"b.gguf", std::nullopt}},
       {.gguf_files = {"b.gguf"},
        .safetensors_files = {"a.safetensors"},
        .weight_files = {{"a.safetensors", std::nullopt}, {"b.gguf", std::nullopt}}}},
      {"the total saturates",
       {{"a.gguf", kMax}, {"b.gguf", 1}},
       {.gguf_files = {"a.gguf", "b.gguf"},
        .weight_files = {{"a.gguf", kMax}, {"b.gguf", 1}},
        .total_weight_bytes = kMax,
        .sizes_known = true}},
  };
  // EXPECT_EQ does not stop the test, so every row runs, and the trace names the row that failed.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(classify_repo_files(row.listing), row.files);
  }
}

// Safetensors sizes are summed before rounding, while of the GGUF files just one counts. For
// example, 5000000000 bytes are a little over 4768 MiB and give 4769 MiB. When rounding up would
// pass the 64-bit range, the estimate is kMax, which is not a multiple of a MiB.
TEST(SumListedFileSizes, Table) {
  struct Row {
    const char* name;
    BackendKind kind;
    std::vector<HubSibling> listing;
    // Empty means that no file was chosen, and the first GGUF file is taken. A name that is not
    // among the listed GGUF files gives no estimate instead of falling back to the first.
    std::optional<std::string> gguf_file;
    // Empty means that the size is unknown, which differs from 0: a GGUF file listed with size 0
    // has an estimate of 0.
    std::optional<std::uint64_t> estimate;
  };
  // The sizes show which file was used: "a.gguf" rounds up to 1 MiB, "b.gguf" is exactly 3 MiB,
  // and both together would give 4 MiB.
  const std::vector<HubSibling> two_ggufs = {{"a.gguf", 10}, {"b.gguf", 3 * kMiB}};
  const Row rows[] = {
      {"safetensors, one size listed: rounded up to MiB",
       BackendKind::Mistralrs,
       {{"m-1.safetensors", 5000000000}, {"m-2.safetensors", std::nullopt}},
       std::nullopt,
       4769 * kMiB},
      {"safetensors without sizes",
       BackendKind::Mistralrs,
       {{"m-1.safetensors", std::nullopt}, {"m-2.safetensors", std::nullopt}},
       std::nullopt,
       std::nullopt},
      {"safetensors first, the GGUF files left out",
       BackendKind::Candle,
       {{"a.gguf", 10 * kMiB}, {"w.safetensors", kMiB}},
       std::nullopt,
       kMiB},
      {"without safetensors the first GGUF file", BackendKind::Candle, two_ggufs, std::nullopt,
       kMiB},
      {"the first GGUF file, extension in capitals",
       BackendKind::Llamacpp,
       {{"w.safetensors", 9 * kMiB}, {"M.GGUF", 3}},
       std::nullopt,
       kMiB},
      {"the chosen GGUF file", BackendKind::Llamacpp, two_ggufs, "b.gguf", 3 * kMiB},
      {"a chosen file not listed", BackendKind::Llamacpp, two_ggufs, "c.gguf", std::nullopt},
      {"a chosen file matches case and all", BackendKind::Llamacpp, two_ggufs, "B.gguf",
       std::nullopt},
      {"the chosen file is not for the other kinds", BackendKind::Mistralrs, two_ggufs, "b.gguf",
       kMiB},
      {"no GGUF file for llama.cpp",
       BackendKind::Llamacpp,
       {{"w.safetensors", 5}},
       std::nullopt,
       std::nullopt},
      {"no weights at all",
       BackendKind::Mistralrs,
       {{"config.json", 5}},
       std::nullopt,
       std::nullopt},
      {"a chosen file in a listing without weights",
       BackendKind::Llamacpp,
       {{"config.json", 5}},
       "config.json",
       std::nullopt},
      {"one byte", BackendKind::Llamacpp, {{"a.gguf", 1}}, std::nullopt, kMiB},
      {"exactly one MiB", BackendKind::Llamacpp, {{"a.gguf", kMiB}}, std::nullopt, kMiB},
      {"one byte more", BackendKind::Llamacpp, {{"a.gguf", kMiB + 1}}, std::nullopt, 2 * kMiB},
      {"a listed size of 0", BackendKind::Llamacpp, {{"a.gguf", 0}}, std::nullopt, 0},
      {"sizes only of files not chosen",
       BackendKind::Mistralrs,
       {{"a.safetensors", std::nullopt}, {"b.gguf", 7}},
       std::nullopt,
       std::nullopt},
      {"the sum saturates and the rounding overflows",
       BackendKind::Mistralrs,
       {{"a.safetensors", kMax - 5}, {"b.safetensors", 10}},
       std::nullopt,
       kMax},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The estimate works on the classified listing, not on the listing itself, so a mistake in
    // classify_repo_files can fail rows here too.
    const RepoFiles files = classify_repo_files(row.listing);
    EXPECT_EQ(sum_listed_file_sizes(row.kind, files, row.gguf_file), row.estimate);
  }
}

}  // namespace

}  // namespace repo_files_test
