// Sentence embeddings on the tensor-library engine above its encoder interface: options and
// device words, the load's texts, pooling over each text's own attention mask (a tokenizer that
// pads must not make a vector depend on its batch-mates), unit length, and the slot's life.

#include "llm/torch_engine/candle_embed_provider.hpp"

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>

#include <cmath>

#include "../../runtime/async_support.hpp"
#include "fake_engine.hpp"

namespace candle_embed_test {
namespace {

using namespace vornek::llm::torch_engine;
using namespace vornek::llm::torch_engine::testing;
using vornek::runtime::testing::make_runtime;
using vornek::runtime::testing::value_of;

// Must equal hidden_size in kBertConfig: the encoder below writes this many floats per token, and
// the provider is expected to report the same number as its dimensions.
constexpr std::size_t kDims = 4;

// The 32 positions set the limit that a text of 33 tokens exceeds by one further down; changing
// the value here changes that error text too.
const std::string kBertConfig =
    R"({"vocab_size":259,"hidden_size":4,"num_hidden_layers":1,"num_attention_heads":1,)"
    R"("intermediate_size":8,"hidden_act":"gelu","hidden_dropout_prob":0.1,)"
    R"("max_position_embeddings":32,"type_vocab_size":2,"initializer_range":0.02,)"
    R"("layer_norm_eps":1e-12,"pad_token_id":0,"position_embedding_type":"absolute"})";

// Each token's state depends on its id alone, so a text's mean is fixed by its own tokens.
class IdEncoder final : public BertEncoder {
 public:
  // Returns one flat row of kDims floats per id, in the order of batch.ids, pads included. It
  // ignores the attention mask, so leaving pads out of the mean is entirely the provider's work.
  std::expected<std::vector<float>, std::string> forward(const BertBatch& batch) override {
    std::vector<float> hidden;
    for (std::uint32_t id : batch.ids) {
      for (std::size_t d = 0; d < kDims; ++d) {
        // The remainder lies in 0 to 16, so a state lies in -8 to 8. Id 5 gives 7, -5, 0 and 5.
        // The pad id 0 gives -8 four times, so pads that entered a mean would shift it clearly.
        hidden.push_back(static_cast<float>((id * (d + 3)) % 17) - 8.0f);
      }
    }
    return hidden;
  }
};

// Takes the common test tokenizer and switches on padding: shorter texts of a batch are filled on
// the right with id 0 up to the longest one. Without this there would be no pads for the mask to
// exclude.
std::string padded_tokenizer() {
  auto file = nlohmann::json::parse(tokenizer_json());
  file["padding"] = {{"strategy", "BatchLongest"},
                     {"direction", "Right"},
                     {"pad_to_multiple_of", nullptr},
                     {"pad_id", 0},
                     {"pad_type_id", 0},
                     {"pad_token", "[PAD]"}};
  return file.dump();
}

// Serves a repo under the default model name, so that empty options load, and counts encoder
// builds. The builder captures this, so a fixture must outlive its services and the providers made
// from them.
struct Fixture {
  FakeHub hub;
  int builds = 0;
  Fixture() {
    // The weights file can be empty because the builder in services() ignores its arguments and
    // returns an IdEncoder.
    hub.repos[kDefaultEmbedModel] = {{"config.json", kBertConfig},
                                     {"tokenizer.json", padded_tokenizer()},
                                     {"model.safetensors", ""}};
  }
  std::shared_ptr<const EmbedLoadServices> services() {
    return std::make_shared<const EmbedLoadServices>(EmbedLoadServices{
        hub.opener(),
        [this](const BertConfig&, const std::string&,
               ComputeDevice) -> std::expected<std::unique_ptr<BertEncoder>, CandleEmbedError> {
          // Counts only loads that get as far as the encoder, so a load that fails earlier leaves
          // the number unchanged.
          ++builds;
          return std::make_unique<IdEncoder>();
        }});
  }
};

std::string create_failure(vornek::runtime::Runtime& runtime, CandleEmbedOptions options,
                           std::shared_ptr<const EmbedLoadServices> services) {
  auto created = value_of(runtime, CandleEmbedProvider::create(std::move(options), services));
  return created ? "created" : created.error().message();
}

// An empty text is not the same as an option left out: the first is refused, the second takes the
// default. With model id and device both empty, the device is reported. A bare "cuda" means device
// 0 and "cuda:+3" is read as 3, while "cuda:-1", an empty ordinal and one too large each get their
// own parse error.
TEST(CandleEmbed, OptionAndDeviceTexts) {
  auto runtime = make_runtime();
  Fixture f;
  struct Case {
    const char* name;
    CandleEmbedOptions options;
    const char* expected;
  } cases[] = {
      {"empty model id",
       {.model_id = ""},
       "candle embed invalid options: model_id must not be empty when specified"},
      {"device text first",
       {.model_id = "", .device = ""},
       "candle embed invalid options: device must not be empty when specified"},
      {"empty revision",
       {.revision = ""},
       "candle embed invalid options: revision must not be empty when specified"},
      {"capitals",
       {.device = "CPU"},
       "candle embed invalid options: unrecognised device specifier: CPU"},
      {"cuda",
       {.device = "cuda"},
       "candle embed invalid options: failed to initialise CUDA device 0: the library was not "
       "compiled with CUDA support"},
      {"cuda plus",
       {.device = "cuda:+3"},
       "candle embed invalid options: failed to initialise CUDA device 3: the library was not "
       "compiled with CUDA support"},
      {"cuda empty",
       {.device = "cuda:"},
       "candle embed invalid options: invalid CUDA device ordinal: cannot parse integer from "
       "empty string"},
      {"cuda minus",
       {.device = "cuda:-1"},
       "candle embed invalid options: invalid CUDA device ordinal: invalid digit found in string"},
      {"cuda huge",
       {.device = "cuda:99999999999999999999999"},
       "candle embed invalid options: invalid CUDA device ordinal: number too large to fit in "
       "target type"},
      {"cuda glued",
       {.device = "cuda0"},
       "candle embed invalid options: unrecognised device specifier: cuda0"},
      {"metal",
       {.device = "metal"},
       "candle embed invalid options: failed to initialise Metal device: the library was not "
       "compiled with Metal support"},
      {"no such repo",
       {.model_id = "x/y"},
       "candle embed model load failed: failed to download config.json: 404 for config.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(create_failure(*runtime, c.options, f.services()), c.expected);
  }
  // The config is valid JSON without hidden_size, so the load gets past the download and fails
  // when the fields are read.
  f.hub.repos["no/hidden"] = {{"config.json", R"({"vocab_size":1})"},
                              {"tokenizer.json", tokenizer_json()},
                              {"model.safetensors", ""}};
  const std::string missing = create_failure(*runtime, {.model_id = "no/hidden"}, f.services());
  // rfind with position 0 can match only at the start, so this is a prefix test; whatever the
  // parser adds after the field name is left open.
  EXPECT_EQ(missing.rfind("candle embed model load failed: failed to parse config.json: missing "
                          "field `hidden_size`",
                          0),
            0u)
      << missing;
  // None of the failures above got as far as building an encoder.
  EXPECT_EQ(f.builds, 0);
  // Empty options find a complete repo in the fake hub, so the error here comes from the default
  // builder and not from the files.
  EXPECT_EQ(create_failure(*runtime, {},
                           std::make_shared<const EmbedLoadServices>(
                               EmbedLoadServices{f.hub.opener(), default_bert_builder()})),
            "candle embed engine not available: compile with the `engine` feature");
}

float norm_of(const std::vector<float>& v) {
  float sum = 0;
  for (float x : v) sum += x * x;
  return std::sqrt(sum);
}

// Pooling is checked in two ways: equal texts in one batch give equal vectors, and a text embedded
// alone gives the same vector as beside a longer one.
TEST(CandleEmbed, VectorsAreUnitMeansOverEachTextsOwnMask) {
  auto runtime = make_runtime();
  Fixture f;
  auto provider = value_of(*runtime, CandleEmbedProvider::create({}, f.services()));
  ASSERT_TRUE(provider.has_value()) << provider.error().message();
  EXPECT_EQ((*provider)->model_id(), kDefaultEmbedModel);
  EXPECT_EQ((*provider)->dimensions(), kDims);
  auto three = value_of(*runtime, (*provider)->embed_texts({"ab", "a much longer text", "ab"}));
  ASSERT_TRUE(three.has_value()) << three.error().message();
  ASSERT_EQ(three->size(), 3u);
  // Exact equality is fair here, because both rows hold the same ids and the same padding and go
  // through the same arithmetic.
  EXPECT_EQ((*three)[0], (*three)[2]);
  for (const auto& v : *three) {
    ASSERT_EQ(v.size(), kDims);
    EXPECT_NEAR(norm_of(v), 1.0f, 1e-6f);
  }
  // The tokenizer pads "ab" to the long text's length; its vector must not change.
  auto alone = value_of(*runtime, (*provider)->embed_texts({"ab"}));
  ASSERT_TRUE(alone.has_value());
  // At one token per byte, the long text has 18 tokens, so "ab" got 16 pads in the batch and none
  // here. Unmasked, those pads would pull every component towards -8. The tolerance leaves room
  // for rounding.
  for (std::size_t d = 0; d < kDims; ++d) EXPECT_NEAR((*alone)[0][d], (*three)[0][d], 1e-5f);

  // One token more than the 32 positions: the text is refused rather than cut.
  auto too_long = value_of(*runtime, (*provider)->embed_texts({std::string(33, 'x')}));
  EXPECT_EQ(too_long.error().message(),
            "candle embed operation failed: model forward pass failed: sequence of 33 tokens "
            "exceeds max_position_embeddings 32");
}

// Follows the loaded encoder through unload, reload and a failed load. builds tells a real reload
// from an answer given without one.
TEST(CandleEmbed, SlotLifeCycle) {
  auto runtime = make_runtime();
  Fixture f;
  auto provider = *value_of(*runtime, CandleEmbedProvider::create({}, f.services()));
  EXPECT_TRUE(value_of(*runtime, provider->is_loaded()));
  (void)value_of(*runtime, provider->unload());
  EXPECT_FALSE(value_of(*runtime, provider->is_loaded()));
  // An empty list is answered without loading: the slot stays empty and builds stays at 1.
  auto empty = value_of(*runtime, provider->embed_texts({}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(value_of(*runtime, provider->is_loaded()));
  EXPECT_EQ(f.builds, 1);
  // Embedding a text loads the encoder again by itself, which makes the second build.
  auto one = value_of(*runtime, provider->embed({"ab"}));
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->model, kDefaultEmbedModel);
  EXPECT_TRUE(value_of(*runtime, provider->is_loaded()));
  EXPECT_EQ(f.builds, 2);
  EXPECT_EQ(provider->dimensions(), kDims);

  (void)value_of(*runtime, provider->unload());
  f.hub.refuse_open = true;
  // The message starts with "candle-embed error: ", which the texts from create() do not have; the
  // rest has the same form.
  auto failed = value_of(*runtime, provider->load());
  EXPECT_EQ(failed.error().message(),
            "candle-embed error: candle embed model load failed: failed to create HF API client: "
            "no home directory");
  EXPECT_FALSE(value_of(*runtime, provider->is_loaded()));
  // The failure is not remembered: once the hub opens again, the same provider loads.
  f.hub.refuse_open = false;
  EXPECT_TRUE(value_of(*runtime, provider->load()).has_value());
  EXPECT_TRUE(value_of(*runtime, provider->is_loaded()));
}

}  // namespace
}  // namespace candle_embed_test
