// A large batch is shared among threads: every encoding must equal the text encoded alone, and
// padding must still reach the batch's longest (run under ThreadSanitizer too).

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/tokenizer.hpp"

namespace vornek::tokenizer {
namespace {

// Checks that encoding a batch gives the same result as encoding its texts one at a time. The
// first test compares ids and offsets index by index over the corpus, for three fixtures. The
// other two build batches of 400 short texts with the odd ones at chosen places, to check padding
// and the error a batch returns.
const std::string k_batch_data = VORNEK_TOKENIZER_DATA;

// `part` `n` times over: the batches below hold about 32 KiB, which is shared among threads.
std::string repeated(std::string_view part, std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text += part;
  return text;
}

// Each line is one JSON string, so a text can hold line breaks in escaped form. A missing file
// yields no texts, which the caller's size check catches.
std::vector<std::string> batch_corpus() {
  std::ifstream in(k_batch_data + "/corpus.jsonl");
  std::vector<std::string> texts;
  for (std::string line; std::getline(in, line);) {
    texts.push_back(nlohmann::json::parse(line).get<std::string>());
  }
  return texts;
}

TEST(TokenizerBatchThreads, EveryEncodingEqualsTheTextAlone) {
  const std::vector<std::string> texts = batch_corpus();
  ASSERT_EQ(texts.size(), 2000u);
  for (const char* name : {"bpe_byte_level", "wordpiece", "unigram"}) {
    SCOPED_TRACE(name);
    const auto tokenizer = Tokenizer::from_file(k_batch_data + "/" + name + ".json");
    ASSERT_TRUE(tokenizer) << tokenizer.error().message();
    // Results must keep the input order, as entry i is compared with text i. The id lists can be
    // equal only while a fixture does not pad to the batch's longest.
    const auto batch = tokenizer->encode_batch(texts, true);
    ASSERT_TRUE(batch) << batch.error().message();
    ASSERT_EQ(batch->size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const auto alone = tokenizer->encode(texts[i], true);
      ASSERT_TRUE(alone);
      ASSERT_EQ((*batch)[i].ids, alone->ids) << i;
      ASSERT_EQ((*batch)[i].offsets, alone->offsets) << i;
    }
  }
}

TEST(TokenizerBatchThreads, PaddingReachesTheLongestOfAllThreads) {
  std::ifstream in(k_batch_data + "/wordpiece.json");
  nlohmann::json file = nlohmann::json::parse(in);
  // A length limit could cut the longest text and hide the difference in lengths.
  file["truncation"] = nullptr;
  file["padding"] = {{"strategy", "BatchLongest"},
                     {"direction", "Right"},
                     {"pad_to_multiple_of", nullptr},
                     {"pad_id", 0},
                     {"pad_type_id", 0},
                     {"pad_token", "[PAD]"}};
  const auto tokenizer = Tokenizer::from_json(file.dump());
  ASSERT_TRUE(tokenizer);
  // The longest text comes last, in the share of the last thread.
  const std::string_view words = "the water was long down day ";
  std::vector<std::string> texts(400, repeated(words, 3));
  texts.front() = "the";
  texts.back() = repeated(words, 4);
  const auto batch = tokenizer->encode_batch(texts, true);
  ASSERT_TRUE(batch);
  // Four repeats of six words plus [CLS] and [SEP] make 26 tokens; the middle texts have 20.
  const std::size_t longest = batch->back().size();
  EXPECT_GT(longest, 3u);
  for (const Encoding& e : *batch) {
    ASSERT_EQ(e.size(), longest);
    ASSERT_EQ(e.attention_mask.size(), longest);
  }
  // "the" encodes as [CLS], the, [SEP], so index 2 is its last real token and index 3 its first
  // padding.
  EXPECT_EQ(batch->front().attention_mask[2], 1);
  EXPECT_EQ(batch->front().attention_mask[3], 0);
}

TEST(TokenizerBatchThreads, TheFirstFailureInTextOrderIsTheBatchs) {
  const auto tokenizer = Tokenizer::from_file(k_batch_data + "/bpe_byte_level.json");
  ASSERT_TRUE(tokenizer);
  std::vector<std::string> texts(400, repeated("fine ", 16));
  // FF occurs nowhere in UTF-8, while C3 opens a two-byte character that the text's end cuts off.
  texts[390] = "bad \xFF";
  texts[20] = "bad \xC3";
  const auto batch = tokenizer->encode_batch(texts, true);
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().message(), "cannot encode text: the text is not well-formed UTF-8");
}

}  // namespace
}  // namespace vornek::tokenizer
