/*
 * Checks the export of LoRA factors from a variable store to an adapter directory holding a config
 * and a safetensors file. The helpers build stores with constant fills, so expected bytes are
 * known without training. The config text is checked first, and later tests use that same function
 * to say what the written config must hold. The export tests then write over existing files, read
 * the results back and compare them byte for byte. The last test does so from a forked child that
 * is killed while it saves.
 */
#include "train/adapter_export.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "../temp_dir.hpp"
#include "file_fixture.hpp"
#include "tensor/safetensors_file.hpp"
#include "tensor/safetensors_writer.hpp"

namespace adapter_export_test {

namespace fs = std::filesystem;
namespace tr = vornek::train;
namespace t = vornek::tensor;
using vornek::testing::TempDir;
using vornek::train::testing::read_text;

// The element count is the product of the dimensions, so {8, 16} gives 128 values and an empty
// shape would give one. It is computed before `shape` is moved into the result. The fill is made
// as floats and then encoded as `dtype`, which lets a BF16 store come from the same numbers as an
// F32 one.
tr::StoredVariable variable(std::string name, std::vector<std::int64_t> shape, float fill,
                            t::Dtype dtype = t::Dtype::F32) {
  std::int64_t count = 1;
  for (const std::int64_t d : shape) count *= d;
  const std::vector<float> values(static_cast<std::size_t>(count), fill);
  return {std::move(name), dtype, std::move(shape), t::float_bytes_as(dtype, values)};
}

// Rank 8 has to agree with the factor shapes in two_layer_store, where A is 8 × 16 and B is 16 ×
// 8.
tr::LoraConfig q_v_lora() {
  return {8, 16.0f, 0.05f, {"q_proj", "v_proj"}};
}

// The factors of q_proj and v_proj on two layers (hidden 16, rank 8), and a variable that is no
// LoRA factor.
std::vector<tr::StoredVariable> two_layer_store(t::Dtype dtype = t::Dtype::F32) {
  std::vector<tr::StoredVariable> vars;
  // A is filled with 0.5 on layer 0 and 1.5 on layer 1, so factors written under the wrong layer's
  // name would show up as different bytes. B is -0.25 on both layers.
  for (int layer = 0; layer < 2; ++layer) {
    for (const char* proj : {"q_proj", "v_proj"}) {
      const std::string path = "model.layers." + std::to_string(layer) + ".self_attn." + proj;
      vars.push_back(variable(path + ".lora_A.weight", {8, 16}, 0.5f + layer, dtype));
      vars.push_back(variable(path + ".lora_B.weight", {16, 8}, -0.25f, dtype));
    }
  }
  vars.push_back(variable("model.norm.weight", {16}, 1.0f, dtype));
  return vars;
}

TEST(AdapterConfig, PeftMembersInOrderPrettyPrinted) {
  // The whole text is compared, so member order, indentation and number format are all fixed here.
  // The float 0.05f has to print as 0.05 and not as the longer digits of its double value, and
  // 16.0f keeps its ".0".
  const auto text = tr::adapter_config_text(q_v_lora(), "org/tiny-llama");
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text,
            "{\n"
            "  \"r\": 8,\n"
            "  \"lora_alpha\": 16.0,\n"
            "  \"lora_dropout\": 0.05,\n"
            "  \"target_modules\": [\n"
            "    \"q_proj\",\n"
            "    \"v_proj\"\n"
            "  ],\n"
            "  \"base_model_name_or_path\": \"org/tiny-llama\",\n"
            "  \"peft_type\": \"LORA\",\n"
            "  \"task_type\": \"CAUSAL_LM\",\n"
            "  \"bias\": \"none\",\n"
            "  \"fan_in_fan_out\": false,\n"
            "  \"inference_mode\": true\n"
            "}");
  // JSON has no NaN or infinity, so both become null and the export still succeeds. An empty
  // target list is printed as [] on one line, unlike the one-per-line form above.
  const tr::LoraConfig odd{
      3, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), {}};
  const auto nulls = tr::adapter_config_text(odd, "r");
  ASSERT_TRUE(nulls);
  EXPECT_NE(nulls->find("\"lora_alpha\": null,\n  \"lora_dropout\": null,\n"
                        "  \"target_modules\": [],\n"),
            std::string::npos)
      << *nulls;
  // The byte 0xff cannot occur in UTF-8, so the repository name cannot be written as a JSON string
  // and the call returns an error instead of a broken file.
  const auto invalid = tr::adapter_config_text(q_v_lora(), "org/\xff");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind(), tr::TrainError::Kind::Serialization);
}

