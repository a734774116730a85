// What the goldens do not reach: load failures, the file's truncation and padding with each
// encoding's attention mask, added tokens with their flags, id look-ups, and streaming decode.
// Expected values were taken from the files' own library on the same inputs.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tokenizer/stream_decoder.hpp"
#include "tokenizer/tokenizer.hpp"

namespace vornek::tokenizer {
namespace {

using nlohmann::json;

const std::string k_fixture_dir = VORNEK_TOKENIZER_DATA;

json fixture(const std::string& name) {
  std::ifstream in(k_fixture_dir + "/" + name + ".json");
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str());
}

Tokenizer load(const json& file) {
  auto tokenizer = Tokenizer::from_json(file.dump());
  EXPECT_TRUE(tokenizer) << tokenizer.error().message();
  return std::move(*tokenizer);
}

std::vector<std::pair<std::size_t, std::size_t>> offsets_of(const Encoding& e) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (const Offset& o : e.offsets) out.emplace_back(o.begin, o.end);
  return out;
}

using U8s = std::vector<std::uint8_t>;
using U32s = std::vector<std::uint32_t>;

TEST(TokenizerLoad, FailuresNameTheFieldOrTheType) {
  json nmt = fixture("unigram");
  nmt["normalizer"] = {{"type", "Nmt"}};
  json nested_nmt = fixture("unigram");
  nested_nmt["normalizer"]["normalizers"][1] = {{"type", "Nmt"}};
  json scripts = fixture("wordpiece");
  scripts["pre_tokenizer"] = {{"type", "UnicodeScripts"}};
  json word_level = fixture("wordpiece");
  word_level["model"]["type"] = "WordLevel";
  json ctc = fixture("wordpiece");
  ctc["decoder"] = {{"type", "CTC"}};
  json bad_regex = fixture("bpe_byte_level");
  bad_regex["pre_tokenizer"]["pretokenizers"][0]["pattern"]["Regex"] = "(?<=a";
  json bad_merge = fixture("bpe_byte_level");
  bad_merge["model"]["merges"][0] = "nonesuch t";
  json missing_special = fixture("bpe_byte_fallback");
  missing_special["post_processor"]["special_tokens"] = json::object();
  json deep = {{"type", "Lowercase"}};
  for (int i = 0; i < 20; ++i) deep = {{"type", "Sequence"}, {"normalizers", json::array({deep})}};
  json too_deep = fixture("wordpiece");
  too_deep["normalizer"] = deep;
  json bad_flag = fixture("wordpiece");
  bad_flag["added_tokens"][0]["special"] = "yes";

  const struct {
    const char* name;
    std::string text;
    std::string message;
  } cases[] = {
      {"normalizer", nmt.dump(), "unsupported normalizer type 'Nmt'"},
      {"normalizer in a sequence", nested_nmt.dump(), "unsupported normalizer type 'Nmt'"},
      {"pre-tokenizer", scripts.dump(), "unsupported pre-tokenizer type 'UnicodeScripts'"},
      {"model", word_level.dump(), "unsupported model type 'WordLevel'"},
      {"decoder", ctc.dump(), "unsupported decoder type 'CTC'"},
      {"regex", bad_regex.dump(),
       "invalid tokenizer.json: pre_tokenizer.pretokenizers[0].pattern.Regex: the pattern does "
       "not compile: "},
      {"merge", bad_merge.dump(),
       "invalid tokenizer.json: model.merges[0]: 'nonesuch' is not in the vocabulary"},
      {"template", missing_special.dump(),
       "invalid tokenizer.json: post_processor.single[0]: the special token '<s>' is not among "
       "special_tokens"},
      {"nesting", too_deep.dump(), "invalid tokenizer.json: normalizer"},
      {"flag", bad_flag.dump(),
       "invalid tokenizer.json: added_tokens[0].special: expected true or false"},
      {"no model", "{}", "invalid tokenizer.json: model: missing"},
      {"not an object", "[]", "invalid tokenizer.json: (root): expected an object"},
      {"not JSON", "{\"model\": ", "tokenizer.json is not valid JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto loaded = Tokenizer::from_json(c.text);
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().message().starts_with(c.message)) << loaded.error().message();
  }
  const auto deep_error = Tokenizer::from_json(too_deep.dump()).error().message();
  EXPECT_TRUE(deep_error.ends_with("sequences nest too deeply")) << deep_error;
  EXPECT_EQ(Tokenizer::from_json(nmt.dump()).error().kind(), TokenizerError::Kind::Unsupported);

  const auto missing = Tokenizer::from_file("/nonexistent/tokenizer.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "cannot read tokenizer file: /nonexistent/tokenizer.json: No such file or directory "
            "(os error 2)");
}

