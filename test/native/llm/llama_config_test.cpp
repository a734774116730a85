// The llama family's readers in their two dialects: the same file fails with the engine's texts
// or with the trainer's, each as that caller has always given them.

#include "llm/llama_config.hpp"

#include <gtest/gtest.h>

#include <string>

namespace llama_config_test {
namespace {

using namespace vornek::llm;

// A file of `arch` with `extra` members after its required ones.
std::string file_of(ModelArch arch, const std::string& extra) {
  // The lengths of these texts matter. The expected messages hold column numbers counted over the
  // whole line, so adding, removing or reformatting a member here moves every column in the test
  // below.
  switch (arch) {
    case ModelArch::Qwen2:
      return R"({"model_type":"qwen2","vocab_size":32,"hidden_size":64,"intermediate_size":128,)"
             R"("num_hidden_layers":2,"num_attention_heads":4,"num_key_value_heads":2,)"
             R"("max_position_embeddings":256,"rope_theta":1000000.0,"rms_norm_eps":1e-6)" +
             extra + "}";
    case ModelArch::Mistral:
      return R"({"model_type":"mistral","vocab_size":32,"hidden_size":64,"intermediate_size":128,)"
             R"("num_hidden_layers":2,"num_key_value_heads":8,"max_position_embeddings":256,)"
             R"("rms_norm_eps":1e-5,"rope_theta":10000)" +
             extra + "}";
    // The llama text stands after the switch, so the function has a return on every path without a
    // default label.
    case ModelArch::Llama:
      break;
  }
  return R"({"model_type":"llama","hidden_size":64,"intermediate_size":128,"vocab_size":32,)"
         R"("num_hidden_layers":2,"num_attention_heads":4,"rms_norm_eps":1e-5,)"
         R"("max_position_embeddings":512)" +
         extra + "}";
}

// A success gives "(read)", which no expected text equals, so a file that is accepted by mistake
// shows up as an ordinary mismatch.
std::string failure(ModelArch arch, const std::string& text, ConfigDialect dialect) {
  auto read = read_arch_config(arch, text, dialect);
  return read ? "(read)" : read.error();
}

// The columns can be traced. The qwen2 members take 221 characters, and ,"hidden_act": runs to
// column 235, which puts the 5 at 236. The engine's text points at the value, the trainer's at the
// colon before it. For the llama file the members take 174 characters, so the 5 of "rope_scaling"
// stands at 191.
TEST(LlamaConfig, EachDialectKeepsItsCallersTexts) {
  struct Case {
    ModelArch arch;
    std::string extra;
    std::string engine;
    std::string training;
  } cases[] = {
      {ModelArch::Qwen2, R"(,"hidden_act":5)",
       "qwen2 Config parse failed: invalid type: integer `5`, expected string or map at line 1 "
       "column 236",
       "qwen2 Config parse failed: expected value at line 1 column 235"},
      {ModelArch::Qwen2, R"(,"hidden_act":{"relu":1})",
       "qwen2 Config parse failed: invalid type: integer `1`, expected unit variant at line 1 "
       "column 244",
       "qwen2 Config parse failed: invalid type: integer `1`, expected unit at line 1 column 244"},
      {ModelArch::Mistral, R"(,"sliding_window":-4)",
       "mistral Config parse failed: invalid value: integer `-4`, expected u64 at line 1 column "
       "215",
       "mistral Config parse failed: invalid value: integer `-4`, expected usize at line 1 column "
       "215"},
      {ModelArch::Llama, R"(,"rope_scaling":5)",
       "LlamaConfig parse failed: invalid type: integer `5`, expected struct RopeScalingConfig at "
       "line 1 column 191",
       "llama Config parse failed: invalid type: integer `5`, expected struct Llama3RopeScaling at "
       "line 1 column 191"},
      {ModelArch::Llama, R"(,"eos_token_id":"x")",
       "LlamaConfig parse failed: data did not match any variant of untagged enum EosTokenSpec at "
       "line 1 column 193",
       "llama Config parse failed: data did not match any variant of untagged enum EosTokenIds at "
       "line 1 column 193"},
  };
  // One text goes through both dialects, so any difference between the two messages comes from the
  // dialect and not from the input.
  for (const Case& c : cases) {
    const std::string text = file_of(c.arch, c.extra);
    SCOPED_TRACE(text);
    EXPECT_EQ(failure(c.arch, text, ConfigDialect::Engine), c.engine);
    EXPECT_EQ(failure(c.arch, text, ConfigDialect::Training), c.training);
  }
  // Calling the mistral reader directly gives the bare message: the "mistral Config parse failed:
  // " prefix seen above is absent. The struct name still depends on the dialect.
  EXPECT_EQ(read_mistral_config("5", ConfigDialect::Engine).error().message(),
            "invalid type: integer `5`, expected struct Config at line 1 column 1");
  EXPECT_EQ(read_mistral_config("5", ConfigDialect::Training).error().message(),
            "invalid type: integer `5`, expected struct MistralHfConfig at line 1 column 1");
}

TEST(LlamaConfig, BothDialectsReadTheSameConfiguration) {
  // The object form of an activation carries its parameter: {"elu":0.5} must read as Elu with 0.5
  // in both dialects.
  const std::string text = file_of(ModelArch::Qwen2, R"(,"hidden_act":{"elu":0.5})");
  auto engine = read_arch_config(ModelArch::Qwen2, text, ConfigDialect::Engine);
  auto training = read_arch_config(ModelArch::Qwen2, text, ConfigDialect::Training);
  // Checked before the std::get calls below, which need a value that was read and that holds the
  // Qwen2 alternative.
  ASSERT_TRUE(engine && training);
  ASSERT_EQ(engine->arch(), ModelArch::Qwen2);
  const auto& a = std::get<Qwen2Config>(*engine);
  const auto& b = std::get<Qwen2Config>(*training);
  EXPECT_EQ(a.hidden_act, (HiddenActivation{Activation::Elu, 0.5}));
  EXPECT_EQ(b.hidden_act, a.hidden_act);
  // The file has no sliding_window; the value read equals its max_position_embeddings of 256.
  EXPECT_EQ(b.sliding_window, 256u);
  EXPECT_EQ(a.sliding_window, b.sliding_window);
  EXPECT_EQ(arch_of_model_type("mistral"), ModelArch::Mistral);
  // The lookup is case-sensitive, and an unknown name gives no architecture instead of a default
  // one.
  EXPECT_EQ(arch_of_model_type("Mistral"), std::nullopt);
}

}  // namespace
}  // namespace llama_config_test
