// The JSONL datasets: what a load accepts and refuses (with the path and line), and the batches:
// which rows a step takes, the prompt and completion texts, tokenization, masking and padding.
// The tokenizer is byte-level without merges, so a text's ids are its bytes.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../llm/torch_engine/fake_engine.hpp"
#include "../temp_dir.hpp"
#include "tokenizer/tokenizer.hpp"
#include "train/dataset.hpp"

namespace dataset_test {

namespace fs = std::filesystem;
namespace t = vornek::train;
using vornek::tensor::Device;

// Built once on first use and shared by the tests. The check inside the lambda is EXPECT because
// ASSERT returns without a value, which a lambda returning a pointer cannot do.
std::shared_ptr<const vornek::tokenizer::Tokenizer> byte_tokenizer() {
  static const auto tokenizer = [] {
    auto read = vornek::tokenizer::Tokenizer::from_json(
        vornek::llm::torch_engine::testing::tokenizer_json());
    EXPECT_TRUE(read) << read.error().message();
    return std::make_shared<const vornek::tokenizer::Tokenizer>(std::move(*read));
  }();
  return tokenizer;
}

// Gives the expected ids for plain text. Text holding ChatML markers needs tokenize_pair instead,
// since a marker is not encoded byte by byte.
std::vector<std::uint32_t> ids(std::string_view text) {
  return vornek::llm::torch_engine::testing::bytes_of(text);
}

// ChatML, as chat models write it.
constexpr const char* k_chatml =
    "{% for m in messages %}<|im_start|>{{ m.role }}\n{{ m.content }}<|im_end|>\n{% endfor %}"
    "{% if add_generation_prompt %}<|im_start|>assistant\n{% endif %}";

// Each helper writes its content to a fixed file name and loads it straight away, so a later call
// in the same test overwrites the earlier file. Expected messages can name the path in advance
// because the name never varies. GoogleTest creates a new fixture for each test, so the directory
// member is constructed anew as well.
class Datasets : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& content) {
    const std::string path = dir_.file(name).string();
    // Binary mode keeps line endings and invalid bytes as given. The unnamed stream is flushed and
    // closed at the end of the statement, before a loader opens the path.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // The defaults suit short rows on the CPU. The limit of 64 ids is above the longest conversation
  // used here, so only tests that call tokenize_pair with a smaller limit see text cut.
  std::expected<t::JsonlDataset, t::TrainError> sft(const std::string& content,
                                                    std::optional<std::string> tmpl = std::nullopt,
                                                    std::uint64_t max_seq_len = 64,
                                                    Device device = Device::cpu()) {
    return t::JsonlDataset::from_path(write("sft.jsonl", content), byte_tokenizer(), tmpl,
                                      max_seq_len, device, 0);
  }
  std::expected<t::RatedJsonlDataset, t::TrainError> rated(
      const std::string& content, std::optional<std::string> tmpl = std::nullopt) {
    return t::RatedJsonlDataset::from_path(write("rated.jsonl", content), byte_tokenizer(), tmpl,
                                           64, Device::cpu(), 0);
  }
  std::expected<t::PreferenceJsonlDataset, t::TrainError> preference(
      const std::string& content, std::optional<std::string> tmpl = std::nullopt) {
    return t::PreferenceJsonlDataset::from_path(write("pref.jsonl", content), byte_tokenizer(),
                                                tmpl, 64, Device::cpu(), 0);
  }
  // Names a file without creating it, which serves both for building expected messages and for a
  // path that has to be absent.
  std::string path(const std::string& name) const { return dir_.file(name).string(); }

  vornek::testing::TempDir dir_{"vornek-dataset"};
};

// Returns a marker text when the load succeeded, so an unexpected success appears as a readable
// mismatch and error() is not called on a value. It also checks the error kind, which the message
// comparison alone would not cover.
template <class D>
std::string failure(const std::expected<D, t::TrainError>& loaded) {
  if (loaded) return "(loaded)";
  EXPECT_EQ(loaded.error().kind(), t::TrainError::Kind::Dataset);
  return loaded.error().message();
}

