/*
 * Checks how the parts of a completion are read from JSON: tool calls, reasoning traces, token
 * usage, timings, citations and artifacts. Most tables go to expect_outcomes together with the
 * reader they exercise, which compares the text of the result with the row. Artifacts have their
 * own loop, because each row is read both alone and inside a list, and their kind tag is also read
 * by itself as an index. The tables mainly differ in what may be left out, in object form and in
 * positional array form, and this is where a change to a reader shows up first.
 */
#include <gtest/gtest.h>

#include <expected>
#include <span>
#include <string>

#include "../codec_outcome.hpp"
#include "llm/completion_codec.hpp"
#include "llm/content/content_codec.hpp"
#include "llm/token_usage_codec.hpp"

namespace completion_records_test {

namespace {

using vornek::codec::CodecError;
using vornek::codec::JsonValue;
using namespace vornek::llm;

// One row per input: JSON text, parsed to the JsonValue the reader takes, and the outcome: "="
// and what was read as compact text (fields in declaration order, absent values as null, an
// absent optional record as null), or the whole failure message, which carries no position.
using Row = codec_test_support::OutcomeRow;

using codec_test_support::expect_outcomes;
using codec_test_support::outcome;

// `arguments` is free JSON that must be present but may be null: `"arguments":null` is kept as
// null, while leaving the key out fails. A string holding JSON is not parsed, so `"{\"a\":1}"`
// comes back as the same string and not as an object.
const Row kToolCallRows[] = {
    {"empty list", "[]", "=[]"},
    {"null is no list", "null", "invalid type: null, expected a sequence"},
    {"arguments kept as given, a string of JSON stays a string",
     R"([{"id":"c1","name":"f","arguments":{"b":[1]}},{"id":"c2","name":"g","arguments":"{\"a\":1}"}])",
     R"(=[{"id":"c1","name":"f","arguments":{"b":[1]}},)"
     R"({"id":"c2","name":"g","arguments":"{\"a\":1}"}])"},
    {"arguments null", R"([{"id":"c","name":"f","arguments":null}])",
     R"(=[{"id":"c","name":"f","arguments":null}])"},
    {"arguments missing", R"([{"id":"c","name":"f"}])", "missing field `arguments`"},
    {"all missing", R"([{"x":1}])", "missing field `id`"},
    {"array form", R"([["c","f",[1]]])", R"(=[{"id":"c","name":"f","arguments":[1]}])"},
    {"array form of two", R"([["c","f"]])",
     "invalid length 2, expected struct ToolCall with 3 elements"},
};

TEST(CompletionRecords, ToolCallListTable) {
  // The list reader is used, so inputs are arrays of calls and null is a failure, not an empty
  // list.
  expect_outcomes(kToolCallRows, &ToolCall::deserialize_list);
}

// Here null as the whole input means no trace and succeeds as `=null`. In an object `signature`
// and `effort` may be left out, but the array form needs all four positions: `["t",null,true]`
// fails with length 3, and `["t",null,true,null]` reads. `redacted` has no default and takes a
// boolean, so 1 is refused.
const Row kReasoningRows[] = {
    {"text and redacted", R"({"text":"t","redacted":false})",
     R"(={"text":"t","signature":null,"redacted":false,"effort":null})"},
    {"every field", R"({"effort":"high","redacted":true,"signature":"s","text":""})",
     R"(={"text":"","signature":"s","redacted":true,"effort":"high"})"},
    {"redacted missing", R"({"text":"t","signature":"s"})", "missing field `redacted`"},
    {"both required missing", "{}", "missing field `text`"},
    {"null is no trace", "null", "=null"},
    {"redacted a number", R"({"text":"t","redacted":1})",
     "invalid type: integer `1`, expected a boolean"},
    {"array form, nulls for the optional ones", R"(["t",null,true,null])",
     R"(={"text":"t","signature":null,"redacted":true,"effort":null})"},
    {"array form without effort", R"(["t",null,true])",
     "invalid length 3, expected struct ReasoningTrace with 4 elements"},
};

