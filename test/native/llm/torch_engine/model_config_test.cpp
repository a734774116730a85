// The tensor-library engine's options, error texts and configuration probing: defaults, null
// rules, reader failures with their positions, the activation names, and the attention shapes
// that the model build refuses.

#include "llm/torch_engine/model_config.hpp"

#include <gtest/gtest.h>

#include <string>

#include "llm/llm_error.hpp"
#include "llm/torch_engine/candle_error.hpp"
#include "llm/torch_engine/candle_options.hpp"

namespace candle_model_config_test {
namespace {

using namespace vornek::llm;
using namespace vornek::llm::torch_engine;

// The members are kept without braces so that object() can append more before closing them.
// num_key_value_heads, rope_theta, rope_scaling and eos_token_id are left out on purpose of the
// defaults test, which expects 4, 10000 and two absent values for them.
const std::string kLlama =
    R"("model_type":"llama","hidden_size":64,"intermediate_size":128,"vocab_size":32,)"
    R"("num_hidden_layers":2,"num_attention_heads":4,"rms_norm_eps":1e-5,)"
    R"("max_position_embeddings":512)";
// Two edits below depend on this exact text: one cuts the rope_theta member together with the
// comma after it, the other swaps the num_key_value_heads member for a value of 3. Reordering or
// reformatting the members breaks those searches.
const std::string kQwen2 =
    R"("model_type":"qwen2","vocab_size":32,"hidden_size":64,"intermediate_size":128,)"
    R"("num_hidden_layers":2,"num_attention_heads":4,"num_key_value_heads":2,)"
    R"("max_position_embeddings":256,"rope_theta":1000000.0,"rms_norm_eps":1e-6)";
// num_attention_heads is missing here, so the reader's default of 32 applies. The other numbers
// fit that default: 64 divides by 32, and 32 divides by the 8 key/value heads.
const std::string kMistral =
    R"("model_type":"mistral","vocab_size":32,"hidden_size":64,"intermediate_size":128,)"
    R"("num_hidden_layers":2,"num_key_value_heads":8,"max_position_embeddings":256,)"
    R"("rms_norm_eps":1e-5,"rope_theta":10000.0)";

// `extra` has to bring its own leading comma. It adds members and cannot override one: naming a
// key that `members` already holds produces a repeated key, which the reader refuses. Tests that
// need another value for an existing key edit the string instead.
std::string object(const std::string& members, const std::string& extra = "") {
  return "{" + members + extra + "}";
}

// Folds the result into one string, "ok" or the error text, so that a probe that succeeds
// unexpectedly shows up as a plain text mismatch instead of a read of an error that is not there.
std::string failure(const std::string& text) {
  auto probed = probe_model_config_text(text);
  if (probed) return "ok";
  return probed.error().message();
}

// The row with both fields empty expects the model_id text, which fixes the order of the two
// checks. Only a present but empty string is refused: an absent field passes, and so does a single
// space, so nothing is trimmed.
TEST(CandleLlmOptions, ValidatesModelIdBeforeDeviceAndNothingElse) {
  struct Case {
    const char* name;
    CandleLlmOptions options;
    const char* expected;
  } cases[] = {
      {"empty model id", {.model_id = ""}, "model_id must not be empty when specified"},
      {"both empty", {.model_id = "", .device = ""}, "model_id must not be empty when specified"},
      {"empty device", {.device = ""}, "device must not be empty when specified"},
      {"a space is not empty", {.model_id = " "}, nullptr},
      {"everything absent", {}, nullptr},
      {"other empties pass", {.tokenizer_repo = "", .quantization = "", .revision = ""}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto valid = c.options.validate();
    // A null `expected` marks a row that must validate; otherwise it is the text after the common
    // "invalid options" prefix.
    if (c.expected == nullptr) {
      EXPECT_TRUE(valid.has_value());
    } else {
      ASSERT_FALSE(valid.has_value());
      EXPECT_EQ(valid.error().kind(), CandleLlmError::Kind::InvalidOptions);
      EXPECT_EQ(valid.error().message(), std::string("candle LLM invalid options: ") + c.expected);
    }
  }
}

// Each kind puts its own fixed prefix before the detail, and the later wrappers only prepend. For
// the last case "HF API error: refused" first gains the model load prefix and then "candle-llm
// error: ", so the whole chain stays readable in the final message.
TEST(CandleLlmError, DisplaysEachKindAndBecomesAProviderError) {
  EXPECT_EQ(CandleLlmError::model_load("x").message(), "candle LLM model load failed: x");
  EXPECT_EQ(CandleLlmError::inference("x").message(), "candle LLM inference failed: x");
  EXPECT_EQ(CandleLlmError::unsupported("x").message(), "candle LLM unsupported: x");
  EXPECT_EQ(CandleLlmError::engine_not_available().message(),
            "candle LLM engine not available: compile with the `engine` feature");
  // The step's prefix and the detail are joined as given, so the caller supplies the colon and
  // space.
  EXPECT_EQ(map_inference_error("sampling failed: ", "nan").message(),
            "candle LLM inference failed: sampling failed: nan");
  const vornek::llm::LlmError error =
      to_provider_error(CandleLlmError::model_load("HF API error: refused"));
  EXPECT_EQ(error.message(),
            "candle-llm error: candle LLM model load failed: HF API error: refused");
}

// Two kinds of failure are told apart. JSON that cannot be read gives a model load error with a
// position, while a readable document with an unknown or missing model_type gives an unsupported
// error that quotes the value, an empty one when the key is missing. Matching is exact, in case
// and in spaces. Columns count from 1: in {"model_type":5} the brace is column 1, the key fills 2
// to 13, the colon is 14 and the 5 is 15. A duplicate is reported at the closing quote of the
// second key, here column 34.
TEST(ModelConfig, ArchitectureProbeFailures) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"no model_type", "{}",
       "candle LLM unsupported: candle safetensors path: model_type '' not supported (wired: "
       "llama, qwen2, mistral)"},
      {"capitalised", R"({"model_type":"Llama"})",
       "candle LLM unsupported: candle safetensors path: model_type 'Llama' not supported "
       "(wired: llama, qwen2, mistral)"},
      {"spaces kept", R"({"model_type":" llama"})",
       "candle LLM unsupported: candle safetensors path: model_type ' llama' not supported "
       "(wired: llama, qwen2, mistral)"},
      {"a number", R"({"model_type":5})",
       "candle LLM model load failed: config.json arch probe failed: invalid type: integer "
       "`5`, expected a string at line 1 column 15"},
      {"empty file", "",
       "candle LLM model load failed: config.json arch probe failed: EOF while parsing a value "
       "at line 1 column 0"},
      {"twice", R"({"model_type":"llama","model_type":"llama"})",
       "candle LLM model load failed: config.json arch probe failed: duplicate field "
       "`model_type` at line 1 column 34"},
      {"trailing text", object(kLlama) + " x",
       "candle LLM model load failed: config.json arch probe failed: trailing characters at "
       "line 1 column " +
           std::to_string(object(kLlama).size() + 2)},
  };
  // The whole message is compared, position included, so a change in how the reader counts columns
  // fails here.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure(c.text), c.expected);
  }
}

