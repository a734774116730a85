// The Kokoro engine: its data-file readers with their limits, espeak-ng as a child process
// (missing, refusing, flooding, hanging), and synthesis on a graph with Kokoro's signature whose
// samples are the chosen style row followed by the token ids ÷ 1000, with a stand-in phonemizer
// that answers its input, so the ids are known.

#include "audio/tts/kokoro_engine.hpp"

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "../../onnx/onnx_graph.hpp"
#include "../../runtime/async_support.hpp"
#include "../../temp_dir.hpp"
#include "audio/tts/espeak_phonemizer.hpp"
#include "audio/tts/kokoro_assets.hpp"

namespace kokoro_engine_test {
namespace {

namespace fs = std::filesystem;
namespace g = vornek::test::onnx_graph;
using namespace vornek::audio::tts;
using vornek::runtime::testing::make_runtime;
using vornek::runtime::testing::value_of;
using vornek::testing::TempDir;

// Six keys are one character each, and "ə" and "ˈ" take two bytes each in UTF-8, so a reader that
// counted bytes instead of characters would drop them. The id 99 belongs to no other key, so it
// can only come from "ab".
constexpr const char* kVocabulary =
    R"({"model":{"vocab":{"$":0,"a":43,"b":44,"ə":83,"ˈ":156," ":16,"ab":99}}})";

// Lays the rows end to end, as a voice file does, and fills row r with r / 100 in all its columns.
// A single float therefore tells which row was picked: 0.02 can only be row 2.
std::vector<std::uint8_t> voice_bytes(std::size_t rows) {
  std::vector<float> values(rows * kKokoroStyleWidth);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t i = 0; i < kKokoroStyleWidth; ++i)
      values[r * kKokoroStyleWidth + i] = r / 100.0f;
  }
  // The floats are copied in the host's byte order, with no header before them, so three rows make
  // 3 × 256 × 4 = 3072 bytes.
  std::vector<std::uint8_t> bytes(values.size() * sizeof(float));
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// Kokoro's signature: waveform = concat(style × speed, ids ÷ 1000).
g::Graph kokoro_like_graph() {
  static const float thousand[1] = {1000.0f};
  g::Graph graph;
  // The token count is a named dimension, not a number, so that the same graph takes inputs of
  // different lengths. The style and speed shapes are fixed.
  graph.inputs = {g::value_info("input_ids", g::kInt64, {1, std::string("tokens")}),
                  g::value_info("style", g::kFloat, {1, 256}),
                  g::value_info("speed", g::kFloat, {1})};
  graph.initializers = {g::float_initializer("thousand", {1}, thousand)};
  // The ids are cast first because Div and Concat need their inputs to be of one type. Concat
  // joins along axis 1, so the waveform holds 256 style values and then one value per token.
  graph.nodes = {
      g::node("Mul", {"style", "speed"}, {"scaled"}),
      g::node("Cast", {"input_ids"}, {"ids_float"}, {g::int_attribute("to", g::kFloat)}),
      g::node("Div", {"ids_float", "thousand"}, {"ids_scaled"}),
      g::node("Concat", {"scaled", "ids_scaled"}, {"waveform"}, {g::int_attribute("axis", 1)})};
  graph.outputs = {g::value_info("waveform", g::kFloat, {1, std::string("samples")})};
  return graph;
}

using vornek::testing::write_file;

// A cache root holding the repository's graph, vocabulary and the af_bella voice (3 rows), and
// a phonemizer that answers its standard input.
struct KokoroFixture {
  // No file may be fetched: a miss goes to a closed loopback port, never to the Hub.
  struct HubOff {
    // Stays empty when the variable was not set, which is how the destructor tells "restore the
    // old value" from "remove it again".
    std::optional<std::string> saved;
    HubOff() {
      if (const char* value = std::getenv("HF_ENDPOINT")) saved = value;
      ::setenv("HF_ENDPOINT", "http://127.0.0.1:9", 1);
    }
    // The environment belongs to the whole process, so without this the closed port would still be
    // in force for tests that run later in the same binary.
    ~HubOff() {
      if (saved) {
        ::setenv("HF_ENDPOINT", saved->c_str(), 1);
      } else {
        ::unsetenv("HF_ENDPOINT");
      }
    }
  } hub_off;
  // Members are built in the order they are declared: the directory must exist before the path
  // below it is formed from it. As hub_off comes first, it is destroyed last, after the directory
  // is gone.
  TempDir dir{"vornek-kokoro"};
  fs::path repo = dir.path() / "cache" / kKokoroRepo;
  // Filled in by the constructor; settings() hands out copies, so a test can change its copy
  // without touching the fixture.
  EspeakSettings echo;

