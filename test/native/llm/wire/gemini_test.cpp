/*
 * Reads Gemini replies, upload answers, token counts and file sizes, and compares each with an
 * exact expected result. Small helpers wrap a JSON fragment twice, once as the input and once as
 * the decoded text, so a table row shows just the part it is about. The reply and upload loops
 * decode a row, let `outcome` turn the result into text and compare two strings. Failure messages
 * carry a line and column, so changing a wrapper's text before the fragment moves the columns in
 * the failure rows built on it. The remaining tests fill records directly and call their
 * conversion methods.
 */
#include "llm/wire/gemini.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>

#include "llm/wire/gemini_codec.hpp"
#include "../../codec_outcome.hpp"

namespace wire_gemini_test {

namespace {

using namespace vornek::llm::wire;

// One row per reply text. An outcome starting with "=" is a success and gives the decoded
// record as compact JSON text (fields in declared order, none as null); any other outcome is
// the whole failure message.
struct Case {
  // Shown through SCOPED_TRACE when a row fails. The rows of a table share the same EXPECT line,
  // so this is what tells them apart.
  const char* label;
  // Owned text, because many rows are concatenated at run time. The table keeps it alive while the
  // spans made by `bytes` are in use.
  std::string input;
  // Compared in full, position included: an edit to `input` ahead of the failing place means
  // recounting the column here.
  std::string outcome;
};

// Views the characters without copying them, so `text` must outlive the span. The length comes
// from size(), not from a terminating zero, and an empty string gives an empty span, which is how
// the empty-body rows reach the reader.
std::span<const std::uint8_t> bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

using codec_test_support::outcome;

// Shared by rows whose inputs must be indistinguishable once decoded: `{}`, keys in the wrong
// case, top-level keys set to null and an unknown key that is skipped.
const std::string kNothing = R"(={"candidates":null,"usageMetadata":null,"modelVersion":null})";

// A reply with one candidate `candidate`, and what it decodes to around the candidate's text.
std::string candidate_reply(const std::string& candidate) {
  // The text before the candidate is 15 characters long, so the candidate starts at column 16. A
  // `null` there ends at column 19, which is the column the null-candidate row expects.
  return R"({"candidates":[)" + candidate + "]}";
}
// The `=` that marks success is added here. The part and grounding forms are built through this
// helper and so must not add one of their own.
std::string candidate_decoded(const std::string& candidate) {
  return R"(={"candidates":[)" + candidate + R"(],"usageMetadata":null,"modelVersion":null})";
}
// A reply whose one candidate holds the one part `part`, and what it decodes to around the
// part's text.
std::string part_reply(const std::string& part) {
  // The part starts at column 37, after 15 characters from candidate_reply and 21 from this
  // wrapper. A wrong scalar is reported at its last character, a missing key at the closing brace
  // of its object, and a repeated key at the closing quote of its second appearance:
  // `{"text":"a","text"` is 18 characters, so that row expects 36 + 18 = 54.
  return candidate_reply(R"({"content":{"parts":[)" + part + "]}}");
}
// The three nulls after the part stand for keys that part_reply does not send. The two helpers
// have to change together: sending a `role` there would need the same value here.
std::string part_decoded(const std::string& part) {
  return candidate_decoded(R"({"content":{"parts":[)" + part +
                           R"(],"role":null},"finishReason":null,"groundingMetadata":null})");
}
// A reply whose one candidate has grounding metadata `grounding`, and what it decodes to.
std::string grounding_reply(const std::string& grounding) {
  // The grounding text starts at column 37, after 15 + 21 characters. In
  // `{"webSearchQueries":null}` the null follows 20 more and is 4 long, hence column 36 + 20 + 4 =
  // 60 in its row.
  return candidate_reply(R"({"groundingMetadata":)" + grounding + "}");
}
std::string grounding_decoded(const std::string& grounding) {
  return candidate_decoded(R"({"content":null,"finishReason":null,"groundingMetadata":)" +
                           grounding + "}");
}
// The usage text starts at column 18. For the count above u32, 17 characters of wrapper, 19 up to
// the number and its 10 digits give column 46.
std::string usage_reply(const std::string& usage) {
  return R"({"usageMetadata":)" + usage + "}";
}
std::string usage_decoded(const std::string& usage) {
  return R"(={"candidates":null,"usageMetadata":)" + usage + R"(,"modelVersion":null})";
}
// Gives `[[]]` for depth 2. `args` already lies within seven open containers (reply, candidates,
// candidate, content, parts, part, call), so 120 more make 127 and pass, while the 121st makes 128
// and fails at column 36 + 35 + 121 = 192. The 300 levels under `promptFeedback` pass because the
// skipped value of an unknown key is not held to that limit. A depth of 0 gives empty text, which
// is not a JSON value.
std::string nested_arrays(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Both readers apply the same rules: every row is read as a body and as an event payload.
TEST(WireGeminiResponse, FromSliceAndFromStrTable) {
  // Null is treated in three ways. An optional field such as `parts` reads null and absence alike;
  // a defaulted one such as `thought` or `webSearchQueries` takes its default when absent but
  // fails on null; a required one such as a call's `name` fails on both. In the array form fields
  // go by position, and defaulted ones may be left off the end: `["t",null]` is a whole part, yet
  // `["t"]` fails, because `functionCall` has no default even though its key may be absent from an
  // object.
  const Case cases[] = {
      // The input as a whole.
      {"empty input", "", "EOF while parsing a value at line 1 column 0"},
      {"white space only", "\n\n ", "EOF while parsing a value at line 3 column 1"},
      {"an HTML page", "<html><head><title>Error 404</title></head></html>",
       "expected value at line 1 column 1"},
      {"empty object, everything absent", "{}", kNothing},
      {"white space after the value", "{} \r\n\t ", kNothing},
      {"a second value after it", "{} {}", "trailing characters at line 1 column 4"},
      {"a number for the reply", "1",
       "invalid type: integer `1`, expected struct GeminiResponse at line 1 column 1"},
      {"a whole reply",
       R"({"candidates":[{"content":{"parts":[{"text":"Hi"},{"functionCall":{"name":"f",)"
       R"("args":{"b":1,"a":[true]}}}],"role":"model"},"finishReason":"STOP","index":0}],)"
       R"("usageMetadata":{"promptTokenCount":3,"candidatesTokenCount":2,"totalTokenCount":5},)"
       R"("modelVersion":"gemini-x","responseId":"r"})",
       R"(={"candidates":[{"content":{"parts":[{"text":"Hi","functionCall":null,"thought":false,)"
       R"("thoughtSignature":null},{"text":null,"functionCall":{"name":"f","args":{"a":[true],)"
       R"("b":1}},"thought":false,"thoughtSignature":null}],"role":"model"},)"
       R"("finishReason":"STOP","groundingMetadata":null}],"usageMetadata":)"
       R"({"promptTokenCount":3,"candidatesTokenCount":2,"totalTokenCount":5},)"
       R"("modelVersion":"gemini-x"})"},
      {"keys match case and all", R"({"ModelVersion":"x","modelversion":"y"})", kNothing},
      {"an unknown key with a deeply nested value",
       R"({"promptFeedback":)" + nested_arrays(300) + "}", kNothing},
      // Null is missing, for every key that may be absent.
      {"all three top keys null", R"({"candidates":null,"usageMetadata":null,"modelVersion":null})",
       kNothing},
      {"content, finishReason and groundingMetadata null",
       candidate_reply(R"({"content":null,"finishReason":null,"groundingMetadata":null})"),
       candidate_decoded(R"({"content":null,"finishReason":null,"groundingMetadata":null})")},
      {"parts and role null", candidate_reply(R"({"content":{"parts":null,"role":null}})"),
       candidate_decoded(R"({"content":{"parts":null,"role":null},"finishReason":null,)"
                         R"("groundingMetadata":null})")},
      {"parts missing is not an empty list", candidate_reply(R"({"content":{}})"),
       candidate_decoded(R"({"content":{"parts":null,"role":null},"finishReason":null,)"
                         R"("groundingMetadata":null})")},
      {"empty candidates", R"({"candidates":[]})",
       R"(={"candidates":[],"usageMetadata":null,"modelVersion":null})"},
      {"a candidate that is null", R"({"candidates":[null]})",
       "invalid type: null, expected struct GeminiCandidate at line 1 column 19"},
      {"finishReason not a string", candidate_reply(R"({"finishReason":1})"),
       "invalid type: integer `1`, expected a string at line 1 column 32"},
      // Parts.
      {"a part with every key null but thought",
       part_reply(R"({"text":null,"functionCall":null,"thoughtSignature":null})"),
       part_decoded(R"({"text":null,"functionCall":null,"thought":false,)"
                    R"("thoughtSignature":null})")},
      {"only thought and its signature", part_reply(R"({"thought":true,"thoughtSignature":"s"})"),
       part_decoded(R"({"text":null,"functionCall":null,"thought":true,"thoughtSignature":"s"})")},
      {"thought null", part_reply(R"({"text":"t","thought":null})"),
       "invalid type: null, expected a boolean at line 1 column 62"},
      {"thought as a string", part_reply(R"({"thought":"true"})"),
       "invalid type: string \"true\", expected a boolean at line 1 column 53"},
      {"text twice", part_reply(R"({"text":"a","text":"b"})"),
       "duplicate field `text` at line 1 column 54"},
      {"a part that is null", part_reply("null"),
       "invalid type: null, expected struct GeminiPart at line 1 column 40"},
      // Function calls.
      {"args without name", part_reply(R"({"functionCall":{"args":{}}})"),
       "missing field `name` at line 1 column 63"},
      {"name null", part_reply(R"({"functionCall":{"name":null}})"),
       "invalid type: null, expected a string at line 1 column 64"},
      {"name alone", part_reply(R"({"functionCall":{"name":"f"}})"),
       part_decoded(R"({"text":null,"functionCall":{"name":"f","args":null},"thought":false,)"
                    R"("thoughtSignature":null})")},
      {"args null", part_reply(R"({"functionCall":{"name":"f","args":null}})"),
       part_decoded(R"({"text":null,"functionCall":{"name":"f","args":null},"thought":false,)"
                    R"("thoughtSignature":null})")},
      {"args a string", part_reply(R"({"functionCall":{"name":"f","args":"x"}})"),
       part_decoded(R"({"text":null,"functionCall":{"name":"f","args":"x"},"thought":false,)"
                    R"("thoughtSignature":null})")},
      {"args a number", part_reply(R"({"functionCall":{"name":"f","args":-2.5}})"),
       part_decoded(R"({"text":null,"functionCall":{"name":"f","args":-2.5},"thought":false,)"
                    R"("thoughtSignature":null})")},
      {"args nested to the limit",
       part_reply(R"({"functionCall":{"name":"f","args":)" + nested_arrays(120) + "}}"),
       part_decoded(R"({"text":null,"functionCall":{"name":"f","args":)" + nested_arrays(120) +
                    R"(},"thought":false,"thoughtSignature":null})")},
      {"args nested past the limit",
       part_reply(R"({"functionCall":{"name":"f","args":)" + nested_arrays(121) + "}}"),
       "recursion limit exceeded at line 1 column 192"},
      // Grounding.
      {"empty groundingMetadata gives two empty lists", grounding_reply("{}"),
       grounding_decoded(R"({"webSearchQueries":[],"groundingChunks":[]})")},
      {"webSearchQueries null", grounding_reply(R"({"webSearchQueries":null})"),
       "invalid type: null, expected a sequence at line 1 column 60"},
      {"groundingChunks null", grounding_reply(R"({"groundingChunks":null})"),
       "invalid type: null, expected a sequence at line 1 column 59"},
      {"a query that is not a string", grounding_reply(R"({"webSearchQueries":["q",1]})"),
       "invalid type: integer `1`, expected a string at line 1 column 62"},
      {"chunks with and without web",
       grounding_reply(R"({"webSearchQueries":["q"],"groundingChunks":[{},{"web":null},)"
                       R"({"web":{"uri":"u","title":"t"}},{"web":{"uri":"v"}}]})"),
       grounding_decoded(R"({"webSearchQueries":["q"],"groundingChunks":[{"web":null},)"
                         R"({"web":null},{"web":{"uri":"u","title":"t"}},)"
                         R"({"web":{"uri":"v","title":null}}]})")},
      {"web with title but no uri",
       grounding_reply(R"({"groundingChunks":[{"web":{"title":"t"}}]})"),
       "missing field `uri` at line 1 column 76"},
      // Token counts.
      {"counts missing and null", usage_reply(R"({"promptTokenCount":null})"),
       usage_decoded(R"({"promptTokenCount":null,"candidatesTokenCount":null,)"
                     R"("totalTokenCount":null})")},
      {"count at the u32 limit", usage_reply(R"({"totalTokenCount":4294967295})"),
       usage_decoded(R"({"promptTokenCount":null,"candidatesTokenCount":null,)"
                     R"("totalTokenCount":4294967295})")},
      {"count above u32", usage_reply(R"({"totalTokenCount":4294967296})"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 46"},
      {"count with a fraction", usage_reply(R"({"totalTokenCount":1.5})"),
       "invalid type: floating point `1.5`, expected u32 at line 1 column 39"},
      {"count written as a whole float", usage_reply(R"({"totalTokenCount":12.0})"),
       "invalid type: floating point `12.0`, expected u32 at line 1 column 40"},
      {"count negative", usage_reply(R"({"totalTokenCount":-1})"),
       "invalid value: integer `-1`, expected u32 at line 1 column 38"},
      // The array form.
      {"array form of the reply", R"([null,null,"v"])",
       R"(={"candidates":null,"usageMetadata":null,"modelVersion":"v"})"},
      {"array form of the reply too short", "[]",
       "invalid length 0, expected struct GeminiResponse with 3 elements at line 1 column 2"},
      {"array form of the reply too long", "[null,null,null,null]",
       "trailing characters at line 1 column 17"},
      {"array form of a candidate, grounding left out", candidate_reply("[null,\"STOP\"]"),
       candidate_decoded(R"({"content":null,"finishReason":"STOP","groundingMetadata":null})")},
      {"array form of a candidate too short", candidate_reply("[null]"),
       "invalid length 1, expected struct GeminiCandidate with 3 elements at line 1 column 21"},
      {"array form of content too short", candidate_reply("[[null]]"),
       "invalid length 1, expected struct GeminiContent with 2 elements at line 1 column 22"},
      {"array form of a part, thought and signature left out", part_reply(R"(["t",null])"),
       part_decoded(R"({"text":"t","functionCall":null,"thought":false,)"
                    R"("thoughtSignature":null})")},
      {"array form of a part too short", part_reply(R"(["t"])"),
       "invalid length 1, expected struct GeminiPart with 4 elements at line 1 column 41"},
      {"array form of a function call of one element", part_reply(R"({"functionCall":["f"]})"),
       "invalid length 1, expected struct GeminiFunctionCall with 2 elements at line 1 column "
       "57"},
      {"array form of usage too short", usage_reply("[1,2]"),
       "invalid length 2, expected struct GeminiUsageMetadata with 3 elements at line 1 column "
       "22"},
      {"array form of grounding and a chunk, all left out", grounding_reply("[[],[[]]]"),
       grounding_decoded(R"({"webSearchQueries":[],"groundingChunks":[{"web":null}]})")},
      {"array form of web, one string element",
       grounding_reply(R"({"groundingChunks":[{"web":["u"]}]})"),
       grounding_decoded(R"({"webSearchQueries":[],"groundingChunks":)"
                         R"([{"web":{"uri":"u","title":null}}]})")},
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports all the rows that differ.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(outcome(GeminiResponse::from_slice(bytes(c.input))), c.outcome);
    // The same expected text serves both readers, so an error position may not depend on whether
    // the input came as bytes or as a string.
    EXPECT_EQ(outcome(GeminiResponse::from_str(c.input)), c.outcome);
  }
}

TEST(WireGeminiUsageMetadata, TokenUsageCountsMissingAsZero) {
  // The total of 9 is deliberately not 3 + 0: the check below would fail if the total were summed
  // from the other counts instead of copied from its own field.
  GeminiUsageMetadata usage{
      .prompt_token_count = 3, .candidates_token_count = std::nullopt, .total_token_count = 9};
  // The extra parentheses keep the preprocessor from splitting the braced list at its commas into
  // further macro arguments.
  EXPECT_EQ(usage.token_usage(), (vornek::llm::TokenUsage{3, 0, 9, 0, 0, 0, 0}));
  // Filling in the count changes the second number alone; the total stays at 9.
  usage.candidates_token_count = 6;
  EXPECT_EQ(usage.token_usage(), (vornek::llm::TokenUsage{3, 6, 9, 0, 0, 0, 0}));
}

// The outcome when `file` is present but none of its fields has a value. `{"file":{}}`, a file of
// explicit nulls and the array form `[[]]` all lead to it.
const std::string kNoFile =
    R"(={"file":{"name":null,"uri":null,"mimeType":null,"sizeBytes":null,"displayName":null}})";

TEST(WireUploadEnvelope, FromSliceTable) {
  // `file` itself is required and may not be null, while each of its five fields may be missing.
  // That carries over to the array form: a file may stop after any of the tested lengths 0, 2 and
  // 5, but the envelope needs its one element. A sixth element fails as trailing characters at
  // column 23, where `"x"` begins. `sizeBytes` has to be a JSON string; the number 5 is refused
  // here, and turning the text into a number is left to `size()`.
  const Case cases[] = {
      {"empty body", "", "EOF while parsing a value at line 1 column 0"},
      {"an HTML page", "<html></html>", "expected value at line 1 column 1"},
      {"a whole answer",
       R"({"file":{"name":"files/abc","displayName":"a.png","mimeType":"image/png",)"
       R"("sizeBytes":"42","createTime":"2024-01-01T00:00:00Z","uri":"https://x/files/abc",)"
       R"("state":"ACTIVE"}})",
       R"(={"file":{"name":"files/abc","uri":"https://x/files/abc","mimeType":"image/png",)"
       R"("sizeBytes":"42","displayName":"a.png"}})"},
      {"only uri", R"({"file":{"uri":"u"}})",
       R"(={"file":{"name":null,"uri":"u","mimeType":null,"sizeBytes":null,)"
       R"("displayName":null}})"},
      {"an empty file object", R"({"file":{}})", kNoFile},
      {"every field null",
       R"({"file":{"name":null,"uri":null,"mimeType":null,"sizeBytes":null,)"
       R"("displayName":null}})",
       kNoFile},
      {"file missing", R"({"name":"x"})", "missing field `file` at line 1 column 12"},
      {"file null", R"({"file":null})",
       "invalid type: null, expected struct GeminiFile at line 1 column 12"},
      {"file a string", R"({"file":"x"})",
       "invalid type: string \"x\", expected struct GeminiFile at line 1 column 11"},
      {"sizeBytes as a number", R"({"file":{"sizeBytes":5}})",
       "invalid type: integer `5`, expected a string at line 1 column 22"},
      {"uri as an object", R"({"file":{"uri":{}}})",
       "invalid type: map, expected a string at line 1 column 15"},
      {"uri twice", R"({"file":{"uri":"a","uri":"b"}})",
       "duplicate field `uri` at line 1 column 24"},
      {"unknown keys of both records skipped",
       R"({"extra":[{"a":1}],"file":{"videoMetadata":{"d":[1,2]},"uri":"u"},"more":null})",
       R"(={"file":{"name":null,"uri":"u","mimeType":null,"sizeBytes":null,)"
       R"("displayName":null}})"},
      {"text after the answer", R"({"file":{}} x)", "trailing characters at line 1 column 13"},
      // The array form.
      {"array form without its element", "[]",
       "invalid length 0, expected struct UploadEnvelope with 1 element at line 1 column 2"},
      {"array form, file of no elements", "[[]]", kNoFile},
      {"array form, file of two elements", R"([["n","u"]])",
       R"(={"file":{"name":"n","uri":"u","mimeType":null,"sizeBytes":null,)"
       R"("displayName":null}})"},
      {"array form, file of all five", R"([["n","u","m","7","d"]])",
       R"(={"file":{"name":"n","uri":"u","mimeType":"m","sizeBytes":"7","displayName":"d"}})"},
      {"array form, file of six", R"([["n","u","m","7","d","x"]])",
       "trailing characters at line 1 column 23"},
      {"array form, envelope of two", "[[],1]", "trailing characters at line 1 column 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Upload answers are read here from bytes alone, unlike the replies above, which go through
    // two readers.
    EXPECT_EQ(outcome(UploadEnvelope::from_slice(bytes(c.input))), c.outcome);
  }
}

TEST(WireGeminiFile, SizeReadsUnsignedDecimalText) {
  struct Row {
    // None stands for an answer without `sizeBytes`, which is a different input from an empty
    // string although both give no size.
    std::optional<std::string> size_bytes;
    // None is distinct from zero: the text "0" must give 0, while unreadable text must give no
    // value.
    std::optional<std::uint64_t> size;
  };
  // The whole text must be decimal digits after at most one plus sign, so "+42" gives 42 while
  // "++1", " 1" and "12ab" give nothing. The largest u64 is still read; the number one above it
  // gives none rather than wrapping round to 0.
  const Row rows[] = {
      {"42", 42},
      {"+42", 42},
      {"0", 0},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-1", std::nullopt},
      {"+-1", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {"12ab", std::nullopt},
      {" 1", std::nullopt},
      {"18446744073709551616", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.size_bytes.value_or("(none)"));
    // A new record for each row, so no value is carried over from the row before.
    GeminiFile file;
    file.size_bytes = row.size_bytes;
    EXPECT_EQ(file.size(), row.size);
  }
}

}  // namespace

}  // namespace wire_gemini_test