TEST(ModelConfig, LlamaDefaultsAndShapes) {
  auto probed = probe_model_config_text(object(kLlama));
  ASSERT_TRUE(probed.has_value()) << probed.error().message();
  ASSERT_EQ(probed->arch(), ModelArch::Llama);
  const auto& llama = std::get<LlamaConfig>(*probed);
  // The key is absent from kLlama, and the expected 4 equals its num_attention_heads.
  EXPECT_EQ(llama.num_key_value_heads, 4u);
  EXPECT_EQ(llama.rope_theta, 10000.0f);
  EXPECT_FALSE(llama.tie_word_embeddings);
  EXPECT_FALSE(llama.rope_scaling.has_value());
  EXPECT_FALSE(llama.eos_token_id.has_value());

  // A probe that fails yields a default-built LlamaConfig and does not stop the test here, so the
  // failure shows only through the expectation on the field that was read.
  auto read = [](const std::string& extra) {
    auto p = probe_model_config_text(object(kLlama, extra));
    return p ? std::get<LlamaConfig>(*p) : LlamaConfig{};
  };
  EXPECT_EQ(read(R"(,"rope_theta":500000)").rope_theta, 500000.0f);
  // Null counts as absent for this key and for rope_scaling. It does not for rope_theta, whose
  // null is refused in RecordFailuresNameTheirStepAndKey even though leaving the key out is fine.
  EXPECT_EQ(read(R"(,"num_key_value_heads":null)").num_key_value_heads, 4u);
  EXPECT_FALSE(read(R"(,"rope_scaling":null)").rope_scaling.has_value());
  // A list is kept whole and in order, as the vector alternative of the variant, not reduced to
  // its first id.
  const auto three = read(R"(,"eos_token_id":[1,2,3])").eos_token_id;
  ASSERT_TRUE(three.has_value());
  EXPECT_EQ(std::get<std::vector<std::uint32_t>>(*three), (std::vector<std::uint32_t>{1, 2, 3}));
  // An empty list is still a present value; it is first() that has nothing to give. Callers
  // therefore have to check both levels before using an id.
  const auto empty = read(R"(,"eos_token_id":[])").eos_token_id;
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->first().has_value());
  // The unknown key "x" inside rope_scaling is ignored, and whole numbers are accepted for the
  // factors.
  const auto scaling =
      read(R"(,"rope_scaling":{"factor":8,"low_freq_factor":1,"high_freq_factor":4,)"
           R"("original_max_position_embeddings":8192,"rope_type":"llama3","x":1})")
          .rope_scaling;
  ASSERT_TRUE(scaling.has_value());
  EXPECT_EQ(scaling->rope_type, RopeType::Llama3);
  EXPECT_EQ(scaling->original_max_position_embeddings, 8192u);
}