// Covers the accepted row forms in one file: an object, a chat row with extra keys, and a
// positional array. In the array the order is messages, prompt, completion, so [null,"",""] is a
// row with empty texts, which is allowed. The last line has no newline and still counts.
TEST_F(Datasets, LinesAreCountedTrimmedAndReadInFileOrder) {
  const std::string lf =
      "{\"prompt\":\"a\",\"completion\":\"b\"}\n"
      "\n"
      "  \t \n"
      "{\"messages\":[{\"role\":\"user\",\"content\":\"hi\"},[\"assistant\",\"yo\"]],"
      "\"prompt\":\"ignored\",\"completion\":\"ignored\",\"id\":7,\"meta\":{\"x\":[1]}}\n"
      "[null,\"\",\"\"]";
  // The same content with Windows line endings has to give equal rows, so the carriage return must
  // not reach the parser's result or turn a blank line into a row.
  std::string crlf;
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  for (const std::string& content : {lf, crlf}) {
    auto loaded = sft(content);
    ASSERT_TRUE(loaded) << loaded.error().message();
    ASSERT_EQ(loaded->len(), 3u);
    EXPECT_FALSE(loaded->is_empty());
    EXPECT_EQ(loaded->rows()[0], t::SftExample(t::PromptCompletion{"a", "b"}));
    // When a row has both forms, messages win over prompt and completion, and the unknown keys id
    // and meta are skipped. A message may be an object or a [role, content] pair, even within one
    // conversation.
    EXPECT_EQ(loaded->rows()[1],
              t::SftExample(std::vector<t::ChatMessage>{{"user", "hi"}, {"assistant", "yo"}}));
    EXPECT_EQ(loaded->rows()[2], t::SftExample(t::PromptCompletion{"", ""}));
    EXPECT_EQ(loaded->settings().ignore_index, -100);
  }

  // Rated rows keep both prompt and messages after loading, unlike the rows above; which one is
  // used is settled when a batch is built. The array form here starts with the prompt, then
  // messages, completion and label.
  auto rows = rated(
      "{\"prompt\":\"p\",\"messages\":[{\"role\":\"user\",\"content\":\"u\"}],"
      "\"completion\":\"c\",\"label\":false}\n[null,[[\"user\",\"u\"]],\"c\",true]\n");
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->len(), 2u);
  EXPECT_EQ(rows->rows()[0].prompt, "p");
  EXPECT_TRUE(rows->rows()[0].messages);
  EXPECT_TRUE(rows->rows()[1].label);
  auto pairs = preference("{\"prompt\":\"p\",\"chosen\":\"c\",\"rejected\":\"r\"}");
  ASSERT_TRUE(pairs) << pairs.error().message();
  EXPECT_EQ(pairs->rows()[0].rejected, "r");
}