  KokoroFixture() {
    fs::create_directories((repo / kKokoroGraphFile).parent_path());
    g::write_model(repo / kKokoroGraphFile, kokoro_like_graph());
    write_file(repo / kKokoroVocabularyFile, kVocabulary);
    const auto voice = voice_bytes(3);
    write_file(repo / "voices" / "af_bella.bin",
               std::string_view(reinterpret_cast<const char*>(voice.data()), voice.size()));
    // The script replaces its shell with cat, so the text given to synthesize comes back unchanged
    // as its phonemes. It needs the execute permission set below to be started as a program.
    echo.program = dir.file("echo-phonemes");
    write_file(echo.program, "#!/bin/sh\nexec cat\n");
    fs::permissions(echo.program, fs::perms::owner_all);
  }
  // Names the cache root, not the repository folder: load_kokoro finds the repository below it by
  // kKokoroRepo.
  KokoroSettings settings() const { return {(dir.path() / "cache").string(), echo}; }
};

TEST(KokoroAssets, VocabularyReaderKeepsOneCharacterKeysAndRefusesTheRest) {
  auto vocabulary = read_phoneme_vocabulary(kVocabulary);
  ASSERT_TRUE(vocabulary.has_value()) << vocabulary.error();
  EXPECT_EQ(vocabulary->ids.size(), 6u);  // "ab" is two characters
  // The ids come in text order: a 43, ˈ 156, b 44, space 16, ə 83. The "x" is not in the
  // vocabulary and the byte 0xff is not valid UTF-8; both are dropped without an error.
  EXPECT_EQ(phoneme_ids(*vocabulary, "aˈb əx\xff"),
            (std::vector<std::int64_t>{43, 156, 44, 16, 83}));
  // Text beyond the limit is cut, not refused: 600 known characters give exactly kKokoroMaxTokens
  // ids.
  EXPECT_EQ(phoneme_ids(*vocabulary, std::string(600, 'a')).size(), kKokoroMaxTokens);
  // These are the first two bytes of a three-byte UTF-8 character. The text ends inside it, so it
  // gives no id, and the reader must not look past the end.
  EXPECT_EQ(phoneme_ids(*vocabulary, "\xe0\xa4"), (std::vector<std::int64_t>{}));
  struct Row {
    std::string text;
    std::string error;
  };
  // 2147483648 is 2^31, one more than a signed 32-bit integer holds, so ids are bounded above as
  // well as below. The last row is one byte over the limit and nothing but spaces; it gets the
  // size error, not the JSON one, so the size is checked first.
  const std::vector<Row> rows = {
      {"{", "tokenizer.json is not JSON"},
      {"[]", "tokenizer.json has no model.vocab object"},
      {R"({"model":{"vocab":[]}})", "tokenizer.json has no model.vocab object"},
      {R"({"model":{"vocab":{"a":-1}}})", "tokenizer.json: the id of 'a' is not a token id"},
      {R"({"model":{"vocab":{"a":2147483648}}})",
       "tokenizer.json: the id of 'a' is not a token id"},
      {R"({"model":{"vocab":{"a":"1"}}})", "tokenizer.json: the id of 'a' is not a token id"},
      {R"({"model":{"vocab":{"ab":1}}})", "tokenizer.json has no phoneme characters"},
      {std::string(kKokoroMaxVocabularyBytes + 1, ' '),
       "tokenizer.json is larger than 1048576 bytes"},
  };
  for (const Row& row : rows) {
    // Cut to 40 characters, since the last row is over a mebibyte long.
    SCOPED_TRACE(row.text.substr(0, 40));
    auto read = read_phoneme_vocabulary(row.text);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), row.error);
  }
}