// These documents pass the architecture probe and fail in the second step, so each message names
// the record being read (LlamaConfig, qwen2 Config or mistral Config) instead of the arch probe.
TEST(ModelConfig, RecordFailuresNameTheirStepAndKey) {
  auto starts = [](const std::string& text, const std::string& prefix) {
    const std::string got = failure(text);
    EXPECT_EQ(got.rfind(prefix, 0), 0u) << got;
    EXPECT_NE(got.find(" at line 1 column "), std::string::npos) << got;
  };
  starts(object(kLlama, R"(,"hidden_size":64)"),
         "candle LLM model load failed: LlamaConfig parse failed: duplicate field `hidden_size`");
  // factor is given, so low_freq_factor is the first of the required keys to be reported missing.
  starts(object(kLlama, R"(,"rope_scaling":{"type":"llama3","factor":8})"),
         "candle LLM model load failed: LlamaConfig parse failed: missing field "
         "`low_freq_factor`");
  // -1 fits neither accepted shape, an unsigned id or a list of them, so the error names the
  // untagged enum and not a range.
  starts(object(kLlama, R"(,"eos_token_id":-1)"),
         "candle LLM model load failed: LlamaConfig parse failed: data did not match any variant "
         "of untagged enum EosTokenSpec");
  starts(object(kLlama, R"(,"rope_scaling":{"factor":8,"low_freq_factor":1,)"
                        R"("high_freq_factor":4,"original_max_position_embeddings":1,)"
                        R"("rope_type":"yarn"})"),
         "candle LLM model load failed: LlamaConfig parse failed: unknown variant `yarn`, "
         "expected `llama3` or `default`");
  starts(object(kLlama, R"(,"rope_theta":null)"),
         "candle LLM model load failed: LlamaConfig parse failed: invalid type: null");
  std::string no_theta = kQwen2;
  // The 23 characters are the member and its trailing comma; leaving the comma behind would make
  // the text invalid JSON and hide the missing-field error. Unlike Llama, Qwen2 has no default for
  // rope_theta.
  no_theta.replace(no_theta.find(R"("rope_theta":1000000.0,)"), 23, "");
  starts(object(no_theta),
         "candle LLM model load failed: qwen2 Config parse failed: missing field `rope_theta`");
  // Mistral refuses a null hidden_act, whereas Qwen2 takes null as its default, as the next test
  // shows.
  starts(object(kMistral, R"(,"hidden_act":null)"),
         "candle LLM model load failed: mistral Config parse failed: invalid type: null");
  // Leaving the key out gives 32 heads, but null does not stand for leaving it out.
  starts(object(kMistral, R"(,"num_attention_heads":null)"),
         "candle LLM model load failed: mistral Config parse failed: invalid type: null");
}