TEST(CompletionRecords, ReasoningTraceTable) {
  expect_outcomes(kReasoningRows, &ReasoningTrace::deserialize);
}

// Expected both from the object with three counts and from `[10,20,30]`. The four counts not given
// read as 0, not null, unlike the optional fields of the other records.
constexpr const char* kUsage102030 =
    R"(={"prompt_tokens":10,"completion_tokens":20,"total_tokens":30,"reasoning_tokens":0,)"
    R"("cached_input_tokens":0,"audio_input_tokens":0,"audio_output_tokens":0})";

// The array form may stop early once the three required counts are there: three, five and seven
// elements read, with the rest set to 0. Two elements fail, and the message still names the full
// seven. The total is taken as given and not compared with the parts, so 1 and 2 with a total of
// 99 read without failure.
const Row kUsageRows[] = {
    {"the three required counts",
     R"({"prompt_tokens":10,"completion_tokens":20,"total_tokens":30})", kUsage102030},
    {"every count, total not checked",
     R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":99,"reasoning_tokens":4,)"
     R"("cached_input_tokens":5,"audio_input_tokens":6,"audio_output_tokens":7})",
     R"(={"prompt_tokens":1,"completion_tokens":2,"total_tokens":99,"reasoning_tokens":4,)"
     R"("cached_input_tokens":5,"audio_input_tokens":6,"audio_output_tokens":7})"},
    {"total missing", R"({"prompt_tokens":1,"completion_tokens":2})",
     "missing field `total_tokens`"},
    {"empty object", "{}", "missing field `prompt_tokens`"},
    {"null is no usage", "null", "=null"},
    {"array of three", "[10,20,30]", kUsage102030},
    {"array of five", "[1,2,3,4,5]",
     R"(={"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"reasoning_tokens":4,)"
     R"("cached_input_tokens":5,"audio_input_tokens":0,"audio_output_tokens":0})"},
    {"array of seven", "[1,2,3,4,5,6,7]",
     R"(={"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"reasoning_tokens":4,)"
     R"("cached_input_tokens":5,"audio_input_tokens":6,"audio_output_tokens":7})"},
    {"array of two", "[10,20]", "invalid length 2, expected struct TokenUsage with 7 elements"},
    {"array of eight", "[1,2,3,4,5,6,7,8]", "invalid length 8, expected fewer elements in array"},
    {"largest count", R"([4294967295,0,0])",
     R"(={"prompt_tokens":4294967295,"completion_tokens":0,"total_tokens":0,)"
     R"("reasoning_tokens":0,"cached_input_tokens":0,"audio_input_tokens":0,)"
     R"("audio_output_tokens":0})"},
    {"2^32 as JavaScript sends it", "[4294967296.0,0,0]",
     "invalid type: floating point `4294967296.0`, expected u32"},
    {"a fraction", "[2.5,0,0]", "invalid type: floating point `2.5`, expected u32"},
    {"negative", R"({"prompt_tokens":-1,"completion_tokens":0,"total_tokens":0})",
     "invalid value: integer `-1`, expected u32"},
    {"a string", R"("x")", "invalid type: string \"x\", expected struct TokenUsage"},
};

TEST(CompletionRecords, TokenUsageTable) {
  // Takes one record, not a list; the array inputs are one usage written by position.
  expect_outcomes(kUsageRows, &TokenUsage::deserialize);
}

