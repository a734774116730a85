// What a repository listing holds for the tensor-library engine, the format chosen from it, the
// GGUF names tried, and the device and dtype words.

#include "llm/torch_engine/weight_files.hpp"

#include <gtest/gtest.h>

#include "llm/torch_engine/candle_options.hpp"

namespace candle_weight_files_test {
namespace {

using namespace vornek::llm::torch_engine;
using vornek::tensor::TorchDtype;
using Names = std::vector<std::string>;

// The whole name has to match: digits on both sides of "-of-", one such pair only, the exact
// extension and no directory. Zero padding is optional, so model-1-of-2 counts as a shard.
TEST(WeightFiles, ShardNames) {
  struct Case {
    const char* name;
    bool shard;
  } cases[] = {
      {"model-00001-of-00003.safetensors", true}, {"model-1-of-2.safetensors", true},
      {"model-1-of-.safetensors", false},         {"model-a-of-2.safetensors", false},
      {"model-00001.safetensors", false},         {"model-1-of-2-of-3.safetensors", false},
      {"sub/model-1-of-2.safetensors", false},    {"model-1-of-2.safetensor", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_shard_file_name(c.name), c.shard);
  }
}

// The two formats follow different rules. GGUF files match by extension in any case and may sit in
// a subdirectory, but a bare ".gguf" is dropped. Safetensors files count only at the top level, as
// model.safetensors or a complete shard name, which leaves out adapters. The shards come out in
// name order although the listing has 00002 before 00001.
TEST(WeightFiles, ListingClassesAndOrder) {
  const WeightFiles files = classify_weight_files(
      {"model.safetensors", "model-00002-of-00002.safetensors", "MODEL.GGUF", "x/y.Gguf", ".gguf",
       "..", "adapter_model.safetensors", "lora/adapter_model.safetensors",
       "model-00001.safetensors", "config.json", "model-00001-of-00002.safetensors",
       "sub/model-00001-of-00002.safetensors", "sub/model.safetensors"});
  EXPECT_EQ(files.gguf, (Names{"MODEL.GGUF", "x/y.Gguf"}));
  EXPECT_EQ(files.safetensors, (Names{"model-00001-of-00002.safetensors",
                                      "model-00002-of-00002.safetensors", "model.safetensors"}));
}

// The flag is a preference, not a demand: it decides only when both formats are present, and a
// repository with GGUF alone still gives Gguf when it is true.
TEST(WeightFiles, FormatChoice) {
  const WeightFiles both{{"a.gguf"}, {"model.safetensors"}};
  EXPECT_EQ(choose_format(both, false, "r").value(), EngineFormat::Gguf);
  EXPECT_EQ(choose_format(both, true, "r").value(), EngineFormat::Safetensors);
  EXPECT_EQ(choose_format({{"a.gguf"}, {}}, true, "r").value(), EngineFormat::Gguf);
  EXPECT_EQ(choose_format({{}, {"model.safetensors"}}, false, "r").value(),
            EngineFormat::Safetensors);
  // The nested shard does not count as weights, so both lists are empty and the error names the
  // repository.
  const auto none = classify_weight_files({"sub/model-00001-of-00002.safetensors", "config.json"});
  EXPECT_EQ(choose_format(none, false, "o/m").error().message(),
            "candle LLM invalid options: repo 'o/m' contains neither GGUF nor safetensors weights");
}

// The order is the order of preference, ending in the name without a quantization. An absent
// quantization behaves as Q4_K_M, and the "model-" form uses the lower-case word.
TEST(WeightFiles, GgufCandidates) {
  EXPECT_EQ(gguf_candidates(std::nullopt),
            (Names{"unsloth.Q4_K_M.gguf", "model-q4_k_m.gguf", "Q4_K_M.gguf", "model.gguf"}));
  EXPECT_EQ(gguf_candidates(std::string("Q8_0")),
            (Names{"unsloth.Q8_0.gguf", "model-q8_0.gguf", "Q8_0.gguf", "model.gguf"}));
}

// CUDA is recognised by its first four letters, so "cudax" reaches the device step, while "cud" is
// an unknown word. "cpu" and "metal" must match exactly, including case. The CUDA and Metal rows
// expect opening the device to fail.
TEST(WeightFiles, DeviceWords) {
  struct Case {
    std::optional<std::string> device;
    const char* expected;
  } cases[] = {
      {std::nullopt, "cpu"},
      {"cpu", "cpu"},
      {"CPU", "candle LLM invalid options: unsupported device: CPU"},
      {"", "candle LLM invalid options: unsupported device: "},
      {"gpu", "candle LLM invalid options: unsupported device: gpu"},
      {"cud", "candle LLM invalid options: unsupported device: cud"},
      {"cuda", "candle LLM model load failed: CUDA device error: "},
      {"cuda:1", "candle LLM model load failed: CUDA device error: "},
      {"cudax", "candle LLM model load failed: CUDA device error: "},
      {"metal", "candle LLM model load failed: Metal device error: "},
      {"Metal", "candle LLM invalid options: unsupported device: Metal"},
      {"metal:0", "candle LLM invalid options: unsupported device: metal:0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device.value_or("(absent)"));
    auto parsed = parse_llm_device(c.device);
    // Any device that parses is reported as "cpu", so a CUDA or Metal row whose device did open
    // would fail the comparison.
    const std::string got = parsed ? "cpu" : parsed.error().message();
    // Cut to the expected length because the detail after a device error is not fixed.
    EXPECT_EQ(got.substr(0, std::string(c.expected).size()), c.expected);
  }
}

// Words that name no known dtype, GGUF quantizations among them, fall back to F32 without an
// error, just as an absent value does.
TEST(WeightFiles, DtypeWords) {
  struct Case {
    std::optional<std::string> quantization;
    TorchDtype expected;
  } cases[] = {{std::nullopt, TorchDtype::F32}, {"bf16", TorchDtype::BF16},
               {"BF16", TorchDtype::BF16},      {"F16", TorchDtype::F16},
               {"f32", TorchDtype::F32},        {"Q4_K_M", TorchDtype::F32},
               {"fp16", TorchDtype::F32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quantization.value_or("(absent)"));
    CandleLlmOptions options;
    options.quantization = c.quantization;
    EXPECT_EQ(select_dtype(options, ComputeDevice::Cpu), c.expected);
  }
}

}  // namespace
}  // namespace candle_weight_files_test