TEST_F(Datasets, RefusalsNameThePathAndTheLine) {
  const std::string p = path("sft.jsonl");
  const std::string rp = path("rated.jsonl");
  const std::string pp = path("pref.jsonl");
  const std::string good = "{\"prompt\":\"a\",\"completion\":\"b\"}\n";
  // Left without its closing brace so that a case can append the label.
  const std::string empty_messages = "{\"prompt\":\"a\",\"messages\":[],\"completion\":\"b\"";
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"bad row after two blank lines", sft("\n \n{\"prompt\":1}\n").error().message(),
       "dataset error: jsonl parse error at " + p +
           ":3: invalid type: integer `1`, expected a string at line 1 column 11"},
      {"byte-order mark", sft("\xEF\xBB\xBF" + good).error().message(),
       "dataset error: jsonl parse error at " + p + ":1: expected value at line 1 column 1"},
      {"prompt alone", failure(sft(good + "{\"prompt\":\"a\"}")),
       "dataset error: row at " + p +
           ":2 must have either `messages` or both `prompt` and `completion`"},
      {"empty messages", failure(sft("{\"messages\":[]}")),
       "dataset error: empty messages array at " + p + ":1"},
      {"empty messages, rated with a prompt", failure(rated(empty_messages + ",\"label\":true}")),
       "dataset error: empty messages array at " + rp + ":1"},
      {"empty messages, preference",
       failure(preference("{\"messages\":[],\"chosen\":\"c\",\"rejected\":\"r\"}")),
       "dataset error: empty messages array at " + pp + ":1"},
      {"rated without prompt or messages", failure(rated("{\"completion\":\"c\",\"label\":true}")),
       "dataset error: rated row at " + rp + ":1 must have either `prompt` or `messages`"},
      {"preference without prompt or messages",
       failure(preference("{\"chosen\":\"c\",\"rejected\":\"r\"}")),
       "dataset error: preference row at " + pp + ":1 must have either `prompt` or `messages`"},
      {"rated without label", failure(rated("{\"prompt\":\"p\",\"completion\":\"c\"}")),
       "dataset error: rated jsonl parse error at " + rp +
           ":1: missing field `label` at line 1 column 31"},
      {"rated label null", failure(rated("{\"prompt\":\"p\",\"completion\":\"c\",\"label\":null}")),
       "dataset error: rated jsonl parse error at " + rp +
           ":1: invalid type: null, expected a boolean at line 1 column 43"},
      {"rated label 1", failure(rated("{\"prompt\":\"p\",\"completion\":\"c\",\"label\":1}")),
       "dataset error: rated jsonl parse error at " + rp +
           ":1: invalid type: integer `1`, expected a boolean at line 1 column 40"},
      {"rated array too short", failure(rated("[\"p\"]")),
       "dataset error: rated jsonl parse error at " + rp +
           ":1: invalid length 2, expected struct RatedJsonlRow with 4 elements at line 1 "
           "column 5"},
      {"preference without rejected", failure(preference("{\"prompt\":\"p\",\"chosen\":\"c\"}")),
       "dataset error: preference jsonl parse error at " + pp +
           ":1: missing field `rejected` at line 1 column 27"},
      {"repeated prompt", failure(sft("{\"prompt\":\"a\",\"prompt\":\"b\",\"completion\":\"c\"}")),
       "dataset error: jsonl parse error at " + p +
           ":1: duplicate field `prompt` at line 1 column 22"},
      {"a message of one element", failure(sft("{\"messages\":[[\"user\"]]}")),
       "dataset error: jsonl parse error at " + p +
           ":1: invalid length 1, expected struct ChatMessage with 2 elements at line 1 column "
           "21"},
      {"a row array too long", failure(sft("[null,\"a\",\"b\",\"c\"]")),
       "dataset error: jsonl parse error at " + p + ":1: trailing characters at line 1 column 15"},
      {"a string line", failure(sft("\"row\"")),
       "dataset error: jsonl parse error at " + p +
           ":1: invalid type: string \"row\", expected struct JsonlRow at line 1 column 5"},
      {"text after the value", failure(sft(good + "{\"prompt\":\"a\",\"completion\":\"b\"} x")),
       "dataset error: jsonl parse error at " + p + ":2: trailing characters at line 1 column 33"},
      {"blank lines only", failure(sft("\n\n  \r\n")),
       "dataset error: jsonl file at " + p + " contains zero examples"},
      {"rated, zero examples", failure(rated("")),
       "dataset error: rated jsonl file at " + rp + " contains zero examples"},
      {"a bad line wins over a bad template", failure(sft(good + "{", "{% if %}")),
       "dataset error: jsonl parse error at " + p +
           ":2: EOF while parsing an object at line 1 column 1"},
  };
  for (const Case& c : cases) {
    // Adds the case name to a failure, which would otherwise show only the two texts.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text, c.expected);
  }

  const std::string absent = path("absent.jsonl");
  // The file does not exist, yet the error is about max_seq_len, so the limit is checked before
  // the file is read. The next call passes a valid limit and gets as far as the read error.
  EXPECT_EQ(failure(t::JsonlDataset::from_path(absent, byte_tokenizer(), std::nullopt, 0,
                                               Device::cpu(), 0)),
            "dataset error: max_seq_len must be > 0");
  EXPECT_EQ(failure(t::PreferenceJsonlDataset::from_path(absent, byte_tokenizer(), std::nullopt, 8,
                                                         Device::cpu(), 0)),
            "dataset error: failed to read preference jsonl at " + absent +
                ": No such file or directory (os error 2)");
  // The template is compiled at load time even though the only row never uses it. Just the prefix
  // is fixed; the engine's own wording after it merely has to be non-empty.
  const std::string compile = failure(sft(good, "{% if %}"));
  EXPECT_EQ(compile.rfind("dataset error: chat_template compile failed: ", 0), 0u) << compile;
  EXPECT_GT(compile.size(), std::string("dataset error: chat_template compile failed: ").size());
}

