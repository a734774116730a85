/*
 * Pins the checkpoint format by building small tensors and a fixed run configuration, then
 * comparing what the writer produces with a golden text and with the bytes read back from disk.
 * The metadata text is checked first on its own; the directory test then reuses the same text
 * function to predict metadata.json, so a format change shows up in the golden comparison. Tensor
 * files are checked by reopening them and looking entries up by name. Saves into one output
 * directory follow each other in a fixed order, because later checks depend on which step
 * directories already exist.
 */
#include "train/checkpoint.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "../temp_dir.hpp"
#include "file_fixture.hpp"
#include "tensor/safetensors_file.hpp"

namespace checkpoint_test {

namespace fs = std::filesystem;
namespace tr = vornek::train;
namespace t = vornek::tensor;

using vornek::train::testing::read_text;

// Fills the tensor with the ramp 0, 0.5, 1.0 and so on, so that swapped or shifted elements change
// the bytes. A shape of {2, 3} gives six values ending at 2.5. These small halves are exact in
// bf16 too, so converting them loses nothing.
tr::StoredVariable variable(std::string name, std::vector<std::int64_t> shape, t::Dtype dtype) {
  std::int64_t count = 1;
  for (const std::int64_t d : shape) count *= d;
  std::vector<float> values(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = 0.5f * static_cast<float>(i);
  // The shape may be moved only here, after the loop above has taken the element count from it.
  return {std::move(name), dtype, std::move(shape), t::float_bytes_as(dtype, values)};
}

// Leaves eval_steps, device and mixed_precision at their defaults; the golden text shows them as
// null, null and "None". Changing a value here means changing the golden text as well.
tr::TrainConfig run_config(std::string output_dir) {
  tr::TrainConfig c;
  c.base_model_repo = "org/tiny-llama";
  c.output_dir = std::move(output_dir);
  c.lora = {8, 16.0f, 0.05f, {"q_proj", "v_proj"}};
  c.optim = {0.0002, 0.9, 0.999, 1e-8, 0.01, std::nullopt};
  c.scheduler = {tr::SchedulerKind::Cosine, 3};
  c.max_steps = 1000;
  c.batch_size = 4;
  c.gradient_accumulation_steps = 2;
  c.max_seq_len = 512;
  c.save_steps = 500;
  c.seed = 42;
  return c;
}

// Compared character for character, so indentation, member order, 16.0 with its decimal, 1e-8 in
// exponent form and the missing final newline are all part of the format.
const char* const k_golden_metadata = R"({
  "global_step": 500,
  "config": {
    "base_model_repo": "org/tiny-llama",
    "output_dir": "/tmp/run",
    "lora": {
      "rank": 8,
      "alpha": 16.0,
      "dropout": 0.05,
      "target_modules": [
        "q_proj",
        "v_proj"
      ]
    },
    "optim": {
      "learning_rate": 0.0002,
      "beta1": 0.9,
      "beta2": 0.999,
      "epsilon": 1e-8,
      "weight_decay": 0.01,
      "gradient_clip": null
    },
    "scheduler": {
      "kind": "Cosine",
      "warmup_steps": 3
    },
    "max_steps": 1000,
    "batch_size": 4,
    "gradient_accumulation_steps": 2,
    "max_seq_len": 512,
    "eval_steps": null,
    "save_steps": 500,
    "seed": 42,
    "mixed_precision": "None",
    "device": null
  },
  "var_names": [
    {
      "name": "model.layers.0.self_attn.q_proj.lora_A.weight",
      "shape": [
        2,
        3
      ],
      "dtype": "f32"
    },
    {
      "name": "model.layers.1.self_attn.v_proj.lora_B.weight",
      "shape": [
        3,
        2
      ],
      "dtype": "bf16"
    }
  ]
})";

