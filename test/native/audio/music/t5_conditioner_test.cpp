/*
 * Tests a T5 prompt conditioner with a fake Torch API whose encoder returns the token ids it
 * receives, so the embedding shows the tokenising, padding and cutting done before it. The
 * tokenizer is a fixture read from disk, and the expected ids depend on its vocabulary. The
 * failure test provokes tokenizer, encoder, configuration and text errors in turn and checks their
 * messages. build_numeric_conds is tested apart and needs neither the fakes nor the fixture.
 */
#include "audio/music/t5_conditioner.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../../temp_dir.hpp"
#include "unbuilt_torch_api.hpp"

namespace {

using vornek::audio::music::build_numeric_conds;
using vornek::audio::music::HostArray;
using vornek::audio::music::T5Conditioner;
using vornek::audio::music::T5Config;
using vornek::tensor::TensorError;

const std::string k_t5_tokenizer = std::string(VORNEK_MUSIC_FIXTURES) + "/t5_tokenizer.json";

// The encoder's output is the ids it was given, one per position: what the conditioner fed it.
class T5IdEchoEncoder final : public vornek::audio::music::TorchTextEncoder {
 public:
  std::expected<HostArray, TensorError> encode(std::span<const std::uint32_t> ids) override {
    // One channel per position: 64 ids give shape [1, 64, 1] and 64 values. A float holds integers
    // exactly up to 2^24, so small ids survive the cast and can be compared with ==.
    HostArray out{{1, static_cast<std::int64_t>(ids.size()), 1}, {}};
    for (const std::uint32_t id : ids) out.values.push_back(static_cast<float>(id));
    return out;
  }
};

class T5FakeWeights final : public vornek::audio::music::TorchWeightMap {
 public:
  std::expected<void, TensorError> insert(const std::string&,
                                          const vornek::tensor::WeightView&) override {
    return {};
  }
  std::size_t size() const override { return 0; }
  bool contains(std::string_view) const override { return false; }
};

class T5FakeApi final : public vornek::audio::music::testing::UnbuiltTorchApi {
 public:
  std::string scope;
  // Stays set after a failed build, because the error is copied out; reset it before a load that
  // should succeed.
  std::optional<TensorError> fail_with;