// The arguments are batch size, step and row count. Row i of a batch is (step × batch size + i)
// mod row count: for size 2, step 2 and five rows the start is 4, giving 4 and then 0. A batch
// larger than the dataset repeats rows, as in the fourth check.
TEST(DatasetRows, StepsTakeRowsCyclicallyInFileOrder) {
  using Rows = std::vector<std::size_t>;
  EXPECT_EQ(t::select_rows(2, 0, 5), (Rows{0, 1}));
  EXPECT_EQ(t::select_rows(2, 1, 5), (Rows{2, 3}));
  EXPECT_EQ(t::select_rows(2, 2, 5), (Rows{4, 0}));
  EXPECT_EQ(t::select_rows(5, 0, 3), (Rows{0, 1, 2, 0, 1}));
  // The start saturates at 2^64 − 1 and the sum wraps: (2^64 − 1) mod 7 = 1, then 0.
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  // Both rules matter to the result. A wrapping product would be 2^64 − 2, which is 0 mod 7, so
  // the first row would change; a sum that did not wrap would give 2 as the second row.
  EXPECT_EQ(t::select_rows(2, huge, 7), (Rows{huge % 7, 0}));
}

// What a run sees through the batch interface: three rows in batches of two walk round the file.
TEST_F(Datasets, ThreeRowsInBatchesOfTwoWalkRoundTheFile) {
  auto loaded =
      sft("{\"prompt\":\"p\",\"completion\":\"a\"}\n{\"prompt\":\"p\",\"completion\":\"b\"}\n"
          "{\"prompt\":\"p\",\"completion\":\"c\"}\n");
  ASSERT_TRUE(loaded) << loaded.error().message();
  // Binding to the base type sends the calls through the interface instead of the concrete class.
  const t::TrainingDataset<t::SftBatch>& source = *loaded;
  // Each row encodes to two ids, so the batch is 2 by 2 without padding and its values are the
  // rows joined. Step 1 starts at row 2 and wraps to row 0; step 2 starts at 4 mod 3 = 1.
  const char* expected[] = {"papb", "pcpa", "pbpc"};
  for (std::uint64_t step = 0; step < 3; ++step) {
    SCOPED_TRACE(step);
    auto batch = source.batch(2, step);
    ASSERT_TRUE(batch) << batch.error().message();
    EXPECT_EQ(batch->input_ids.shape, (std::vector<std::int64_t>{2, 2}));
    EXPECT_EQ(batch->input_ids.values, ids(expected[step]));
  }
}

TEST(DatasetTokens, PromptPositionsAreIgnoredAndTheEndIsCutAtMaxSeqLen) {
  // The prompt encodes to 5 ids and the whole text to 15: the first 8 are kept, the first 5
  // not trained.
  auto cut = t::tokenize_pair("Hello", "0123456789", *byte_tokenizer(), 8, -100);
  ASSERT_TRUE(cut) << cut.error().message();
  EXPECT_EQ(cut->input_ids, ids("Hello012"));
  EXPECT_EQ(cut->labels, (std::vector<std::int64_t>{-100, -100, -100, -100, -100, '0', '1', '2'}));
  // A prompt of ten ids already exceeds the limit of eight, so nothing of the completion is left
  // and no position is trained. This is a valid result, not an error.
  auto prompt_only = t::tokenize_pair("0123456789", "abc", *byte_tokenizer(), 8, -100);
  ASSERT_TRUE(prompt_only);
  EXPECT_EQ(prompt_only->labels, std::vector<std::int64_t>(8, -100));
  // The unusual ignore value shows that the masked labels come from the argument and not from a
  // constant.
  auto whole = t::tokenize_pair("ab", "c", *byte_tokenizer(), 8, -7);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->input_ids, ids("abc"));
  EXPECT_EQ(whole->labels, (std::vector<std::int64_t>{-7, -7, 'c'}));
  // 0xFF cannot occur in UTF-8. The prompt "ok" is valid, so the failure is reported for the
  // joined text.
  auto invalid = t::tokenize_pair("ok", "\xFF", *byte_tokenizer(), 8, -100);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message().rfind("dataset error: full tokenize failed: ", 0), 0u)
      << invalid.error().message();
}

