// The size limits of full fine-tuning over variable records (so a billion parameters need no
// allocation), and the writer of the fully tuned model: its file, its refusals, and a save
// killed at random moments.

#include "train/full_model_writer.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>

#include "../temp_dir.hpp"
#include "file_fixture.hpp"
#include "tensor/safetensors_file.hpp"
#include "train/full_finetune_limits.hpp"

namespace full_model_writer_test {

namespace fs = std::filesystem;
namespace tr = vornek::train;
namespace t = vornek::tensor;
using vornek::testing::TempDir;
using vornek::train::testing::read_text;

// Makes a variable as the store hands it to the writer. Element i holds fill + 0.25 × i, so {4}
// with fill 1 gives 1, 1.25, 1.5 and 1.75; since neighbours differ, bytes written in the wrong
// order would be noticed.
tr::StoredVariable variable(std::string name, std::vector<std::int64_t> shape, float fill,
                            t::Dtype dtype = t::Dtype::F32) {
  // Starts at 1, so that an empty shape, a scalar, has one element.
  std::int64_t count = 1;
  for (const std::int64_t d : shape) count *= d;
  std::vector<float> values(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = fill + 0.25f * static_cast<float>(i);
  // The shape can be moved away here because the element count was taken from it above. Bytes are
  // in the variable's own type: 2 per element for bf16, 4 for f32.
  return {std::move(name), dtype, std::move(shape), t::float_bytes_as(dtype, values)};
}

// The text up to the number; each case adds its own count and the rest of the sentence.
const std::string k_params_refusal =
    "unsupported: full fine-tune not supported for models >1000000000 params in this release (";
const std::string k_bytes_refusal = "unsupported: model >2000000000 bytes (";

TEST(FullFineTuneLimits, ParametersUpToOneBillionLoad) {
  // 2^63 - 1, the largest dimension a shape can hold. Two of them add up to 2^64 - 2, which still
  // fits the unsigned count, so the case for the sum needs a third to go past it; the product of
  // two is far beyond it at once.
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // `count` is the expected number of elements over all records. The empty shape counts as one,
  // which gives 1,000,000,000 + 1 + 1 in the case with three variables.
  struct Case {
    const char* name;
    std::vector<tr::VariableRecord> records;
    std::uint64_t count;
  } cases[] = {
      {"none", {}, 0},
      {"exactly the limit", {{"w", {1'000'000'000}, t::Dtype::F32}}, 1'000'000'000},
      {"one above, over three variables",
       {{"a", {500'000'000, 2}, t::Dtype::BF16},
        {"b", {1}, t::Dtype::F32},
        {"c", {}, t::Dtype::F32}},
       1'000'000'002},
      {"one above", {{"w", {1'000'000'001}, t::Dtype::BF16}}, 1'000'000'001},
      {"a product past 64 bits saturates",
       {{"w", {max, max}, t::Dtype::F32}},
       std::numeric_limits<std::uint64_t>::max()},
      {"a sum past 64 bits saturates",
       {{"a", {max}, t::Dtype::F32}, {"b", {max}, t::Dtype::F32}, {"c", {max}, t::Dtype::F32}},
       std::numeric_limits<std::uint64_t>::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tr::parameter_count(c.records), c.count);
    const auto checked = tr::check_parameter_limit(c.records);
    // The limit is inclusive. Saturated counts fall on the refused side, where a count that
    // wrapped round could have come out small and been let through.
    if (c.count <= 1'000'000'000) {
      EXPECT_TRUE(checked);
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind(), tr::TrainError::Kind::Unsupported);
    EXPECT_EQ(checked.error().message(), k_params_refusal + std::to_string(c.count) +
                                             " params loaded); use LoRA training instead");
  }
}

TEST(FullFineTuneLimits, BytesUpToTwoBillionSaveWithEachTypesElementSize) {
  constexpr std::uint64_t saturated = std::numeric_limits<std::uint64_t>::max();
  // The small cases of 7 elements pin down the size of each type, 1, 2, 4 or 8 bytes; the large
  // ones lie at the limit or just past it, as with 1,000,000,001 f16 elements at 2,000,000,002
  // bytes.
  struct Case {
    t::Dtype dtype;
    std::int64_t elements;
    std::uint64_t bytes;
  } cases[] = {
      // A billion parameters fit in bf16 and not in f32.
      {t::Dtype::BF16, 1'000'000'000, 2'000'000'000},
      {t::Dtype::F32, 1'000'000'000, 4'000'000'000},
      {t::Dtype::F16, 1'000'000'001, 2'000'000'002},
      {t::Dtype::F32, 500'000'000, 2'000'000'000},
      {t::Dtype::U8, 2'000'000'001, 2'000'000'001},
      {t::Dtype::I8, 7, 7},
      {t::Dtype::F8E4M3, 7, 7},
      {t::Dtype::F8E5M2, 7, 7},
      {t::Dtype::Bool, 7, 7},
      {t::Dtype::I16, 7, 14},
      {t::Dtype::U16, 7, 14},
      {t::Dtype::I32, 7, 28},
      {t::Dtype::U32, 7, 28},
      {t::Dtype::F64, 7, 56},
      {t::Dtype::I64, 7, 56},
      {t::Dtype::U64, 7, 56},
      {t::Dtype::F64, std::numeric_limits<std::int64_t>::max(), saturated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << t::dtype_name(c.dtype) << " × " << c.elements);
    // A single dimension, so that the bytes are simply elements × element size.
    const std::vector<tr::VariableRecord> records{{"w", {c.elements}, c.dtype}};
    EXPECT_EQ(tr::model_byte_size(records), c.bytes);
    const auto checked = tr::check_model_byte_limit(records);
    // Exactly two billion bytes may still be saved, one more may not.
    if (c.bytes <= 2'000'000'000) {
      EXPECT_TRUE(checked);
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind(), tr::TrainError::Kind::Unsupported);
    EXPECT_EQ(checked.error().message(),
              k_bytes_refusal + std::to_string(c.bytes) +
                  " bytes); sharding not yet implemented — use LoRA training instead");
  }
  // The sum saturates too: two variables of half the largest count each.
  const std::vector<tr::VariableRecord> halves{{"a", {1LL << 62}, t::Dtype::F32},
                                               {"b", {1LL << 62}, t::Dtype::F32}};
  // Each variable alone is 2^62 × 4 = 2^64 bytes, one more than the count can hold. Both are at
  // the maximum already, and adding them must not wrap round.
  EXPECT_EQ(tr::model_byte_size(halves), saturated);

  // With no variables the byte limit would be met, so the empty model needs a check of its own,
  // with a different kind of error.
  const auto empty = tr::check_full_model({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), tr::TrainError::Kind::AdapterExport);
  EXPECT_EQ(empty.error().message(), "adapter export failed: varmap is empty — nothing to save");
  const std::vector<tr::VariableRecord> f32_billion{{"w", {1'000'000'000}, t::Dtype::F32}};
  // The combined check applies the byte limit too: this model would pass the parameter limit, but
  // takes 4,000,000,000 bytes.
  EXPECT_EQ(tr::check_full_model(f32_billion).error().kind(), tr::TrainError::Kind::Unsupported);
}

TEST(FullModelWriter, EveryVariableUnderItsNameAndAnEarlierModelReplaced) {
  for (const t::Dtype dtype : {t::Dtype::F32, t::Dtype::BF16}) {
    SCOPED_TRACE(std::string(t::dtype_name(dtype)));
    const TempDir tmp("vornek-train");
    // Neither directory exists yet, so the whole chain has to be created.
    const fs::path out = tmp.path() / "missing" / "parents";
    ASSERT_TRUE(tr::make_output_dir(out.string()));
    ASSERT_TRUE(tr::make_output_dir(out.string()));  // an existing directory is fine
    // Not a safetensors file at all, so opening the result below succeeds only if it was replaced.
    std::ofstream(out / "model.safetensors") << "an earlier model";
    std::ofstream(out / "config.json") << "an earlier config";
    const std::vector<tr::StoredVariable> store{
        variable("model.norm.weight", {4}, 1.0f, dtype),
        variable("model.embed_tokens.weight", {3, 4}, -1.0f, dtype),
        variable("model.layers.0.self_attn.q_proj.bias", {4}, 0.5f, dtype)};
    ASSERT_TRUE(tr::write_full_model(out.string(), store, nullptr));

    EXPECT_EQ(read_text(out / "config.json"), "an earlier config");  // none given: left alone
    auto file = t::SafetensorsFile::open((out / "model.safetensors").string());
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_TRUE(file->metadata().empty());
    // Together with the lookup of each name below, the equal count rules out extra tensors.
    ASSERT_EQ(file->tensors().size(), store.size());
    for (const tr::StoredVariable& v : store) {
      const auto* entry = file->find(v.name);
      ASSERT_NE(entry, nullptr) << v.name;
      EXPECT_EQ(entry->dtype, dtype);
      EXPECT_EQ(entry->shape, v.shape);
      const auto bytes = file->bytes(*entry);
      // Compared as raw bytes, so a bf16 variable must be stored as it is, without a detour that
      // changes it.
      EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), v.bytes.begin(), v.bytes.end()));
    }
    // The model is written under this name first and then renamed; a finished save leaves nothing
    // of it.
    EXPECT_FALSE(fs::exists(out / ".model.safetensors.partial"));
  }
}

TEST(FullModelWriter, AConfigurationIsWrittenIndentedByTwoAndTheFailuresCarryTheirPaths) {
  const TempDir tmp("vornek-train");
  const fs::path out = tmp.path() / "out";
  ASSERT_TRUE(tr::make_output_dir(out.string()));
  const std::vector<tr::StoredVariable> store{variable("model.norm.weight", {2}, 1.0f)};
  const nlohmann::json config = {{"model_type", "llama"}, {"rope_scaling", {{"factor", 8.0}}}};
  ASSERT_TRUE(tr::write_full_model(out.string(), store, &config));
  // The whole text is compared: keys in sorted order, 8.0 still a decimal number, and no newline
  // at the end.
  EXPECT_EQ(read_text(out / "config.json"),
            "{\n  \"model_type\": \"llama\",\n  \"rope_scaling\": {\n    \"factor\": 8.0\n  }\n}");
  EXPECT_FALSE(fs::exists(out / ".config.json.partial"));

  // The byte 0xff cannot occur in UTF-8, so nlohmann's default dump refuses the string. The writer
  // must hand that back as an error and not let an exception out.
  const nlohmann::json not_utf8 = {{"name", "\xff"}};
  const auto invalid = tr::write_full_model(out.string(), store, &not_utf8);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind(), tr::TrainError::Kind::Serialization);

  // A plain file where a parent directory is needed; the system answers ENOTDIR, number 20 in the
  // message.
  std::ofstream(tmp.path() / "file") << "x";
  const std::string under_file = (tmp.path() / "file" / "out").string();
  const auto blocked = tr::make_output_dir(under_file);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "adapter export failed: failed to create output dir " +
                                           under_file + ": Not a directory (os error 20)");
  // A directory in the way of the model file: the staged file cannot be renamed over it.
  const fs::path taken = tmp.path() / "taken";
  // The directory is not empty, so nothing could take its place by a rename.
  fs::create_directories(taken / "model.safetensors" / "inside");
  const auto in_the_way = tr::write_full_model(taken.string(), store, nullptr);
  ASSERT_FALSE(in_the_way);
  // rfind with position 0 tests for a prefix. Only the text up to the path is fixed; what follows
  // is the reason for the failure and is left open.
  EXPECT_EQ(in_the_way.error().message().rfind("adapter export failed: safetensors serialize "
                                               "failed at " +
                                                   (taken / "model.safetensors").string() + ": ",
                                               0),
            0u)
      << in_the_way.error().message();
  // The failed save has removed its staged file.
  EXPECT_FALSE(fs::exists(taken / ".model.safetensors.partial"));
  fs::create_directories(taken / "config.json" / "inside");
  // With the model's path free again, the model can be written, and the failure comes from
  // config.json alone.
  fs::remove_all(taken / "model.safetensors");
  const auto config_in_the_way = tr::write_full_model(taken.string(), store, &config);
  ASSERT_FALSE(config_in_the_way);
  EXPECT_EQ(config_in_the_way.error().message().rfind(
                "adapter export failed: failed to write config.json at " +
                    (taken / "config.json").string() + ": ",
                0),
            0u)
      << config_in_the_way.error().message();
}

// A save that is killed at any moment leaves the earlier model or the new one, whole: a child
// process saves a 48 MB model over an earlier one and is killed at a random moment of the save,
// five times over.
TEST(FullModelWriter, KilledSaveLeavesTheEarlierOrTheNewModelWhole) {
  const TempDir tmp("vornek-train");
  const fs::path out = tmp.path() / "model";
  ASSERT_TRUE(tr::make_output_dir(out.string()));
  // Three 1024 × 4096 f32 weights: 48 MB.
  const auto store_of = [](float fill) {
    std::vector<tr::StoredVariable> vars;
    for (const char* name : {"model.embed_tokens.weight", "model.layers.0.mlp.up_proj.weight",
                             "model.layers.0.mlp.down_proj.weight"}) {
      // 1024 × 4096 × 4 = 16,777,216 bytes each, 50,331,648 for the three. The size makes a save
      // last long enough to be hit in the middle.
      vars.push_back(variable(name, {1024, 4096}, fill));
    }
    return vars;
  };
  // The two models differ only in their values. Their files have the same size, so a mixture of
  // both could be told only by comparing contents, as is done below.
  const std::vector<tr::StoredVariable> earlier = store_of(1.0f);
  const std::vector<tr::StoredVariable> newer = store_of(2.0f);

  const auto start = std::chrono::steady_clock::now();
  // One save is timed to scale the random delays, and its file is kept as the reference for the
  // new model.
  ASSERT_TRUE(tr::write_full_model(out.string(), newer, nullptr));
  const auto save_time = std::chrono::steady_clock::now() - start;
  const std::string newer_model = read_text(out / "model.safetensors");
  // Saved second, to get the other reference.
  ASSERT_TRUE(tr::write_full_model(out.string(), earlier, nullptr));
  const std::string earlier_model = read_text(out / "model.safetensors");
  ASSERT_GT(earlier_model.size(), 48'000'000u);
  ASSERT_NE(earlier_model, newer_model);

  // A new seed for each run, shown with a failure so that the delays can be drawn again.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(testing::Message() << "seed " << seed << ", a save takes "
                                  << std::chrono::duration<double>(save_time).count() << " s");
  std::mt19937 random(seed);
  // Delays reach a quarter beyond the measured time: for a save of 80,000 µs they run from 0 to
  // 100,000. Most kills should fall within the save, and some may come after its end.
  std::uniform_int_distribution<std::int64_t> moment(
      0, std::chrono::duration_cast<std::chrono::microseconds>(save_time).count() * 5 / 4);
  int saw_newer = 0;
  for (int round = 0; round < 5; ++round) {
    // Each round starts from the earlier model, since the round before may have ended with the new
    // one.
    ASSERT_TRUE(tr::write_full_model(out.string(), earlier, nullptr));
    const std::int64_t delay = moment(random);
    SCOPED_TRACE(testing::Message() << "round " << round << ", killed after " << delay << " µs");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child leaves through _exit, so it neither goes on with the tests nor runs the exit
      // handlers and buffers it inherited from the parent.
      const bool saved = tr::write_full_model(out.string(), newer, nullptr).has_value();
      ::_exit(saved ? 0 : 1);
    }
    // Counted from the fork in the parent, so the time the child needs to start is part of the
    // delay.
    std::this_thread::sleep_for(std::chrono::microseconds(delay));
    ::kill(child, SIGKILL);
    int status = 0;
    // Waiting makes sure that the child is gone before the file is read. Until then its process id
    // stays taken, so the kill cannot reach another process even if the child has already
    // finished.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Killed, or finished with success. A child whose save failed by itself exits with 1 and fails
    // the test, instead of passing as a kill that left the earlier model.
    EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0));
    const std::string model = read_text(out / "model.safetensors");
    // The full contents must match one of the references, so a shortened or mixed file fails.
    EXPECT_TRUE(model == earlier_model || model == newer_model) << model.size() << " bytes";
    // Only counted and recorded. How often the save wins depends on the delays drawn, so no number
    // is demanded.
    saw_newer += model == newer_model ? 1 : 0;
  }
  // A later save overwrites what a killed one left staged.
  ASSERT_TRUE(tr::write_full_model(out.string(), newer, nullptr));
  EXPECT_EQ(read_text(out / "model.safetensors"), newer_model);
  EXPECT_FALSE(fs::exists(out / ".model.safetensors.partial"));
  RecordProperty("rounds_ending_with_the_new_model", saw_newer);
}

}  // namespace full_model_writer_test