  std::unique_ptr<vornek::audio::music::TorchWeightMap> new_weight_map(
      vornek::tensor::TorchDtype) override {
    return std::make_unique<T5FakeWeights>();
  }
  std::expected<std::unique_ptr<vornek::audio::music::TorchTextEncoder>, TensorError>
  build_text_encoder(const T5Config&, const vornek::audio::music::TorchWeightMap&,
                     std::string_view s) override {
    // Copied into an owned string, since the view may not outlive the call, and recorded before
    // the failure check.
    scope = s;
    if (fail_with) return std::unexpected(*fail_with);
    return std::make_unique<T5IdEchoEncoder>();
  }
};

// The weights die when this returns, which works because the fake encoder keeps no reference to
// them. A failed load is recorded with EXPECT, as ASSERT needs a void function, and yields null,
// so callers must check the pointer.
std::unique_ptr<T5Conditioner> load_t5_conditioner(T5FakeApi& api, std::size_t max_length = 64) {
  T5FakeWeights weights;
  auto loaded = T5Conditioner::load(api, weights, "conditioner", T5Config::t5_base(),
                                    k_t5_tokenizer, max_length);
  EXPECT_TRUE(loaded) << loaded.error().message();
  return loaded ? std::move(*loaded) : nullptr;
}

// The flat values equal the id sequence only because the echo encoder's last dimension is 1.
std::vector<float> t5_ids_of(const vornek::audio::music::EncodedPrompt& prompt) {
  return prompt.embedding.values;
}

TEST(T5Conditioner, PadsAShortPromptToTheFullLengthAndMasksOnlyThePadding) {
  T5FakeApi api;
  auto conditioner = load_t5_conditioner(api);
  ASSERT_TRUE(conditioner);
  EXPECT_EQ(api.scope, "conditioner");
  auto encoded = conditioner->encode("a drum loop");
  ASSERT_TRUE(encoded) << encoded.error().message();
  EXPECT_EQ(encoded->embedding.shape, (std::vector<std::int64_t>{1, 64, 1}));
  // "▁a" "▁drum" "▁loop", then "</s>" (1), then "<pad>" (0) to the end.
  std::vector<float> ids = {45, 60, 63, 1};
  // Four real ids plus 60 pads make the default max_length of 64.
  ids.resize(64, 0.0f);
  EXPECT_EQ(t5_ids_of(*encoded), ids);
  // The end token counts as content, so the mask has four ones, not three.
  std::vector<float> mask(4, 1.0f);
  mask.resize(64, 0.0f);
  EXPECT_EQ(encoded->mask, mask);

  // The file's normaliser makes typographic punctuation plain before the vocabulary sees it.
  auto typographic = conditioner->encode(
      "\xE2\x80\x9C"
      "drum\xE2\x80\x9D\xE2\x80\xA6");
  // The typographic literal above is split in two because a hex escape takes every hex digit after
  // it: \x9C would otherwise swallow the d of "drum".
  auto plain = conditioner->encode("\"drum\"...");
  ASSERT_TRUE(typographic && plain);
  EXPECT_EQ(t5_ids_of(*typographic), t5_ids_of(*plain));
}

TEST(T5Conditioner, CutsALongPromptOnTheRightKeepingTheEndToken) {
  T5FakeApi api;
  auto conditioner = load_t5_conditioner(api);
  ASSERT_TRUE(conditioner);
  std::string prompt;
  // Gives 80 words, one token each, which with the end token is 17 more than the 64 places. The
  // result keeps "drum", 62 of the beats and the end token.
  for (int i = 0; i < 80; ++i) prompt += i == 0 ? "drum" : " beat";
  auto encoded = conditioner->encode(prompt);
  ASSERT_TRUE(encoded) << encoded.error().message();
  std::vector<float> ids(64, 62.0f);  // "▁beat"
  ids.front() = 60.0f;                // "▁drum"
  ids.back() = 1.0f;                  // "</s>"
  EXPECT_EQ(t5_ids_of(*encoded), ids);
  EXPECT_EQ(encoded->mask, std::vector<float>(64, 1.0f));
}

TEST(T5Conditioner, LoadAndEncodeFailuresCarryTheirCause) {
  const vornek::testing::TempDir dir("vornek-t5-conditioner");
  const std::string broken = dir.file("tokenizer.json").string();
  // The temporary stream closes at the end of this statement, so the cut-off JSON is on disk
  // before load reads it.
  std::ofstream(broken) << "{\"model\": ";
  T5FakeWeights weights;

  T5FakeApi api;
  auto missing = T5Conditioner::load(api, weights, "conditioner", T5Config::t5_base(),
                                     "/nonexistent/tokenizer.json", 64);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "tokenizer load failed: cannot read tokenizer file: /nonexistent/tokenizer.json: No "
            "such file or directory (os error 2)");
  auto invalid = T5Conditioner::load(api, weights, "conditioner", T5Config::t5_base(), broken, 64);
  ASSERT_FALSE(invalid);
  // Compares just the prefix, as the parser's own detail follows it.
  EXPECT_TRUE(invalid.error().message().starts_with(
      "tokenizer load failed: tokenizer.json is not valid JSON: "))
      << invalid.error().message();

  api.fail_with = TensorError::format("cannot find tensor conditioner.text_encoder.shared.weight");
  auto no_encoder =
      T5Conditioner::load(api, weights, "conditioner", T5Config::t5_base(), k_t5_tokenizer, 64);
  ASSERT_FALSE(no_encoder);
  // The encoder's error comes through unchanged, without the prefix that tokenizer errors get.
  EXPECT_EQ(no_encoder.error().message(),
            "cannot find tensor conditioner.text_encoder.shared.weight");
  api.fail_with.reset();

  T5Config wide_pad = T5Config::t5_base();
  // 2^32 is one past the largest 32-bit id; a plain narrowing would turn it into 0, which is the
  // fixture's real pad id.
  wide_pad.pad_token_id = std::int64_t{1} << 32;
  auto bad_pad = T5Conditioner::load(api, weights, "conditioner", wide_pad, k_t5_tokenizer, 64);
  ASSERT_FALSE(bad_pad);
  EXPECT_EQ(bad_pad.error().message(), "pad_token_id 4294967296 is not a 32-bit token id");

  auto conditioner = load_t5_conditioner(api);
  ASSERT_TRUE(conditioner);
  // 0xC3 opens a two-byte UTF-8 sequence, and the string ends before its second byte.
  auto not_text = conditioner->encode("drum \xC3");
  ASSERT_FALSE(not_text);
  EXPECT_EQ(not_text.error().message(),
            "tokenizer encode failed: cannot encode text: the text is not well-formed UTF-8");
}

TEST(T5Conditioner, NumericCondsRepeatTheSecondsOverTheBatch) {
  auto conds = build_numeric_conds(3, 0.0f, 30.0f);
  ASSERT_TRUE(conds) << conds.error().message();
  EXPECT_EQ(conds->seconds_start, (std::vector<float>{0.0f, 0.0f, 0.0f}));
  EXPECT_EQ(conds->seconds_total, (std::vector<float>{30.0f, 30.0f, 30.0f}));
  // A batch of zero is an error, not a pair of empty arrays.
  auto empty = build_numeric_conds(0, 0.0f, 30.0f);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "build_numeric_conds called with batch_size=0");
}

}  // namespace