// The same missing setting resolves differently per architecture. For Qwen2 a null sliding_window
// becomes 256, the value of max_position_embeddings, and max_window_layers becomes 2, the value of
// num_hidden_layers. For Mistral an absent sliding_window stays absent.
TEST(ModelConfig, Qwen2AndMistralDefaults) {
  auto qwen =
      probe_model_config_text(object(kQwen2, R"(,"sliding_window":null,"hidden_act":null)"));
  ASSERT_TRUE(qwen.has_value()) << qwen.error().message();
  const auto& q = std::get<Qwen2Config>(*qwen);
  EXPECT_EQ(q.sliding_window, 256u);
  EXPECT_EQ(q.max_window_layers, 2u);
  EXPECT_FALSE(q.use_sliding_window);
  EXPECT_EQ(q.hidden_act.kind, HiddenActivation::Kind::Silu);

  auto mistral = probe_model_config_text(object(kMistral));
  ASSERT_TRUE(mistral.has_value()) << mistral.error().message();
  const auto& m = std::get<MistralConfig>(*mistral);
  EXPECT_EQ(m.num_attention_heads, 32u);
  EXPECT_FALSE(m.head_dim.has_value());
  EXPECT_FALSE(m.sliding_window.has_value());
  EXPECT_EQ(m.hidden_act.kind, HiddenActivation::Kind::Silu);
}

// Activations that carry a number (elu, leakyrelu) must be written as an object with one key, and
// the bare name is refused. Those without one may be a bare name or an object whose value is null;
// {"relu":1} is refused because relu takes no number, and an object with two keys is refused
// outright. Several spellings may lead to one kind, as gelu_new and newgelu do.
TEST(ModelConfig, HiddenActivationNames) {
  struct Case {
    const char* json;
    std::optional<HiddenActivation> expected;
  } cases[] = {
      {R"("gelu_new")", HiddenActivation{HiddenActivation::Kind::NewGelu, 0}},
      {R"("newgelu")", HiddenActivation{HiddenActivation::Kind::NewGelu, 0}},
      {R"("gelupytorchtanh")", HiddenActivation{HiddenActivation::Kind::GeluPytorchTanh, 0}},
      {R"({"elu":1.0})", HiddenActivation{HiddenActivation::Kind::Elu, 1.0}},
      {R"({"leakyrelu":0.5})", HiddenActivation{HiddenActivation::Kind::LeakyRelu, 0.5}},
      {R"({"relu":null})", HiddenActivation{HiddenActivation::Kind::Relu, 0}},
      {R"("elu")", std::nullopt},
      {R"("tanh")", std::nullopt},
      {R"({"relu":1})", std::nullopt},
      {R"({"elu":1,"relu":null})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto probed =
        probe_model_config_text(object(kQwen2, std::string(R"(,"hidden_act":)") + c.json));
    if (!c.expected) {
      ASSERT_FALSE(probed.has_value());
      EXPECT_NE(probed.error().message().find("qwen2 Config parse failed: "), std::string::npos);
      continue;
    }
    ASSERT_TRUE(probed.has_value()) << probed.error().message();
    // The expected value holds the kind and its number, 0 for kinds that take none.
    EXPECT_EQ(std::get<Qwen2Config>(*probed).hidden_act, *c.expected);
  }
  // An unknown name and a known name lacking its number are refused with different texts: the
  // first lists the accepted names, the second complains about a unit variant.
  const std::string unknown = failure(object(kQwen2, R"(,"hidden_act":"tanh")"));
  EXPECT_NE(unknown.find("unknown variant `tanh`, expected one of `gelu`, `gelu_new`"),
            std::string::npos)
      << unknown;
  EXPECT_NE(failure(object(kQwen2, R"(,"hidden_act":"elu")")).find("invalid type: unit variant"),
            std::string::npos);
}

// The end-of-sequence probe is lenient where the full record is strict: an unusable value leads to
// no id. A repeated key or trailing text also discards an id that was already readable, so 1 is
// not returned for either.
TEST(ModelConfig, EosProbeShapes) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> expected;
  } cases[] = {
      {R"({"eos_token_id":7})", 7},
      {R"({"eos_token_id":[9,10]})", 9},
      {R"({"eos_token_id":[]})", std::nullopt},
      {R"({"eos_token_id":null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"eos_token_id":1,"eos_token_id":2})", std::nullopt},
      {R"({"eos_token_id":"x"})", std::nullopt},
      {R"({"eos_token_id":1} x)", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto spec = read_eos_probe(c.text);
    std::optional<std::uint32_t> id;
    // The result has two levels, whether the text could be read and whether it held a value. The
    // test flattens both, along with an empty list, into a missing id; a list of 9 and 10 yields
    // 9.
    if (spec && *spec) id = (*spec)->first();
    EXPECT_EQ(id, c.expected);
  }
  // A missing file is silently no id for this probe, while probe_model_config reports the path and
  // the system's error for the same file.
  EXPECT_FALSE(probe_eos_token_id("/nonexistent/config.json").has_value());
  auto unreadable = probe_model_config("/nonexistent/config.json");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().message(),
            "candle LLM model load failed: cannot read /nonexistent/config.json: No such file or "
            "directory (os error 2)");
}