TEST(KokoroAssets, VoiceFileIsWholeRowsAndStyleRowsFollowTheTokenCount) {
  auto voice = read_voice_file(voice_bytes(3));
  ASSERT_TRUE(voice.has_value()) << voice.error();
  EXPECT_EQ(voice->rows(), 3u);
  // The token count is the row index itself: one token reads row 1 and two read row 2. 99 tokens
  // lie past the three rows, so the last one, row 2, serves.
  EXPECT_EQ(voice->style_for(1)[0], 0.01f);
  EXPECT_EQ(voice->style_for(2)[255], 0.02f);
  EXPECT_EQ(voice->style_for(99)[0], 0.02f);
  // One row is 256 × 4 = 1024 bytes. The sizes are no row, one byte short of a row, one byte over
  // it, and a whole number of rows that is one row too many.
  for (std::size_t size :
       {std::size_t{0}, std::size_t{1023}, std::size_t{1025}, kKokoroMaxVoiceBytes + 1024}) {
    std::vector<std::uint8_t> bytes(size);
    auto read = read_voice_file(bytes);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), "voice file of " + std::to_string(size) +
                                " bytes is not 1 to 2048 rows of 256 float32 values");
  }
}

TEST(EspeakPhonemizer, RunsTheProgramAndBoundsIt) {
  TempDir dir("vornek-kokoro");
  // The default settings start the espeak-ng of the machine, so this part of the test needs it
  // installed.
  EspeakSettings real;
  auto phonemes = espeak_phonemes(real, "Hello there.\nHow are you?", "en-us");
  ASSERT_TRUE(phonemes.has_value()) << phonemes.error().text;
  EXPECT_NE(phonemes->find("h"), std::string::npos) << *phonemes;
  // The input has two lines, but the phonemes must come back as one, without a line break.
  EXPECT_EQ(phonemes->find('\n'), std::string::npos) << *phonemes;

  // yes writes without end, so this child never finishes by itself and must be stopped by the
  // output limit.
  const std::string flood = dir.file("flood");
  write_file(flood, "#!/bin/sh\nexec yes\n");
  fs::permissions(flood, fs::perms::owner_all);
  const std::string sleeper = dir.file("sleeper");
  write_file(sleeper, "#!/bin/sh\nexec sleep 30\n");
  fs::permissions(sleeper, fs::perms::owner_all);
  struct Row {
    EspeakSettings settings;
    std::string language;
    std::string text;
    bool missing;
  };
  // A bare name and a path that does not exist both count as not installed. "en us" is refused
  // with a text of its own, while "xx-nope" gets as far as the program, whose exit status is then
  // reported.
  const std::vector<Row> rows = {
      {{.program = "vornek-no-such-espeak"}, "en-us", "espeak-ng is not installed", true},
      {{.program = dir.file("absent")}, "en-us", "espeak-ng is not installed", true},
      {real, "en us", "unsupported language 'en us'", false},
      {real, "xx-nope", "espeak-ng exited with status 1 (language 'xx-nope')", false},
      {{.program = flood, .max_output_bytes = 4096},
       "en-us",
       "espeak-ng wrote more than 4096 bytes",
       false},
      {{.program = sleeper, .time_limit = std::chrono::milliseconds(100)},
       "en-us",
       "espeak-ng did not finish within 100 ms",
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto failed = espeak_phonemes(row.settings, "hi", row.language);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text, row.text);
    // Only an absent program sets engine_missing; a program that ran and failed, or a refused
    // language, must leave it unset.
    EXPECT_EQ(failed.error().engine_missing, row.missing);
  }
  EXPECT_FALSE(espeak_installed({.program = "vornek-no-such-espeak"}));
  EXPECT_TRUE(espeak_installed(real));
}