// All three times may be absent, so `{}` reads to three nulls, yet the array form still needs
// three positions: `[1,2]` fails where `[1,null,3]` reads. The values are 64 bits wide, and the
// last row holds the largest, 2^64 - 1, which must come back digit for digit; a detour through a
// double would round it.
const Row kTimingRows[] = {
    {"empty object", "{}", R"(={"queue_ms":null,"execution_ms":null,"total_ms":null})"},
    {"some known", R"({"total_ms":5,"queue_ms":null,"x":1})",
     R"(={"queue_ms":null,"execution_ms":null,"total_ms":5})"},
    {"array of three", "[1,null,3]", R"(={"queue_ms":1,"execution_ms":null,"total_ms":3})"},
    {"array of two", "[1,2]", "invalid length 2, expected struct RequestTiming with 3 elements"},
    {"negative", R"({"queue_ms":-1})", "invalid value: integer `-1`, expected u64"},
    {"a number", "5", "invalid type: integer `5`, expected struct RequestTiming"},
    {"total alone", R"({"total_ms":1500})",
     R"(={"queue_ms":null,"execution_ms":null,"total_ms":1500})"},
    {"total null", R"({"total_ms":null})",
     R"(={"queue_ms":null,"execution_ms":null,"total_ms":null})"},
    {"a fraction", R"({"queue_ms":2.5})", "invalid type: floating point `2.5`, expected u64"},
    {"a string", R"({"execution_ms":"5"})", "invalid type: string \"5\", expected u64"},
    {"largest", R"({"total_ms":18446744073709551615})",
     R"(={"queue_ms":null,"execution_ms":null,"total_ms":18446744073709551615})"},
};

TEST(CompletionRecords, RequestTimingTable) {
  expect_outcomes(kTimingRows, &RequestTiming::deserialize);
}

// Expected from an object with just `url` and from an array of six, where the seventh position,
// `metadata`, is left out.
constexpr const char* kCitationU =
    R"(=[{"url":"u","title":null,"snippet":null,"start":null,"end":null,"document_id":null,)"
    R"("metadata":null}])";

// `metadata` is the one position the array form may drop: six elements read, five fail, eight are
// too many. Offsets take a whole number in float form, so 4294967296.0 reads as 4294967296,
// whereas the u32 token counts refuse that same input. A fraction such as 2.5 is still an invalid
// type.
const Row kCitationRows[] = {
    {"empty list", "[]", "=[]"},
    {"url only", R"([{"url":"u"}])", kCitationU},
    {"every field",
     R"([{"url":"u","title":"t","snippet":"s","start":0,"end":18446744073709551615,)"
     R"("document_id":"d","metadata":{"m":1}}])",
     R"(=[{"url":"u","title":"t","snippet":"s","start":0,"end":18446744073709551615,)"
     R"("document_id":"d","metadata":{"m":1}}])"},
    {"url missing", R"([{"title":"t"}])", "missing field `url`"},
    {"start negative", R"([{"url":"u","start":-1}])",
     "invalid value: integer `-1`, expected usize"},
    {"end a fraction", R"([{"url":"u","end":2.5}])",
     "invalid type: floating point `2.5`, expected usize"},
    {"start a whole float", R"([{"url":"u","start":4294967296.0}])",
     R"(=[{"url":"u","title":null,"snippet":null,"start":4294967296,"end":null,)"
     R"("document_id":null,"metadata":null}])"},
    {"element a string", R"(["u"])", "invalid type: string \"u\", expected struct Citation"},
    {"an object, not a list", R"({"url":"u"})", "invalid type: map, expected a sequence"},
    {"array of six", R"([["u",null,null,null,null,null]])", kCitationU},
    {"array of seven", R"([["u",null,null,1,2,null,[]]])",
     R"(=[{"url":"u","title":null,"snippet":null,"start":1,"end":2,"document_id":null,)"
     R"("metadata":[]}])"},
    {"array of five", R"([["u",null,null,null,null]])",
     "invalid length 5, expected struct Citation with 7 elements"},
    {"array of eight", R"([["u",null,null,null,null,null,null,null]])",
     "invalid length 8, expected fewer elements in array"},
};

TEST(CompletionRecords, CitationTable) {
  // Despite the name, this reader takes a list of citations, unlike the `deserialize` of the other
  // records here; a lone object fails with "expected a sequence".
  expect_outcomes(kCitationRows, &Citation::deserialize);
}