TEST(DatasetTokens, CollatePadsOnTheRightToTheLongest) {
  // The second example has one id and is widened to three: ids 8, 2, 2 with pad id 2, mask 1, 0,
  // 0, and labels 8, -100, -100. Padding is therefore neither attended to nor trained. Values are
  // stored row after row.
  const std::vector<t::TokenizedExample> examples{{{5, 6, 7}, {-100, 6, 7}}, {{8}, {8}}};
  auto batch = t::collate(examples, 2, -100, Device::cpu());
  ASSERT_TRUE(batch);
  const std::vector<std::int64_t> shape{2, 3};
  EXPECT_EQ(batch->input_ids, (t::BatchTensor<std::uint32_t>{shape, {5, 6, 7, 8, 2, 2}, {}}));
  EXPECT_EQ(batch->attention_mask, (t::BatchTensor<std::uint32_t>{shape, {1, 1, 1, 1, 0, 0}, {}}));
  EXPECT_EQ(batch->labels, (t::BatchTensor<std::int64_t>{shape, {-100, 6, 7, 8, -100, -100}, {}}));

  // With nothing but empty examples the width is still 1, so the tensors do not get a zero
  // dimension; each row is a single masked pad.
  auto empty = t::collate({{}, {}, {}}, 9, -100, Device::cpu());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->input_ids.shape, (std::vector<std::int64_t>{3, 1}));
  EXPECT_EQ(empty->input_ids.values, (std::vector<std::uint32_t>{9, 9, 9}));
  EXPECT_EQ(empty->attention_mask.values, (std::vector<std::uint32_t>{0, 0, 0}));
  EXPECT_EQ(empty->labels.values, (std::vector<std::int64_t>{-100, -100, -100}));

  // The device is refused with the Tensor kind, which keeps it apart from errors in the data
  // itself.
  auto cuda = t::collate(examples, 2, -100, Device::cuda(0));
  ASSERT_FALSE(cuda);
  EXPECT_EQ(cuda.error().kind(), t::TrainError::Kind::Tensor);
}

// The prompt is the conversation before the first assistant turn, rendered with the generation
// prompt; the completion is the rest of the full rendering. Expected values are built from
// hand-written texts through tokenize_pair and collate, which have their own tests above.
TEST_F(Datasets, ConversationsSplitAtTheFirstAssistantTurn) {
  const std::string conversation =
      R"({"messages":[{"role":"system","content":"S"},{"role":"user","content":"U1"},)"
      R"({"role":"assistant","content":"A1"},{"role":"user","content":"U2"},)"
      R"({"role":"assistant","content":"A2"}]})"
      "\n"
      R"({"messages":[{"role":"assistant","content":"only"}]})"
      "\n"
      R"({"prompt":"P ","completion":"C"})";
  auto loaded = sft(conversation, k_chatml);
  ASSERT_TRUE(loaded) << loaded.error().message();
  auto batch = loaded->batch(3, 0);
  ASSERT_TRUE(batch) << batch.error().message();

  const std::string prompt0 =
      "<|im_start|>system\nS<|im_end|>\n<|im_start|>user\nU1<|im_end|>\n<|im_start|>assistant\n";
  // What follows the first assistant turn belongs to the completion, so the second user turn is
  // trained on too and not masked.
  const std::string completion0 =
      "A1<|im_end|>\n<|im_start|>user\nU2<|im_end|>\n<|im_start|>assistant\nA2<|im_end|>\n";
  // With no message before the assistant turn, only the generation prompt remains as the prompt.
  const std::string prompt1 = "<|im_start|>assistant\n";
  const std::string completion1 = "only<|im_end|>\n";
  // The byte tokenizer knows the ChatML markers as special tokens.
  const auto e0 = t::tokenize_pair(prompt0, completion0, *byte_tokenizer(), 64, -100);
  const auto e1 = t::tokenize_pair(prompt1, completion1, *byte_tokenizer(), 64, -100);
  const auto e2 = t::tokenize_pair("P ", "C", *byte_tokenizer(), 64, -100);
  ASSERT_TRUE(e0 && e1 && e2);
  // Pad id 0 and ignore value -100 have to agree with the loaded dataset, or the shorter rows
  // would differ in their padding.
  auto expected = t::collate({*e0, *e1, *e2}, 0, -100, Device::cpu());
  ASSERT_TRUE(expected);
  EXPECT_EQ(batch->input_ids, expected->input_ids);
  EXPECT_EQ(batch->attention_mask, expected->attention_mask);
  EXPECT_EQ(batch->labels, expected->labels);
  // The prompt/completion row took no template: its ids are its bytes.
  const std::size_t width = static_cast<std::size_t>(batch->input_ids.shape[1]);
  // Row 2 starts at 2 × width in the flat values; the rest of that row is padding, so only its
  // first three ids are compared.
  EXPECT_EQ(std::vector<std::uint32_t>(batch->input_ids.values.begin() + 2 * width,
                                       batch->input_ids.values.begin() + 2 * width + 3),
            ids("P C"));
  // Each marker becomes one id, so the conversation takes 61 ids for 161 bytes and stays below the
  // limit of 64.
  EXPECT_LT(e0->input_ids.size(), prompt0.size() + completion0.size());
}