TEST(AdapterExport, WritesTheFactorsUnderPeftNamesAndReplacesEarlierFiles) {
  for (const t::Dtype dtype : {t::Dtype::F32, t::Dtype::BF16}) {
    SCOPED_TRACE(std::string(t::dtype_name(dtype)));
    const TempDir tmp("vornek-train");
    const fs::path out = tmp.path() / "missing" / "parents";
    // The directory starts with an older adapter under both file names and a subdirectory that is
    // no part of the export. The two files must be replaced and the subdirectory's file must
    // survive.
    fs::create_directories(out / "step_2");
    std::ofstream(out / "step_2" / "metadata.json") << "kept";
    std::ofstream(out / "adapter_model.safetensors") << "an earlier adapter";
    std::ofstream(out / "adapter_config.json") << "{}";
    const std::vector<tr::StoredVariable> store = two_layer_store(dtype);
    ASSERT_TRUE(tr::write_adapter(out.string(), q_v_lora(), "org/tiny-llama", store));

    EXPECT_EQ(read_text(out / "adapter_config.json"),
              *tr::adapter_config_text(q_v_lora(), "org/tiny-llama"));
    EXPECT_EQ(read_text(out / "step_2" / "metadata.json"), "kept");
    auto file = t::SafetensorsFile::open((out / "adapter_model.safetensors").string());
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_TRUE(file->metadata().empty());
    // Two layers, two projections and two factors give 8 tensors; the ninth variable,
    // model.norm.weight, is left out.
    ASSERT_EQ(file->tensors().size(), 8u);
    for (const tr::StoredVariable& v : store) {
      const auto* entry = file->find("base_model.model." + v.name);
      // A variable that is no factor is looked up under the prefixed name too, which shows it was
      // dropped and not merely renamed.
      if (!tr::is_lora_factor_name(v.name)) {
        EXPECT_EQ(entry, nullptr) << v.name;
        continue;
      }
      ASSERT_NE(entry, nullptr) << v.name;
      EXPECT_EQ(entry->dtype, dtype);
      EXPECT_EQ(entry->shape, v.shape);
      const auto bytes = file->bytes(*entry);
      // The form of std::equal with four iterators also fails on different lengths, so a truncated
      // tensor does not pass as a matching prefix.
      EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), v.bytes.begin(), v.bytes.end()));
    }
    // Nothing staged is left beside the files.
    EXPECT_FALSE(fs::exists(out / ".adapter_model.safetensors.partial"));
    EXPECT_FALSE(fs::exists(out / ".adapter_config.json.partial"));
  }
}

TEST(AdapterExport, FailuresWriteNoFile) {
  const TempDir tmp("vornek-train");
  // A regular file stands where a parent directory is needed, so creating the directory fails with
  // ENOTDIR, which is error 20 on Linux. The text must carry the full path asked for.
  std::ofstream(tmp.path() / "file") << "x";
  const std::string under_file = (tmp.path() / "file" / "out").string();
  const auto blocked = tr::write_adapter(under_file, q_v_lora(), "r", two_layer_store());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "adapter export failed: failed to create adapter dir " +
                                           under_file + ": Not a directory (os error 20)");

  // A store whose names match no factor (a target list that named no projection): the earlier
  // adapter stays as it was.
  const fs::path out = tmp.path() / "out";
  fs::create_directories(out);
  std::ofstream(out / "adapter_config.json") << "earlier";
  // The second name ends like a factor but has no module path before it, so it does not count as
  // one. A store with no matching names and an empty store must give the same error.
  const std::vector<tr::StoredVariable> no_factors{variable("model.norm.weight", {4}, 1.0f),
                                                   variable("lora_A.weight", {2}, 1.0f)};
  for (const auto& store : {no_factors, std::vector<tr::StoredVariable>{}}) {
    const auto empty = tr::write_adapter(out.string(), q_v_lora(), "r", store);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(),
              "adapter export failed: varmap contains no LoRA parameters (lora_A.weight / "
              "lora_B.weight) — nothing to export");
  }
  // The refusal has to come before the first file is touched: the old config is intact and no
  // weights file appeared.
  EXPECT_EQ(read_text(out / "adapter_config.json"), "earlier");
  EXPECT_FALSE(fs::exists(out / "adapter_model.safetensors"));
}

