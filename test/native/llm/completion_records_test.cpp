#include <gtest/gtest.h>

#include <expected>
#include <span>
#include <string>

#include "llm/completion_codec.hpp"
#include "llm/content/content_codec.hpp"
#include "llm/token_usage_codec.hpp"
#include "../codec_outcome.hpp"

namespace completion_records_test {

namespace {

using vornek::codec::CodecError;
using vornek::codec::JsonValue;
using namespace vornek::llm;

// One row per input: JSON text, parsed to the JsonValue the reader takes, and the outcome: "="
// and what was read as compact text (fields in declaration order, absent values as null, an
// absent optional record as null), or the whole failure message, which carries no position.
struct Row {
  const char* label;
  const char* input;
  const char* outcome;
};

using codec_test_support::outcome;

template <class Read>
void run_rows(std::span<const Row> rows, Read read) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(outcome(read(JsonValue::parse(row.input))), row.outcome);
  }
}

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
  run_rows(kToolCallRows, &ToolCall::deserialize_list);
}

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
  run_rows(kReasoningRows, &ReasoningTrace::deserialize);
}

constexpr const char* kUsage102030 =
    R"(={"prompt_tokens":10,"completion_tokens":20,"total_tokens":30,"reasoning_tokens":0,)"
    R"("cached_input_tokens":0,"audio_input_tokens":0,"audio_output_tokens":0})";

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
  run_rows(kUsageRows, &TokenUsage::deserialize);
}

const Row kTimingRows[] = {
    {"empty object", "{}", R"(={"queue_ms":null,"execution_ms":null,"total_ms":null})"},
    {"some known", R"({"total_ms":5,"queue_ms":null,"x":1})",
     R"(={"queue_ms":null,"execution_ms":null,"total_ms":5})"},
    {"array of three", "[1,null,3]", R"(={"queue_ms":1,"execution_ms":null,"total_ms":3})"},
    {"array of two", "[1,2]", "invalid length 2, expected struct RequestTiming with 3 elements"},
    {"negative", R"({"queue_ms":-1})", "invalid value: integer `-1`, expected u64"},
    {"a number", "5", "invalid type: integer `5`, expected struct RequestTiming"},
};

TEST(CompletionRecords, RequestTimingTable) {
  run_rows(kTimingRows, &RequestTiming::deserialize);
}

constexpr const char* kCitationU =
    R"(=[{"url":"u","title":null,"snippet":null,"start":null,"end":null,"document_id":null,)"
    R"("metadata":null}])";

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
  run_rows(kCitationRows, &Citation::deserialize);
}

}  // namespace

}  // namespace completion_records_test