// The tail of the unknown-variant message, appended to the part that quotes the bad name. The
// names stand in index order, so `svg` is 0 and `custom` is 7 in the kind tag test. A new or moved
// kind changes this text and those indexes together.
constexpr const char* kArtifactKinds =
    "expected one of `svg`, `code_block`, `markdown`, `mermaid`, `html`, `latex`, `json`, "
    "`custom`";

// The outcome is a std::string so that a row can join its own prefix with kArtifactKinds at run
// time.
struct ArtifactRow {
  const char* label;
  const char* input;
  std::string outcome;
};

// `kind` may stand anywhere in the object and decides which fields count: `title` is kept for
// `svg` but skipped as unknown for `markdown`. In the array form the kind is the first element and
// the length in a message counts what follows it, so `["svg","c"]` reports 1 of 2. Only `custom`
// may stop short, leaving out `metadata`; `svg` and `code_block` need a null in place of an absent
// field. For `json`, null is valid content, but a missing `content` fails.
const ArtifactRow kArtifactRows[] = {
    {"code block with content only", R"({"kind":"code_block","content":"ls"})",
     R"(={"kind":"code_block","language":null,"content":"ls","filename":null})"},
    {"code block in full",
     R"({"filename":"a.sh","content":"ls","language":"sh","kind":"code_block"})",
     R"(={"kind":"code_block","language":"sh","content":"ls","filename":"a.sh"})"},
    {"svg without content", R"({"kind":"svg","title":"t"})", "missing field `content`"},
    {"svg", R"({"kind":"svg","content":"<svg/>","x":[1]})",
     R"(={"kind":"svg","content":"<svg/>","title":null})"},
    {"markdown", R"({"kind":"markdown","content":"# h","title":"ignored"})",
     R"(={"kind":"markdown","content":"# h"})"},
    {"mermaid", R"({"kind":"mermaid","content":"graph"})",
     R"(={"kind":"mermaid","content":"graph"})"},
    {"html", R"({"kind":"html","content":"<p>"})", R"(={"kind":"html","content":"<p>"})"},
    {"latex", R"({"kind":"latex","content":"x^2"})", R"(={"kind":"latex","content":"x^2"})"},
    {"latex without content", R"({"kind":"latex"})", "missing field `content`"},
    {"custom without metadata", R"({"kind":"custom","name":"table","content":"x"})",
     R"(={"kind":"custom","name":"table","content":"x","metadata":null})"},
    {"custom with metadata", R"({"kind":"custom","name":"t","content":"x","metadata":{"r":2}})",
     R"(={"kind":"custom","name":"t","content":"x","metadata":{"r":2}})"},
    {"custom without name", R"({"kind":"custom","content":"x"})", "missing field `name`"},
    {"json object", R"({"kind":"json","content":{"a":1}})",
     R"(={"kind":"json","content":{"a":1}})"},
    {"json string", R"({"kind":"json","content":"text"})", R"(={"kind":"json","content":"text"})"},
    {"json null is a value", R"({"kind":"json","content":null})",
     R"(={"kind":"json","content":null})"},
    {"json without content", R"({"kind":"json"})", "missing field `content`"},
    {"unknown kind", R"({"kind":"pdf","content":"x"})",
     std::string("unknown variant `pdf`, ") + kArtifactKinds},
    {"kind in capitals", R"({"kind":"SVG","content":"x"})",
     std::string("unknown variant `SVG`, ") + kArtifactKinds},
    {"no kind", R"({"content":"x"})", "missing field `kind`"},
    {"kind a number", R"({"kind":1,"content":"x"})",
     "invalid type: integer `1`, expected variant identifier"},
    {"content a number", R"({"kind":"html","content":1})",
     "invalid type: integer `1`, expected a string"},
    {"a string", R"("svg")",
     "invalid type: string \"svg\", expected internally tagged enum Artifact"},
    {"array form", R"(["code_block",null,"ls",null])",
     R"(={"kind":"code_block","language":null,"content":"ls","filename":null})"},
    {"array form, svg short", R"(["svg","c"])",
     "invalid length 1, expected struct variant Artifact::Svg with 2 elements"},
    {"array form, code block short", R"(["code_block","sh"])",
     "invalid length 1, expected struct variant Artifact::CodeBlock with 3 elements"},
    {"array form, markdown without content", R"(["markdown"])",
     "invalid length 0, expected struct variant Artifact::Markdown with 1 element"},
    {"array form, custom without metadata", R"(["custom","n","c"])",
     R"(={"kind":"custom","name":"n","content":"c","metadata":null})"},
    {"array form, custom short", R"(["custom","n"])",
     "invalid length 1, expected struct variant Artifact::Custom with 3 elements"},
    {"empty array", "[]", "missing field `kind`"},
};

TEST(CompletionRecords, ArtifactTable) {
  // Loops here instead of calling expect_outcomes, because each row is checked a second time in
  // list form.
  for (const auto& row : kArtifactRows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(outcome(Artifact::deserialize(JsonValue::parse(row.input))), row.outcome);
    // The same artifact inside a list: read alike.
    const std::string list = std::string("[") + row.input + "]";
    // Derives the list's outcome from the row. A success gets its brackets after the "=" sign, so
    // `={"kind":...}` becomes `=[{"kind":...}]`. A failure stays as it is, because the list reader
    // passes on the element's message without adding a position.
    const std::string expected =
        row.outcome[0] == '=' ? "=[" + row.outcome.substr(1) + "]" : row.outcome;
    EXPECT_EQ(outcome(Artifact::deserialize_list(JsonValue::parse(list))), expected);
  }
}

TEST(CompletionRecords, ArtifactListStopsAtTheFirstBadElement) {
  // The second element fails for want of `content`. Had reading gone on and kept the last failure,
  // the message would be about the unknown kind `nope`; had bad elements been skipped, the first
  // one would come back as a list of one.
  EXPECT_EQ(outcome(Artifact::deserialize_list(JsonValue::parse(
                R"([{"kind":"html","content":"a"},{"kind":"svg"},{"kind":"nope"}])"))),
            "missing field `content`");
  // Null is refused here and does not count as an empty list.
  EXPECT_EQ(outcome(Artifact::deserialize_list(JsonValue::parse("null"))),
            "invalid type: null, expected a sequence");
}

// Reads a bare kind name to its index in the order of kArtifactKinds. The match is exact: other
// capitals, a missing underscore or a leading space give an unknown variant. A value that is not a
// string, including the object `{"svg":null}`, fails on its type before any name is compared.
TEST(CompletionRecords, ArtifactKindTagTable) {
  // One text column serves both results, as in the tables, but an index is written as a bare
  // number without the "=" prefix.
  struct Case {
    const char* input;
    std::string outcome;  // the index, or the failure
  };
  const Case cases[] = {
      {R"("svg")", "0"},
      {R"("code_block")", "1"},
      {R"("latex")", "5"},
      {R"("custom")", "7"},
      {R"("codeBlock")", std::string("unknown variant `codeBlock`, ") + kArtifactKinds},
      {R"("Code_Block")", std::string("unknown variant `Code_Block`, ") + kArtifactKinds},
      {R"(" svg")", std::string("unknown variant ` svg`, ") + kArtifactKinds},
      {"1", "invalid type: integer `1`, expected variant identifier"},
      {"null", "invalid type: null, expected variant identifier"},
      {R"({"svg":null})", "invalid type: map, expected variant identifier"},
  };
  for (const Case& c : cases) {
    // The input doubles as the label, since these cases have none of their own.
    SCOPED_TRACE(c.input);
    const auto index = Artifact::kind_tag_from_json(JsonValue::parse(c.input));
    // Dereferences the result only when it holds an index; otherwise the text compared is the
    // error's message.
    EXPECT_EQ(index ? std::to_string(*index) : index.error().message(), c.outcome);
  }
}

}  // namespace

}  // namespace completion_records_test