// These configurations parse without complaint, even with zero heads; check_attention_shape is
// what turns them down, with a message naming the architecture's own build step.
TEST(ModelConfig, AttentionShapesTheBuildRefuses) {
  std::string llama66 = kLlama;
  // The first "64" in kLlama is the hidden_size, so only that changes; 66 leaves a remainder of 2
  // with 4 heads.
  llama66.replace(llama66.find("64"), 2, "66");
  // `expected` has three meanings: null when the probe itself must fail, "ok" when the shape is
  // accepted, and otherwise the exact refusal text.
  struct Case {
    const char* name;
    std::string text;
    const char* expected;
  } cases[] = {
      {"llama zero heads",
       object(R"("model_type":"llama","hidden_size":64,"intermediate_size":1,"vocab_size":1,)"
              R"("num_hidden_layers":1,"num_attention_heads":0,"rms_norm_eps":1e-5,)"
              R"("max_position_embeddings":8)"),
       "candle LLM model load failed: Llama::load failed: num_attention_heads 0 with "
       "hidden_size 64"},
      {"llama hidden not divisible", object(llama66),
       "candle LLM model load failed: Llama::load failed: hidden_size 66 is not divisible by "
       "num_attention_heads 4"},
      {"qwen2 kv heads", object(kQwen2, R"(,"num_key_value_heads":3)"), nullptr},
      {"mistral default heads", object(kMistral, R"(,"hidden_size":48)"), nullptr},
      {"mistral head_dim given", object(kMistral, R"(,"head_dim":16)"), "ok"},
      {"fine", object(kQwen2), "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto probed = probe_model_config_text(c.text);
    if (c.expected == nullptr) {
      // A repeated key is the reader's failure, before any shape is looked at.
      EXPECT_FALSE(probed.has_value());
      continue;
    }
    ASSERT_TRUE(probed.has_value()) << probed.error().message();
    auto checked = check_attention_shape(*probed);
    EXPECT_EQ(checked ? "ok" : checked.error().message(), c.expected);
  }
  std::string qwen_kv3 = kQwen2;
  // Replaced in place because appending would repeat the key. 64 divides by 4 heads, so the
  // refusal can come only from 4 not dividing by 3.
  qwen_kv3.replace(qwen_kv3.find(R"("num_key_value_heads":2)"), 23, R"("num_key_value_heads":3)");
  auto qwen = probe_model_config_text(object(qwen_kv3));
  ASSERT_TRUE(qwen.has_value());
  EXPECT_EQ(check_attention_shape(*qwen).error().message(),
            "candle LLM model load failed: qwen2::Model::new failed: num_attention_heads 4 is not "
            "divisible by num_key_value_heads 3");
  std::string mistral48 = kMistral;
  // 48 over the default 32 heads leaves 16. The message names 32 although the document never does.
  mistral48.replace(mistral48.find(R"("hidden_size":64)"), 16, R"("hidden_size":48)");
  auto mistral = probe_model_config_text(object(mistral48));
  ASSERT_TRUE(mistral.has_value());
  EXPECT_EQ(check_attention_shape(*mistral).error().message(),
            "candle LLM model load failed: mistral::Model::new failed: hidden_size 48 is not "
            "divisible by num_attention_heads 32");
}

}  // namespace
}  // namespace candle_model_config_test