TEST_F(Datasets, ChatRowsNeedATemplateAndAnAssistantTurn) {
  // The role is written with a capital A on purpose: role names are compared exactly, so this row
  // counts as having no assistant turn.
  const std::string chat = R"({"messages":[{"role":"user","content":"q"},)"
                           R"({"role":"Assistant","content":"a"}]})";
  // Loading succeeds without a template, and the missing template is reported only once a batch
  // has to render the row.
  auto without = sft(chat);
  ASSERT_TRUE(without);
  EXPECT_EQ(without->batch(1, 0).error().message(),
            "dataset error: chat-template messages row encountered but no chat_template was "
            "provided");
  auto no_assistant = sft(chat, k_chatml);
  ASSERT_TRUE(no_assistant);
  EXPECT_EQ(no_assistant->batch(1, 0).error().message(),
            "dataset error: messages row has no trailing assistant turn to train on");
  EXPECT_EQ(no_assistant->batch(0, 0).error().message(), "dataset error: batch_size must be > 0");

  // A template whose prompt part is not the start of the whole conversation: the completion is
  // the first assistant turn's own text.
  auto odd =
      sft(R"({"messages":[{"role":"user","content":"q"},{"role":"assistant","content":"a"}]})",
          "{% if add_generation_prompt %}ASK:{% endif %}"
          "{% for m in messages %}{{ m.content }};{% endfor %}");
  ASSERT_TRUE(odd) << odd.error().message();
  auto odd_batch = odd->batch(1, 0);
  ASSERT_TRUE(odd_batch) << odd_batch.error().message();
  EXPECT_EQ(odd_batch->input_ids.values, ids("ASK:q;a"));
  EXPECT_EQ(odd_batch->labels.values,
            (std::vector<std::int64_t>{-100, -100, -100, -100, -100, -100, 'a'}));

  // The template compiles, so the load passes; the exception it raises surfaces while the prompt
  // is rendered, and its text is kept in the error.
  auto failing =
      sft(R"({"messages":[{"role":"user","content":"q"},{"role":"assistant","content":"a"}]})",
          "{{ raise_exception('no system prompt') }}");
  ASSERT_TRUE(failing) << failing.error().message();
  const std::string render = failing->batch(1, 0).error().message();
  EXPECT_EQ(render.rfind("dataset error: chat_template render (prompt) failed: ", 0), 0u) << render;
  EXPECT_NE(render.find("no system prompt"), std::string::npos) << render;

  // Loading accepts the device without using it; the failure comes when the batch tensors are
  // made.
  auto cuda = sft("{\"prompt\":\"a\",\"completion\":\"b\"}", std::nullopt, 8, Device::cuda(0));
  ASSERT_TRUE(cuda);
  EXPECT_EQ(cuda->batch(1, 0).error().kind(), t::TrainError::Kind::Tensor);
}