// A save that is killed at any moment leaves the earlier adapter or the new one, whole: a
// child process saves a 50 MB adapter over an earlier one and is killed at a random moment of
// the save, five times over.
TEST(AdapterExport, KilledSaveLeavesTheEarlierOrTheNewAdapterWhole) {
  const TempDir tmp("vornek-train");
  const fs::path out = tmp.path() / "adapter";
  const tr::LoraConfig lora{16, 32.0f, 0.0f, {"q_proj"}};
  // 2 × 2 × 1024 × 3200 f32 factors: 50 MB.
  const auto store_of = [](float fill) {
    std::vector<tr::StoredVariable> vars;
    for (int layer = 0; layer < 2; ++layer) {
      const std::string path = "model.layers." + std::to_string(layer) + ".self_attn.q_proj";
      vars.push_back(variable(path + ".lora_A.weight", {1024, 3200}, fill));
      vars.push_back(variable(path + ".lora_B.weight", {3200, 1024}, -fill));
    }
    return vars;
  };
  const std::vector<tr::StoredVariable> earlier = store_of(1.0f);
  const std::vector<tr::StoredVariable> newer = store_of(2.0f);
  const std::string config = *tr::adapter_config_text(lora, "org/base");

  // The files each save writes, and how long a save takes here.
  const auto start = std::chrono::steady_clock::now();
  // This save also has to create the `adapter` directory, which does not exist yet. Its duration
  // sets the range of kill times below.
  ASSERT_TRUE(tr::write_adapter(out.string(), lora, "org/base", newer));
  const auto save_time = std::chrono::steady_clock::now() - start;
  const std::string newer_weights = read_text(out / "adapter_model.safetensors");
  ASSERT_TRUE(tr::write_adapter(out.string(), lora, "org/base", earlier));
  const std::string earlier_weights = read_text(out / "adapter_model.safetensors");
  ASSERT_GT(earlier_weights.size(), 50'000'000u);
  ASSERT_NE(earlier_weights, newer_weights);

  // The seed goes into the trace so that a failing run reports which delays it drew.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(testing::Message() << "seed " << seed << ", a save takes "
                                  << std::chrono::duration<double>(save_time).count() << " s");
  std::mt19937 random(seed);
  // The delay runs from zero to 1.25 times the measured save. With a save of 80 ms it is between 0
  // and 100 ms, so some rounds may kill the child after it has finished.
  std::uniform_int_distribution<std::int64_t> moment(
      0, std::chrono::duration_cast<std::chrono::microseconds>(save_time).count() * 5 / 4);
  int saw_newer = 0;
  for (int round = 0; round < 5; ++round) {
    // An earlier round may have ended with the new adapter, so each round starts by putting the
    // old one back.
    ASSERT_TRUE(tr::write_adapter(out.string(), lora, "org/base", earlier));
    const std::int64_t delay = moment(random);
    SCOPED_TRACE(testing::Message() << "round " << round << ", killed after " << delay << " µs");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, which skips destructors and exit handlers. A normal return
    // would run TempDir's destructor in the child and carry on with the test in two processes.
    if (child == 0) {
      const bool saved = tr::write_adapter(out.string(), lora, "org/base", newer).has_value();
      ::_exit(saved ? 0 : 1);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay));
    ::kill(child, SIGKILL);
    int status = 0;
    // A child that finished before the signal stays a zombie until it is waited for, so its
    // process id is still its own when kill is called. Waiting also ensures that no write is under
    // way when the files are read.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Death by signal and a completed save are both fine; exit code 1 means the save itself
    // failed, which no kill explains.
    EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0));
    // Both adapters share one configuration, so this text is expected whichever of them the round
    // leaves.
    EXPECT_EQ(read_text(out / "adapter_config.json"), config);
    const std::string weights = read_text(out / "adapter_model.safetensors");
    const bool whole = weights == earlier_weights || weights == newer_weights;
    EXPECT_TRUE(whole) << weights.size() << " bytes";
    // How many rounds end with the new adapter depends on timing, so the number is recorded as a
    // test property and not asserted.
    saw_newer += weights == newer_weights ? 1 : 0;
  }
  // A later save overwrites what a killed one left staged.
  ASSERT_TRUE(tr::write_adapter(out.string(), lora, "org/base", newer));
  EXPECT_EQ(read_text(out / "adapter_model.safetensors"), newer_weights);
  EXPECT_FALSE(fs::exists(out / ".adapter_model.safetensors.partial"));
  RecordProperty("rounds_ending_with_the_new_adapter", saw_newer);
}

}  // namespace adapter_export_test