// The time limit holds past the end of the output too: a child that closes its standard output
// and runs on is killed at the limit, not waited for.
TEST(EspeakPhonemizer, AChildThatClosesItsOutputAndRunsOnIsKilledAtTheLimit) {
  TempDir dir("vornek-kokoro");
  const std::string lingerer = dir.file("lingerer");
  // The first exec closes the script's standard output, so the reader sees the end of the output
  // at once; the second keeps the process alive for 30 seconds.
  write_file(lingerer, "#!/bin/sh\nexec >&-\nexec sleep 30\n");
  fs::permissions(lingerer, fs::perms::owner_all);
  const auto started = std::chrono::steady_clock::now();
  auto failed = espeak_phonemes({.program = lingerer, .time_limit = std::chrono::milliseconds(200)},
                                "hi", "en-us");
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text, "espeak-ng did not finish within 200 ms");
  EXPECT_FALSE(failed.error().engine_missing);
  // Ten seconds lie far above the 200 ms limit, to allow for a slow machine, and far below the 30
  // seconds that waiting for the child would take.
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(KokoroEngine, SpeaksTheStyleRowOfItsTokenCountAndTheIds) {
  auto runtime = make_runtime();
  KokoroFixture fixture;
  auto model = value_of(*runtime, load_kokoro(fixture.settings()));
  ASSERT_TRUE(model.has_value()) << model.error().text;
  // "aˈb" is three tokens: row 2 of the voice (3 rows), then 0, a, ˈ, b, 0.
  auto audio = value_of(*runtime, (*model)->synthesize({"aˈb", "af_bella", std::nullopt}));
  ASSERT_TRUE(audio.has_value()) << audio.error().text;
  EXPECT_EQ(audio->sample_rate, kKokoroSampleRate);
  EXPECT_EQ(audio->channels, 1u);
  // 256 style values plus five ids: the three tokens and a 0 on either side of them.
  ASSERT_EQ(audio->samples.size(), 256u + 5);
  // The graph multiplies the style by the speed, so an unchanged 0.02 also shows that the speed
  // passed was 1.
  EXPECT_FLOAT_EQ(audio->samples[0], 0.02f);
  const std::vector<float> ids(audio->samples.begin() + 256, audio->samples.end());
  EXPECT_EQ(ids, (std::vector<float>{0, 0.043f, 0.156f, 0.044f, 0}));
  // One token: row 1; no voice at all is af_bella's.
  auto one = value_of(*runtime, (*model)->synthesize({"a", std::nullopt, "en-gb"}));
  ASSERT_TRUE(one.has_value()) << one.error().text;
  EXPECT_FLOAT_EQ(one->samples[0], 0.01f);
  // A voice names a file in the voices folder, so a name with a path separator is refused before
  // it can point elsewhere.
  for (const std::string voice : {"../af_bella", "a/b", ""}) {
    auto refused = value_of(*runtime, (*model)->synthesize({"a", voice, std::nullopt}));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text, "invalid voice '" + voice + "'");
  }
  // 1000 bytes are not a whole row. The load below still succeeds, as it does not check the voice
  // file; the error comes up only when a synthesis asks for that voice.
  fs::resize_file(fixture.repo / "voices" / "af_bella.bin", 1000);
  auto broken = value_of(*runtime, load_kokoro(fixture.settings()));
  ASSERT_TRUE(broken.has_value());
  auto unread = value_of(*runtime, (*broken)->synthesize({"a", "af_bella", std::nullopt}));
  ASSERT_FALSE(unread.has_value());
  EXPECT_EQ(unread.error().text,
            "voice file of 1000 bytes is not 1 to 2048 rows of 256 float32 values");
}

TEST(KokoroEngine, LoadFailuresNameTheirStep) {
  auto runtime = make_runtime();
  KokoroFixture fixture;
  // The fixture's files are all in place, so the absent program is the only thing that can fail
  // here.
  KokoroSettings no_espeak = fixture.settings();
  no_espeak.espeak.program = "vornek-no-such-espeak";
  auto missing = value_of(*runtime, load_kokoro(no_espeak));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text, "espeak-ng is not installed");
  EXPECT_TRUE(missing.error().engine_missing);

  write_file(fixture.repo / kKokoroVocabularyFile, "[]");
  auto vocabulary = value_of(*runtime, load_kokoro(fixture.settings()));
  ASSERT_FALSE(vocabulary.has_value());
  EXPECT_EQ(vocabulary.error().text, "tokenizer.json has no model.vocab object");

  // The vocabulary is put back before the graph is spoilt; otherwise the load would stop at the
  // vocabulary again and never reach the graph.
  write_file(fixture.repo / kKokoroVocabularyFile, kVocabulary);
  write_file(fixture.repo / kKokoroGraphFile, "not a graph");
  auto graph = value_of(*runtime, load_kokoro(fixture.settings()));
  ASSERT_FALSE(graph.has_value());
  // Only the prefix is compared, because the detail after it is not fixed here; a failure prints
  // the whole text.
  EXPECT_TRUE(graph.error().text.starts_with("onnx session failed: ")) << graph.error().text;
  EXPECT_FALSE(graph.error().engine_missing);
}

}  // namespace
}  // namespace kokoro_engine_test