// The first rated row has both prompt and messages, and the prompt is used without rendering.
TEST_F(Datasets, RatedAndPreferenceBatchesFollowThePromptWithTheCompletion) {
  auto r = rated(R"({"prompt":"P","messages":[{"role":"user","content":"ignored"}],)"
                 R"("completion":"ok","label":true})"
                 "\n"
                 R"({"messages":[{"role":"user","content":"U"}],"completion":"no","label":false})",
                 k_chatml);
  ASSERT_TRUE(r) << r.error().message();
  auto rb = r->batch(3, 0);
  ASSERT_TRUE(rb) << rb.error().message();
  // Two rows fill a batch of three by starting over, so the third flag repeats the first row's.
  EXPECT_EQ(rb->desirable, (t::BatchTensor<float>{{3}, {1.0f, 0.0f, 1.0f}, {}}));
  const auto width = static_cast<std::size_t>(rb->input_ids.shape[1]);
  EXPECT_EQ(
      std::vector<std::uint32_t>(rb->input_ids.values.begin(), rb->input_ids.values.begin() + 3),
      ids("Pok"));
  EXPECT_EQ(rb->labels.values[0], -100);
  EXPECT_EQ(rb->labels.values[1], 'o');
  // The completion follows the rendered prompt as raw text, without the end marker the template
  // would put after an assistant turn.
  auto prompt1 = t::tokenize_pair("<|im_start|>user\nU<|im_end|>\n<|im_start|>assistant\n", "no",
                                  *byte_tokenizer(), 64, -100);
  ASSERT_TRUE(prompt1);
  EXPECT_EQ(
      std::vector<std::uint32_t>(rb->input_ids.values.begin() + width,
                                 rb->input_ids.values.begin() + width + prompt1->input_ids.size()),
      prompt1->input_ids);
  auto unrendered =
      rated(R"({"messages":[{"role":"user","content":"U"}],"completion":"c","label":true})");
  ASSERT_TRUE(unrendered);
  EXPECT_EQ(unrendered->batch(1, 0).error().message(),
            "dataset error: rated messages row encountered but no chat_template was provided");

  // One row in a batch of two is taken twice. The chosen and rejected sides are padded separately:
  // "Qyes!" gives width 5 and "Qn" width 2, so the shorter side is not stretched to the longer and
  // its mask holds only ones.
  auto p = preference(R"({"prompt":"Q","chosen":"yes!","rejected":"n"})");
  ASSERT_TRUE(p) << p.error().message();
  auto pb = p->batch(2, 0);
  ASSERT_TRUE(pb) << pb.error().message();
  EXPECT_EQ(pb->chosen_input_ids.shape, (std::vector<std::int64_t>{2, 5}));
  EXPECT_EQ(pb->rejected_input_ids.shape, (std::vector<std::int64_t>{2, 2}));
  EXPECT_EQ(pb->chosen_input_ids.values, (ids("Qyes!Qyes!")));
  EXPECT_EQ(pb->chosen_labels.values,
            (std::vector<std::int64_t>{-100, 'y', 'e', 's', '!', -100, 'y', 'e', 's', '!'}));
  EXPECT_EQ(pb->rejected_attention_mask.values, (std::vector<std::uint32_t>{1, 1, 1, 1}));
  EXPECT_EQ(pb->rejected_labels.values, (std::vector<std::int64_t>{-100, 'n', -100, 'n'}));
  // Messages without a template load here as well and fail at the batch, with a message naming the
  // preference row.
  auto unrendered_pref =
      preference(R"({"messages":[{"role":"user","content":"U"}],"chosen":"c","rejected":"r"})");
  ASSERT_TRUE(unrendered_pref);
  EXPECT_EQ(unrendered_pref->batch(1, 0).error().message(),
            "dataset error: preference messages row encountered but no chat_template was "
            "provided");
}

}  // namespace dataset_test