TEST(TokenizerEncode, RefusesTextThatIsNotUtf8) {
  const Tokenizer t = load(fixture("bpe_byte_level"));
  const auto encoded = t.encode("ab\xC3", true);
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error().message(), "cannot encode text: the text is not well-formed UTF-8");
}

TEST(TokenizerEncode, AnUnknownTokenMissingFromTheVocabularyFailsWhenNeeded) {
  json file = fixture("bpe_byte_fallback");
  file["model"]["byte_fallback"] = false;
  file["model"]["vocab"].erase("<unk>");
  file["added_tokens"].erase(0);
  const Tokenizer t = load(file);
  EXPECT_TRUE(t.encode("the", true));
  const auto encoded = t.encode("the æ¥", true);
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error().message(),
            "cannot encode text: the unknown token '<unk>' is not in the vocabulary");
}

TEST(TokenizerEncode, BatchPadsToTheLongestAndMasksThePadding) {
  json file = fixture("wordpiece");
  file["padding"] = {{"strategy", "BatchLongest"}, {"direction", "Right"},
                     {"pad_to_multiple_of", 4},    {"pad_id", 0},
                     {"pad_type_id", 0},           {"pad_token", "[PAD]"}};
  file["truncation"] = {
      {"direction", "Left"}, {"max_length", 6}, {"strategy", "LongestFirst"}, {"stride", 0}};
  const Tokenizer t = load(file);
  const std::vector<std::string> texts = {"the water was long down day", "the"};
  const auto batch = t.encode_batch(texts, true);
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), 2u);
  // Cut from the left to six with the two special tokens, then padded to a multiple of four.
  const Encoding& first = (*batch)[0];
  EXPECT_EQ(first.ids, (U32s{2, 428, 500, 465, 423, 3, 0, 0}));
  EXPECT_EQ(first.tokens, (std::vector<std::string>{"[CLS]", "was", "long", "down", "day", "[SEP]",
                                                    "[PAD]", "[PAD]"}));
  EXPECT_EQ(offsets_of(first),
            (std::vector<std::pair<std::size_t, std::size_t>>{
                {0, 0}, {10, 13}, {14, 18}, {19, 23}, {24, 27}, {0, 0}, {0, 0}, {0, 0}}));
  EXPECT_EQ(first.attention_mask, (U8s{1, 1, 1, 1, 1, 1, 0, 0}));
  EXPECT_EQ(first.special_tokens_mask, (U8s{1, 0, 0, 0, 0, 1, 1, 1}));
  const Encoding& second = (*batch)[1];
  EXPECT_EQ(second.ids, (U32s{2, 421, 3, 0, 0, 0, 0, 0}));
  EXPECT_EQ(second.attention_mask, (U8s{1, 1, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(second.type_ids, (U32s(8, 0)));

  // Alone, a text is padded only to the multiple.
  const auto single = t.encode("the", true);
  ASSERT_TRUE(single);
  EXPECT_EQ(single->ids, (U32s{2, 421, 3, 0}));
  EXPECT_EQ(single->attention_mask, (U8s{1, 1, 1, 0}));
  // Without special tokens the whole length is the text's.
  const auto plain = t.encode("the water was long down day", false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->ids, (U32s{421, 414, 428, 500, 465, 423, 0, 0}));
}

TEST(TokenizerEncode, FixedPaddingOnTheLeftTakesThePadTypeId) {
  json file = fixture("wordpiece");
  file["truncation"] = nullptr;
  file["padding"] = {{"strategy", {{"Fixed", 5}}},
                     {"direction", "Left"},
                     {"pad_to_multiple_of", nullptr},
                     {"pad_id", 0},
                     {"pad_type_id", 1},
                     {"pad_token", "[PAD]"}};
  const Tokenizer t = load(file);
  const std::vector<std::string> texts = {"the water", "the"};
  const auto batch = t.encode_batch(texts, true);
  ASSERT_TRUE(batch);
  EXPECT_EQ((*batch)[0].ids, (U32s{0, 2, 421, 414, 3}));
  EXPECT_EQ((*batch)[0].attention_mask, (U8s{0, 1, 1, 1, 1}));
  EXPECT_EQ((*batch)[0].type_ids, (U32s{1, 0, 0, 0, 0}));
  EXPECT_EQ((*batch)[1].ids, (U32s{0, 0, 2, 421, 3}));
  EXPECT_EQ((*batch)[1].attention_mask, (U8s{0, 0, 1, 1, 1}));
  EXPECT_EQ((*batch)[1].special_tokens_mask, (U8s{1, 1, 1, 0, 1}));
}

TEST(TokenizerEncode, TruncationLeavingNoRoomForSpecialTokensFails) {
  json file = fixture("wordpiece");
  file["truncation"]["max_length"] = 1;
  const auto encoded = load(file).encode("the", true);
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error().message(),
            "cannot encode text: the truncation length 1 leaves no room for the 2 special tokens");
}

// The added tokens of the BERT fixture and three more: one that takes the spaces around it, one
// matched after lower-casing, one only as a whole word. The ids the file gives are ignored
// where the files' library assigns others.
Tokenizer with_added_tokens() {
  json file = fixture("wordpiece");
  file["truncation"] = nullptr;
  const auto token = [](const char* content, bool single_word, bool strip, bool normalized) {
    return json{{"id", 99999},     {"content", content}, {"single_word", single_word},
                {"lstrip", strip}, {"rstrip", strip},    {"normalized", normalized},
                {"special", false}};
  };
  file["added_tokens"].push_back(token("<tag>", false, true, false));
  file["added_tokens"].push_back(token("Dog", false, false, true));
  file["added_tokens"].push_back(token("cat", true, false, false));
  return load(file);
}

TEST(TokenizerAddedTokens, FlagsDecideWhereAndHowTheyMatch) {
  const Tokenizer t = with_added_tokens();
  const struct {
    const char* text;
    U32s ids;
    std::vector<std::string> tokens;
    std::vector<std::pair<std::size_t, std::size_t>> offsets;
  } cases[] = {
      {"a  <tag>  b",
       {2, 43, 1377, 44, 3},
       {"[CLS]", "a", "  <tag>  ", "b", "[SEP]"},
       {{0, 0}, {0, 1}, {1, 10}, {10, 11}, {0, 0}}},
      {"hot DOG dogs",
       {2, 50, 934, 1378, 1378, 61, 3},
       {"[CLS]", "h", "##ot", "dog", "dog", "s", "[SEP]"},
       {{0, 0}, {0, 1}, {1, 3}, {4, 7}, {8, 11}, {11, 12}, {0, 0}}},
      {"cat catalog the cat. bobcat _cat",
       {2, 1379, 45, 781, 827, 243, 235, 421, 1379, 18, 44, 243, 992, 781, 41, 45, 781, 3},
       {"[CLS]", "cat", "c", "##at", "##al", "##o", "##g", "the", "cat", ".", "b", "##o", "##bc",
        "##at", "_", "c", "##at", "[SEP]"},
       {{0, 0},
        {0, 3},
        {4, 5},
        {5, 7},
        {7, 9},
        {9, 10},
        {10, 11},
        {12, 15},
        {16, 19},
        {19, 20},
        {21, 22},
        {22, 23},
        {23, 25},
        {25, 27},
        {28, 29},
        {29, 30},
        {30, 32},
        {0, 0}}},
      {"[CLS]x[SEP]",
       {2, 2, 66, 3, 3},
       {"[CLS]", "[CLS]", "x", "[SEP]", "[SEP]"},
       {{0, 0}, {0, 5}, {5, 6}, {6, 11}, {0, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto e = t.encode(c.text, true);
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_EQ(e->ids, c.ids);
    EXPECT_EQ(e->tokens, c.tokens);
    EXPECT_EQ(offsets_of(*e), c.offsets);
    // Only the post-processor's tokens count as special, not those found in the text.
    EXPECT_EQ(e->special_tokens_mask.front(), 1);
    EXPECT_EQ(e->special_tokens_mask[1], 0);
  }
}

TEST(TokenizerAddedTokens, LookUpsAndDecodingSeeThem) {
  const Tokenizer t = with_added_tokens();
  EXPECT_EQ(t.token_to_id("<tag>"), 1377u);
  EXPECT_EQ(t.token_to_id("Dog"), 1378u);
  EXPECT_EQ(t.token_to_id("dog"), std::nullopt);
  EXPECT_EQ(t.token_to_id("[SEP]"), 3u);
  EXPECT_EQ(t.token_to_id("the"), 421u);
  EXPECT_EQ(t.id_to_token(1379), "cat");
  EXPECT_EQ(t.id_to_token(1378), "dog");  // a normalised token decodes as matched
  EXPECT_EQ(t.id_to_token(99999), std::nullopt);
  EXPECT_EQ(t.vocab_size(), 1380u);
  const U32s ids = {2, 1378, 1, 3};
  EXPECT_EQ(t.decode(ids, false), "[CLS] dog [UNK] [SEP]");
  EXPECT_EQ(t.decode(ids, true), "dog");
}

// Streams `ids` through a StreamDecoder: the pieces it hands out, the flush last.
std::vector<std::string> stream(const Tokenizer& t, const U32s& ids) {
  StreamDecoder decoder(t, true);
  std::vector<std::string> pieces;
  for (const std::uint32_t id : ids) pieces.push_back(decoder.step(id));
  pieces.push_back(decoder.flush());
  return pieces;
}

TEST(TokenizerStream, ACharacterSplitAcrossTokensArrivesWhole) {
  // "é" is the bytes C3 A9: byte-level tokens "Ã" and "©", or byte-fallback tokens.
  const Tokenizer byte_level = load(fixture("bpe_byte_level"));
  const U32s split_e = {*byte_level.token_to_id("a"), *byte_level.token_to_id("\xC3\x83"),
                        *byte_level.token_to_id("\xC2\xA9"), *byte_level.token_to_id("b")};
  EXPECT_EQ(stream(byte_level, split_e), (std::vector<std::string>{"a", "", "\xC3\xA9", "b", ""}));

  const Tokenizer fallback = load(fixture("bpe_byte_fallback"));
  const U32s bytes = {*fallback.token_to_id("<0xC3>"), *fallback.token_to_id("<0xA9>")};
  EXPECT_EQ(stream(fallback, bytes), (std::vector<std::string>{"", "\xC3\xA9", ""}));
  // A stream that ends inside the character hands out the decoder's replacement at the end.
  EXPECT_EQ(stream(fallback, {bytes[0]}), (std::vector<std::string>{"", "\xEF\xBF\xBD"}));
  // A later byte that makes the run ill-formed turns the "é" already handed out into three
  // replacements: what the flush hands out still begins on a character.
  const U32s spoilt = {bytes[0], bytes[1], *fallback.token_to_id("<0xFF>"),
                       *fallback.token_to_id("b")};
  EXPECT_EQ(stream(fallback, spoilt), (std::vector<std::string>{"", "\xC3\xA9", "", "",
                                                                "\xEF\xBF\xBD\xEF\xBF\xBD"
                                                                "b"}));
}

TEST(TokenizerStream, PiecesJoinToTheWholeDecodingWithItsSpaces) {
  for (const char* name : {"bpe_byte_fallback", "unigram", "bpe_byte_level", "wordpiece"}) {
    SCOPED_TRACE(name);
    const Tokenizer t = load(fixture(name));
    const std::string text = "Hello world, the caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC is open";
    const auto e = t.encode(text, true);
    ASSERT_TRUE(e);
    std::string joined;
    for (const std::string& piece : stream(t, e->ids)) joined += piece;
    EXPECT_EQ(joined, t.decode(e->ids, true));
    // Decoding token by token would lose the spaces SentencePiece decoders strip from a lone
    // first token; the stream keeps them.
    EXPECT_NE(joined.find("world"), std::string::npos);
    EXPECT_NE(joined.find(" the"), std::string::npos);
  }
}

// Each step decodes only a window of the stream; the pieces must still join to the decoding of
// the whole, over long streams: a text of thousands of tokens with characters of two to four
// bytes, and random ids, which split characters between tokens, spell ill-formed bytes and put
// skipped special tokens where the window would begin.
TEST(TokenizerStream, ALongStreamJoinsToTheWholeDecoding) {
  std::string text;
  for (int i = 0; i < 400; ++i) {
    text += "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 number " + std::to_string(i) +
            (i % 7 == 0 ? ",\n" : " ");
  }
  const auto joined = [](const Tokenizer& t, const U32s& ids) {
    std::string out;
    for (const std::string& piece : stream(t, ids)) out += piece;
    return out;
  };
  const Tokenizer byte_level = load(fixture("bpe_byte_level"));
  const auto e = byte_level.encode(text, false);
  ASSERT_TRUE(e);
  ASSERT_GT(e->ids.size(), 4000u);
  EXPECT_EQ(joined(byte_level, e->ids), text);

  std::mt19937 random(7);
  for (const char* name : {"bpe_byte_level", "bpe_roberta", "bpe_prefix", "unigram", "wordpiece"}) {
    SCOPED_TRACE(name);
    const Tokenizer t = load(fixture(name));
    std::uniform_int_distribution<std::uint32_t> id(0,
                                                    static_cast<std::uint32_t>(t.vocab_size()) - 1);
    U32s ids(3000);
    for (std::uint32_t& each : ids) each = id(random);
    EXPECT_EQ(joined(t, ids), t.decode(ids, true));
  }
}

}  // namespace
}  // namespace vornek::tokenizer
