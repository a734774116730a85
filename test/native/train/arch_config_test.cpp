// Reading config.json into the three architectures' configurations: the defaults, the null
// rules, the composite values, the array form and the reader's texts with their positions.

#include <gtest/gtest.h>

#include <string>

#include "train/arch/arch_config.hpp"

namespace arch_config_test {

namespace t = vornek::train;
namespace l = vornek::llm;
using Act = l::Activation;

// The smallest files that read, with `extra` members added before the closing brace.
std::string llama(const std::string& extra = "") {
  // With no extra members the text is 155 bytes and the closing brace is column 155. The first
  // extra member therefore starts at column 155 with its comma, which is how the columns expected
  // in the failure cases are worked out.
  return R"({"hidden_size":64,"intermediate_size":128,"vocab_size":256,"num_hidden_layers":2,)"
         R"("num_attention_heads":4,"rms_norm_eps":1e-5,"max_position_embeddings":512)" +
         extra + "}";
}
// The text is 202 bytes without extras, so an extra member starts at column 202.
std::string qwen2(const std::string& extra = "") {
  return R"({"vocab_size":256,"hidden_size":64,"intermediate_size":128,"num_hidden_layers":2,)"
         R"("num_attention_heads":4,"num_key_value_heads":2,"max_position_embeddings":512,)"
         R"("rope_theta":1000000.0,"rms_norm_eps":1e-6)" +
         extra + "}";
}
// num_attention_heads is left out on purpose, so that its default can be seen. The text is 174
// bytes without extras.
std::string mistral(const std::string& extra = "") {
  return R"({"vocab_size":256,"hidden_size":64,"intermediate_size":128,"num_hidden_layers":2,)"
         R"("num_key_value_heads":2,"max_position_embeddings":512,"rms_norm_eps":1e-5,)"
         R"("rope_theta":10000)" +
         extra + "}";
}

// `text` with its first `from` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  // A `from` that does not occur is reported by name here, before std::string::replace throws
  // std::out_of_range for the position npos.
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

// The configuration of `model_type` read from `bytes`, or a failure of the test.
template <class C>
C parsed(std::string_view model_type, const std::string& bytes) {
  auto read = t::parse_arch_config(model_type, bytes);
  if (!read) {
    // The ASSERT macros need a function returning void, so a failure is recorded by hand and a
    // default C is returned for the caller's checks to run on.
    ADD_FAILURE() << read.error().message();
    return C{};
  }
  // Tested before std::get, which would throw on a different alternative and hide the plain
  // message.
  if (!std::holds_alternative<C>(*read)) {
    ADD_FAILURE() << "read as another architecture";
    return C{};
  }
  return std::get<C>(*read);
}

std::string failure(std::string_view model_type, std::string_view bytes) {
  auto read = t::parse_arch_config(model_type, bytes);
  // A config that reads by mistake yields this text, which matches no expected message, so the
  // caller's comparison fails visibly.
  if (read) return "(read)";
  EXPECT_EQ(read.error().kind(), t::TrainError::Kind::ModelLoad);
  return read.error().message();
}

TEST(ArchConfig, RefusesEveryModelTypeButTheThreeExactNames) {
  // The body is a valid llama config throughout, so the name alone causes the refusal. Case,
  // surrounding spaces and suffixes all count, and an empty name is quoted as ''.
  for (const char* name : {"Llama", " llama", "llama ", "qwen2.5", "QWEN2", "gpt2", ""}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(failure(name, llama()), std::string("model load failed: unsupported model_type '") +
                                          name + "' (wired: qwen2, llama, mistral)");
  }
  EXPECT_TRUE(std::holds_alternative<l::LlamaConfig>(*t::parse_arch_config("llama", llama())));
  EXPECT_TRUE(std::holds_alternative<l::Qwen2Config>(*t::parse_arch_config("qwen2", qwen2())));
  EXPECT_TRUE(
      std::holds_alternative<l::MistralConfig>(*t::parse_arch_config("mistral", mistral())));
}

TEST(ArchConfig, LlamaDefaultsNullsAndCompositeValues) {
  const auto plain = parsed<l::LlamaConfig>("llama", llama());
  EXPECT_EQ(plain.hidden_size, 64u);
  EXPECT_EQ(plain.rope_theta, 10000.0f);
  // The key is absent, so the value comes from num_attention_heads, which is 4 in the text.
  EXPECT_EQ(plain.num_key_value_heads, 4u);
  EXPECT_FALSE(plain.tie_word_embeddings);
  EXPECT_FALSE(plain.use_flash_attn);
  EXPECT_FALSE(plain.rope_scaling);
  EXPECT_FALSE(plain.eos_token_id);
  EXPECT_FALSE(plain.bos_token_id);

  // An explicit null counts as absence for num_key_value_heads and rope_scaling. That does not
  // hold for each field: a null rope_theta is an error in the failure cases below. The replacement
  // turns rms_norm_eps into the integer 1, which must be accepted for a floating-point field.
  const auto nulls = parsed<l::LlamaConfig>(
      "llama", replaced(llama(R"(,"num_key_value_heads":null,"rope_scaling":null,)"
                              R"("bos_token_id":1,"tie_word_embeddings":true)"),
                        "1e-5", "1"));
  EXPECT_EQ(nulls.num_key_value_heads, 4u);
  EXPECT_FALSE(nulls.rope_scaling);
  EXPECT_EQ(nulls.bos_token_id, 1u);
  EXPECT_TRUE(nulls.tie_word_embeddings);
  EXPECT_EQ(nulls.rms_norm_eps, 1.0);
  EXPECT_EQ(
      parsed<l::LlamaConfig>("llama", llama(R"(,"num_key_value_heads":2)")).num_key_value_heads,
      2u);

  struct Eos {
    const char* value;
    l::EosTokenSpec read;
  };
  // The end token may be one number or a list. An empty list is a value of its own and must not
  // collapse into the absent state checked above.
  for (const Eos& e : {Eos{"2", l::EosTokenSpec(2u)},
                       Eos{"[1,2,3]", l::EosTokenSpec(std::vector<std::uint32_t>{1, 2, 3})},
                       Eos{"[]", l::EosTokenSpec(std::vector<std::uint32_t>{})}}) {
    SCOPED_TRACE(e.value);
    auto read = t::parse_arch_config("llama", llama(std::string(R"(,"eos_token_id":)") + e.value));
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(std::get<l::LlamaConfig>(*read).eos_token_id, e.read);
  }

  // The factors mix 8.0 with plain integers, and both forms have to reach the float fields.
  const auto scaled = parsed<l::LlamaConfig>(
      "llama", llama(R"(,"rope_scaling":{"factor":8.0,"low_freq_factor":1,"high_freq_factor":4,)"
                     R"("original_max_position_embeddings":8192,"rope_type":"llama3"})"));
  ASSERT_TRUE(scaled.rope_scaling);
  EXPECT_EQ(scaled.rope_scaling->factor, 8.0f);
  EXPECT_EQ(scaled.rope_scaling->high_freq_factor, 4.0f);
  EXPECT_EQ(scaled.rope_scaling->original_max_position_embeddings, 8192u);
  EXPECT_EQ(scaled.rope_scaling->rope_type, l::RopeType::Llama3);
  // A variant without data may be written as a string or as an object with the variant's name as
  // its one key and null as its value. Here {"default":null} must mean the same as "default".
  const auto as_object = parsed<l::LlamaConfig>(
      "llama", llama(R"(,"rope_scaling":{"factor":1,"low_freq_factor":1,"high_freq_factor":1,)"
                     R"("original_max_position_embeddings":1,"rope_type":{"default":null}})"));
  EXPECT_EQ(as_object.rope_scaling->rope_type, l::RopeType::Default);
}

TEST(ArchConfig, Qwen2AndMistralResolveTheirOptionalValues) {
  // A null sliding_window takes the value of max_position_embeddings, 512 in the text. Mistral
  // differs: without the key its window stays empty.
  const auto q = parsed<l::Qwen2Config>("qwen2", qwen2(R"(,"sliding_window":null)"));
  EXPECT_EQ(q.sliding_window, 512u);
  EXPECT_EQ(q.max_window_layers, 2u);
  EXPECT_FALSE(q.use_sliding_window);
  EXPECT_FALSE(q.tie_word_embeddings);
  EXPECT_EQ(q.hidden_act, (l::HiddenActivation{Act::Silu, 0}));
  EXPECT_EQ(q.rope_theta, 1e6);

  struct Activation {
    const char* value;
    l::HiddenActivation read;
  };
  // The second member is the parameter of the activations that carry one and 0 for the rest. So
  // "gelu" and {"gelu":null} read alike, {"elu":0.5} keeps 0.5, and the integer 1 for leakyrelu
  // becomes 1.0. A null activation falls back to silu for Qwen2, while Mistral refuses it.
  for (const Activation& a :
       {Activation{R"("swiglu")", {Act::Swiglu, 0}}, Activation{R"("gelu")", {Act::Gelu, 0}},
        Activation{R"({"gelu":null})", {Act::Gelu, 0}},
        Activation{R"("gelu_new")", {Act::NewGelu, 0}},
        Activation{R"("gelu_pytorch_tanh")", {Act::GeluPytorchTanh, 0}},
        Activation{R"({"elu":0.5})", {Act::Elu, 0.5}},
        Activation{R"({"leakyrelu":1})", {Act::LeakyRelu, 1.0}},
        Activation{"null", {Act::Silu, 0}}}) {
    SCOPED_TRACE(a.value);
    auto read = t::parse_arch_config("qwen2", qwen2(std::string(R"(,"hidden_act":)") + a.value));
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(std::get<l::Qwen2Config>(*read).hidden_act, a.read);
  }

  const auto m = parsed<l::MistralConfig>("mistral", mistral());
  // The default of 32 is fixed and not derived from hidden_size, which is 64 here.
  EXPECT_EQ(m.num_attention_heads, 32u);
  EXPECT_EQ(m.hidden_act, (l::HiddenActivation{Act::Silu, 0}));
  EXPECT_FALSE(m.use_flash_attn);
  EXPECT_FALSE(m.head_dim);
  EXPECT_FALSE(m.sliding_window);
  EXPECT_EQ(m.rope_theta, 10000.0);
  const auto m2 = parsed<l::MistralConfig>(
      "mistral", mistral(R"(,"head_dim":16,"sliding_window":4096,"use_flash_attn":true)"));
  EXPECT_EQ(m2.head_dim, 16u);
  EXPECT_EQ(m2.sliding_window, 4096u);
  EXPECT_TRUE(m2.use_flash_attn);
}

TEST(ArchConfig, SkipsWhatItDoesNotReadWhateverItsShapeOrOrder) {
  // This rope_scaling lacks members that the llama reader requires. Qwen2 and Mistral must pass
  // over it because they do not read that key.
  const std::string rope = R"("rope_scaling":{"type":"yarn","factor":4})";
  // The key `note` appears twice with different types. Duplicates are refused for fields that are
  // read, such as hidden_size, but not for skipped ones.
  const std::string noise =
      R"(,"architectures":["X"],"quantization":{"bits":4,"groups":[1,{"a":null}]},"note":1,)"
      R"("note":"again",)" +
      rope;
  EXPECT_TRUE(t::parse_arch_config("qwen2", qwen2(noise)));
  EXPECT_TRUE(t::parse_arch_config("mistral", mistral(noise)));
  // The fields come in another order than in llama(), and model_type sits among them as one more
  // skipped member, since the type is given by the argument.
  auto reordered = t::parse_arch_config(
      "llama", R"({"max_position_embeddings":512,"rms_norm_eps":1e-5,"num_attention_heads":4,)"
               R"("num_hidden_layers":2,"vocab_size":256,"intermediate_size":128,)"
               R"("hidden_size":64,"model_type":"llama"})");
  ASSERT_TRUE(reordered) << reordered.error().message();
  EXPECT_EQ(std::get<l::LlamaConfig>(*reordered).vocab_size, 256u);
}

TEST(ArchConfig, ArrayFormReadsTheFieldsInTableOrder) {
  // The thirteen values go by position: hidden size, intermediate size, vocabulary, layers, heads,
  // key-value heads, epsilon, rope theta, bos, eos, rope scaling, positions and tied embeddings.
  // The null in sixth place again takes the 4 of the attention heads.
  auto l = t::parse_arch_config("llama", "[64,128,256,2,4,null,1e-5,500000,1,[2,3],null,512,true]");
  ASSERT_TRUE(l) << l.error().message();
  const auto& lc = std::get<l::LlamaConfig>(*l);
  EXPECT_EQ(lc.rope_theta, 500000.0f);
  EXPECT_EQ(lc.num_key_value_heads, 4u);
  EXPECT_TRUE(lc.tie_word_embeddings);
  // A Mistral array may stop before use_flash_attn.
  auto m = t::parse_arch_config("mistral", R"([256,64,128,2,4,null,2,"silu",512,1e-5,1e4,null])");
  ASSERT_TRUE(m) << m.error().message();
  // Twelve elements are given where the full array has thirteen, and the missing flag reads as
  // false.
  EXPECT_FALSE(std::get<l::MistralConfig>(*m).use_flash_attn);
  auto q = t::parse_arch_config("qwen2",
                                R"( [256,64,128,2,4,2,512,null,null,null,1e6,1e-6,null,"relu"] )");
  // Qwen2 starts with the vocabulary size, unlike llama, and has its activation last of fourteen.
  // The spaces around the array are accepted.
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_EQ(std::get<l::Qwen2Config>(*q).hidden_act, (l::HiddenActivation{Act::Relu, 0}));
}

TEST(ArchConfig, FailuresNameTheRecordTheFieldAndThePosition) {
  struct Case {
    const char* model_type;
    std::string bytes;
    // Holds the text without the prefix "model load failed: ", which is added at the comparison.
    std::string text;
  };
  // The names stand in the order of the message and include aliases such as `swish`. Adding or
  // reordering an activation changes this text.
  const std::string names =
      "one of `gelu`, `gelu_new`, `newgelu`, `relu`, `relu2`, `relu6`, `silu`, `sigmoid`, "
      "`hardsigmoid`, `swiglu`, `swish`, `mish`, `hardswish`, `elu`, `leakyrelu`, "
      "`gelu_pytorch_tanh`, `gelupytorchtanh`";
  // A value of the wrong type or range is reported at its last character. In the first row the 154
  // bytes before the extra member and the 18 of `,"rope_theta":null` give column 172. A duplicate
  // is reported at the end of its key, so `,"hidden_size"` gives 154 + 14 = 168. A Mistral null
  // activation is reported at the colon, column 187, before the value is consumed. The number
  // 4294967296 is 2^32, one more than a u32 holds.
  const Case cases[] = {
      {"llama", llama(R"(,"rope_theta":null)"),
       "llama Config parse failed: invalid type: null, expected f32 at line 1 column 172"},
      {"llama", R"({"intermediate_size":1})",
       "llama Config parse failed: missing field `hidden_size` at line 1 column 23"},
      {"qwen2", R"({"intermediate_size":1})",
       "qwen2 Config parse failed: missing field `vocab_size` at line 1 column 23"},
      {"mistral", "{\n\"intermediate_size\":1\n}",
       "mistral Config parse failed: missing field `vocab_size` at line 3 column 1"},
      {"mistral",
       R"({"vocab_size":256,"hidden_size":64,"intermediate_size":128,)"
       R"("num_hidden_layers":2,"max_position_embeddings":512,"rms_norm_eps":1e-5,)"
       R"("rope_theta":10000})",
       "mistral Config parse failed: missing field `num_key_value_heads` at line 1 column 150"},
      {"mistral", mistral(R"(,"hidden_act":null)"),
       "mistral Config parse failed: expected value at line 1 column 187"},
      {"llama", replaced(llama(), "512", "4096.0"),
       "llama Config parse failed: invalid type: floating point `4096.0`, expected usize at line "
       "1 column 157"},
      {"llama", llama(R"(,"hidden_size":64)"),
       "llama Config parse failed: duplicate field `hidden_size` at line 1 column 168"},
      {"qwen2", replaced(qwen2(), R"("num_hidden_layers":2)", R"("num_hidden_layers":-1)"),
       "qwen2 Config parse failed: invalid value: integer `-1`, expected usize at line 1 "
       "column 81"},
      {"llama", llama(R"(,"bos_token_id":4294967296)"),
       "llama Config parse failed: invalid value: integer `4294967296`, expected u32 at line 1 "
       "column 180"},
      {"llama", llama(R"(,"eos_token_id":"2")"),
       "llama Config parse failed: data did not match any variant of untagged enum EosTokenIds "
       "at line 1 column 173"},
      {"llama", llama(R"(,"eos_token_id":2.5)"),
       "llama Config parse failed: data did not match any variant of untagged enum EosTokenIds "
       "at line 1 column 173"},
      {"llama", llama(R"(,"eos_token_id":[1,"2"])"),
       "llama Config parse failed: data did not match any variant of untagged enum EosTokenIds "
       "at line 1 column 177"},
      {"llama",
       llama(R"(,"rope_scaling":{"factor":1,"low_freq_factor":1,"high_freq_factor":1,)"
             R"("original_max_position_embeddings":1,"rope_type":"yarn"})"),
       "llama Config parse failed: unknown variant `yarn`, expected `llama3` or `default` at "
       "line 1 column 278"},
      {"llama", llama(R"(,"rope_scaling":{"type":"linear","factor":2.0})"),
       "llama Config parse failed: missing field `low_freq_factor` at line 1 column 200"},
      {"qwen2", qwen2(R"(,"hidden_act":"elu")"),
       "qwen2 Config parse failed: invalid type: unit variant, expected newtype variant at line "
       "1 column 220"},
      {"qwen2", qwen2(R"(,"hidden_act":"tanh")"),
       "qwen2 Config parse failed: unknown variant `tanh`, expected " + names +
           " at line 1 column 221"},
      {"qwen2", qwen2(R"(,"hidden_act":7)"),
       "qwen2 Config parse failed: expected value at line 1 column 215"},
      {"qwen2", "7",
       "qwen2 Config parse failed: invalid type: integer `7`, expected struct "
       "Qwen2ConfigShim at line 1 column 1"},
      {"llama", R"("llama")",
       "llama Config parse failed: invalid type: string \"llama\", "
       "expected struct LlamaHfConfig at line 1 column 7"},
      {"llama", "[64,128,256]",
       "llama Config parse failed: invalid length 3, expected struct LlamaHfConfig with 13 "
       "elements at line 1 column 12"},
      {"qwen2", "[256,64,128]",
       "qwen2 Config parse failed: invalid length 3, expected struct Qwen2ConfigShim with 14 "
       "elements at line 1 column 12"},
      {"mistral", R"([256,64,128,2,4,null,2,"silu",512,1e-5,1e4,null,false,1])",
       "mistral Config parse failed: trailing characters at line 1 column 55"},
      {"llama", llama() + " x",
       "llama Config parse failed: trailing characters at line 1 column 157"},
      {"qwen2", qwen2().substr(0, 17),
       "qwen2 Config parse failed: EOF while parsing an object at line 1 column 17"},
  };
  // The helper also checks the error's kind, so each row covers kind, text and position. The trace
  // prints the config, since several rows share a model type.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(failure(c.model_type, c.bytes), "model load failed: " + c.text);
  }
}

}  // namespace arch_config_test