TEST(CheckpointMetadata, GoldenTextWithNullsSortedNamesAndDtypeNames) {
  // Passed in reverse name order: the golden text lists layers.0 before layers.1, which holds only
  // if the writer sorts.
  const std::vector<tr::StoredVariable> vars{
      variable("model.layers.1.self_attn.v_proj.lora_B.weight", {3, 2}, t::Dtype::BF16),
      variable("model.layers.0.self_attn.q_proj.lora_A.weight", {2, 3}, t::Dtype::F32),
  };
  const auto text = tr::checkpoint_metadata_text(500, run_config("/tmp/run"), vars);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, k_golden_metadata);

  // Gives the optional members values to cover the other form of each. A fragment ending in a
  // newline instead of a comma also shows that the member closes its object.
  tr::TrainConfig set = run_config("/tmp/run");
  set.optim.gradient_clip = 1.0f;
  set.eval_steps = 7;
  set.device = "cpu";
  set.mixed_precision = tr::MixedPrecision::Bf16;
  set.scheduler.kind = tr::SchedulerKind::Linear;
  const auto filled = tr::checkpoint_metadata_text(1, set, vars);
  ASSERT_TRUE(filled);
  for (const char* member :
       {"\"gradient_clip\": 1.0\n", "\"eval_steps\": 7,", "\"device\": \"cpu\"\n",
        "\"mixed_precision\": \"Bf16\",", "\"kind\": \"Linear\","}) {
    EXPECT_NE(filled->find(member), std::string::npos) << member;
  }
  // 0xC3 opens a two-byte UTF-8 sequence, and "(" cannot continue it. The path therefore has no
  // JSON string form, and the call returns an error instead of altered text.
  const auto invalid = tr::checkpoint_metadata_text(1, run_config("/tmp/\xc3("), vars);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind(), tr::TrainError::Kind::Serialization);

  struct Name {
    t::Dtype dtype;
    const char* name;
  };
  const Name names[] = {{t::Dtype::U8, "u8"},   {t::Dtype::U32, "u32"},
                        {t::Dtype::I16, "i16"}, {t::Dtype::I32, "i32"},
                        {t::Dtype::I64, "i64"}, {t::Dtype::BF16, "bf16"},
                        {t::Dtype::F16, "f16"}, {t::Dtype::F32, "f32"},
                        {t::Dtype::F64, "f64"}, {t::Dtype::F8E4M3, "f8e4m3"}};
  for (const Name& n : names) EXPECT_EQ(tr::checkpoint_dtype_name(n.dtype), n.name);
}

TEST(Checkpoint, WritesTheStepDirectoryAndReplacesItsFilesOnASecondSave) {
  const vornek::testing::TempDir tmp("vornek-checkpoint");
  const fs::path out = tmp.file("run");
  const std::vector<tr::StoredVariable> vars{
      variable("b.lora_B.weight", {3, 2}, t::Dtype::F32),
      variable("a.lora_A.weight", {2, 3}, t::Dtype::BF16),
  };
  const tr::TrainConfig config = run_config(out.string());
  ASSERT_TRUE(tr::write_checkpoint(out.string(), 500, vars, config));
  // A second step in the same output directory, there to show later that rewriting step 500 leaves
  // it alone.
  ASSERT_TRUE(tr::write_checkpoint(out.string(), 7, vars, config));
  const fs::path step = out / "step_500";
  EXPECT_EQ(read_text(step / "metadata.json"), *tr::checkpoint_metadata_text(500, config, vars));
  auto file = t::SafetensorsFile::open((step / "varmap.safetensors").string());
  ASSERT_TRUE(file) << file.error().message();
  ASSERT_EQ(file->tensors().size(), 2u);
  for (const tr::StoredVariable& v : vars) {
    const auto* entry = file->find(v.name);
    ASSERT_NE(entry, nullptr) << v.name;
    EXPECT_EQ(entry->dtype, v.dtype);
    EXPECT_EQ(entry->shape, v.shape);
    const auto bytes = file->bytes(*entry);
    // The four-iterator form also compares lengths, so a truncated tensor fails instead of
    // matching as a prefix.
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), v.bytes.begin(), v.bytes.end()));
  }
  // The same step again replaces both files; the other step stays.
  const std::vector<tr::StoredVariable> one{variable("c.lora_A.weight", {1}, t::Dtype::F32)};
  ASSERT_TRUE(tr::write_checkpoint(out.string(), 500, one, config));
  EXPECT_EQ(read_text(step / "metadata.json"), *tr::checkpoint_metadata_text(500, config, one));
  EXPECT_EQ(t::SafetensorsFile::open((step / "varmap.safetensors").string())->tensors().size(), 1u);
  EXPECT_TRUE(fs::exists(out / "step_7" / "metadata.json"));
  // Exactly the two checkpoint files remain, so a save may not leave a temporary or backup file
  // beside them.
  EXPECT_EQ(std::distance(fs::directory_iterator(step), fs::directory_iterator()), 2);

  // An empty store leaves the step directory, empty.
  const auto empty = tr::write_checkpoint(out.string(), 9, {}, config);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(),
            "checkpoint failed: varmap is empty — refusing to write an empty checkpoint");
  EXPECT_TRUE(fs::is_directory(out / "step_9"));
  EXPECT_TRUE(fs::is_empty(out / "step_9"));

  // The temporary stream closes at the end of this statement, leaving a regular file where a
  // directory is needed. Creating step_1 below it then fails with error 20.
  std::ofstream(out / "file") << "x";
  const auto blocked = tr::write_checkpoint((out / "file").string(), 1, vars, config);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "checkpoint failed: failed to create checkpoint dir " +
                                           (out / "file" / "step_1").string() +
                                           ": Not a directory (os error 20)");
}

}  // namespace checkpoint_test
