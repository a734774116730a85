/*
 * Checks the fal readers for queue, upload, image and LLM replies, and the table that ties each
 * LLM route to its path and reply record. Most tests hand their rows to one shared loop together
 * with a small function that turns input text into outcome text. Body readers take raw text and
 * place their errors; value readers take parsed JSON and do not. LLM replies add a choice: the
 * route the request went to decides which record is read, and the reply's contents are not used to
 * guess it.
 */
#include "llm/wire/fal.hpp"

#include <gtest/gtest.h>

#include <string>

#include "llm/wire/fal_codec.hpp"
#include "../../codec_outcome.hpp"

namespace fal_test {

namespace {

using vornek::codec::JsonValue;
using namespace vornek::llm::wire;

// A row's outcome: "=" and the record's compact text (fields in declared order, absent values as
// null), or the whole failure message.
struct Case {
  // Shown in the log beside a failed comparison, where it is what tells one row of a table from
  // another.
  const char* label;
  // A plain pointer is enough because the rows of this file are string literals, which live as
  // long as the program. A row built at run time would need storage that outlasts the loop.
  const char* input;
  // Compared by content, since the reader's side of the comparison is a `std::string`. An error
  // has to match to the last character, including its position where the reader gives one.
  const char* outcome;
};

using codec_test_support::outcome;

// Runs a table through `read`, which takes a row's text and returns the outcome as a string.
// Passing the reader in keeps the loop independent of record types, so body readers and value
// readers can share it. The table arrives as a pointer and loses its size, so callers must pass
// the count, which they take with `std::size` from the array itself.
template <class Read>
void run_cases(const Case* cases, std::size_t count, Read read) {
  for (std::size_t i = 0; i < count; ++i) {
    // Scoped to the loop body, so the label is dropped before the next row begins.
    SCOPED_TRACE(cases[i].label);
    // A mismatch is recorded and the loop goes on, so a changed message that affects many rows
    // shows up in full after one run.
    EXPECT_EQ(read(cases[i].input), cases[i].outcome);
  }
}

// Body readers: text in, failures placed at their line and column.

TEST(FalWire, QueueSubmitFromBody) {
  // Only `request_id` is required; an absent URL reads as null. The array form follows the same
  // rule, so `["r"]` is complete although the error for `[]` speaks of 4 elements: that number is
  // the full length, not the minimum. Too many elements count as trailing characters when reading
  // text, placed at the first surplus one. In `["r",null,null,null,null]` the fifth element begins
  // at column 21.
  const Case cases[] = {
      {"request id only", R"({"request_id":"r1"})",
       R"(={"request_id":"r1","response_url":null,"status_url":null,"cancel_url":null})"},
      {"every URL, other keys skipped",
       R"({"status":"IN_QUEUE","request_id":"r","response_url":"u1","status_url":"u2",)"
       R"("cancel_url":"u3","queue_position":0})",
       R"(={"request_id":"r","response_url":"u1","status_url":"u2","cancel_url":"u3"})"},
      {"no request id", R"({"response_url":"u"})",
       "missing field `request_id` at line 1 column 20"},
      {"null request id", R"({"request_id":null})",
       "invalid type: null, expected a string at line 1 column 18"},
      {"array form, URLs left off", R"(["r"])",
       R"(={"request_id":"r","response_url":null,"status_url":null,"cancel_url":null})"},
      {"array form too short", "[]",
       "invalid length 0, expected struct FalQueueSubmitResponse with 4 elements at line 1 "
       "column 2"},
      {"array form too long", R"(["r",null,null,null,null])",
       "trailing characters at line 1 column 21"},
  };
  // The lambda fixes the record type for this table and converts the result to text at once, so
  // nothing typed leaves it.
  run_cases(cases, std::size(cases),
            [](const char* body) { return outcome(FalQueueSubmitResponse::from_slice(body)); });
}

// Covers a status poll, where `status` is the one required field. The value is kept as a string
// and is not checked against a list: rows with "s" succeed just like "IN_QUEUE". An error text
// beside "COMPLETED" is likewise plain data, so reading the reply succeeds and the caller has to
// look at `error` itself.
TEST(FalWire, StatusFromBody) {
  const Case cases[] = {
      {"in queue", R"({"status":"IN_QUEUE","queue_position":3})",
       R"(={"status":"IN_QUEUE","error":null,"metrics":null,"queue_position":3,)"
       R"("response_url":null})"},
      {"integer inference time", R"({"status":"IN_QUEUE","metrics":{"inference_time":2}})",
       R"(={"status":"IN_QUEUE","error":null,"metrics":{"inference_time":2.0},)"
       R"("queue_position":null,"response_url":null})"},
      {"completed with an error",
       R"({"status":"COMPLETED","error":"boom","response_url":"https://q/r","logs":[]})",
       R"(={"status":"COMPLETED","error":"boom","metrics":null,"queue_position":null,)"
       R"("response_url":"https://q/r"})"},
      {"null queue position", R"({"status":"IN_QUEUE","queue_position":null})",
       R"(={"status":"IN_QUEUE","error":null,"metrics":null,"queue_position":null,)"
       R"("response_url":null})"},
      {"null metrics", R"({"status":"s","metrics":null})",
       R"(={"status":"s","error":null,"metrics":null,"queue_position":null,"response_url":null})"},
      {"null inference time", R"({"status":"s","metrics":{"inference_time":null}})",
       R"(={"status":"s","error":null,"metrics":{"inference_time":null},"queue_position":null,)"
       R"("response_url":null})"},
      {"no status", R"({"queue_position":3})", "missing field `status` at line 1 column 20"},
      {"no status, lines counted", "{\n  \"queue_position\": 3\n}",
       "missing field `status` at line 3 column 1"},
      {"status twice", R"({"status":"a","status":"b"})",
       "duplicate field `status` at line 1 column 22"},
      {"negative queue position", R"({"status":"IN_QUEUE","queue_position":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 40"},
      {"whole float queue position", R"({"status":"IN_QUEUE","queue_position":2.0})",
       "invalid type: floating point `2.0`, expected u32 at line 1 column 41"},
      {"inference time as text", R"({"status":"s","metrics":{"inference_time":"2"}})",
       "invalid type: string \"2\", expected f64 at line 1 column 45"},
      {"metrics as a short array", R"({"status":"s","metrics":[]})",
       "invalid length 0, expected struct FalMetrics with 1 element at line 1 column 26"},
      {"array form", R"(["IN_PROGRESS",null,[1.5],0])",
       R"(={"status":"IN_PROGRESS","error":null,"metrics":{"inference_time":1.5},)"
       R"("queue_position":0,"response_url":null})"},
      {"a second value", R"({"status":"IN_QUEUE"}{"status":"x"})",
       "trailing characters at line 1 column 22"},
      {"empty body", "", "EOF while parsing a value at line 1 column 0"},
      {"an HTML page", "<!DOCTYPE html>", "expected value at line 1 column 1"},
  };
  run_cases(cases, std::size(cases),
            [](const char* body) { return outcome(FalStatusResponse::from_slice(body)); });
}

// Both URLs are required, unlike those of a queue submission. When both are missing the error
// names `upload_url`, the first in declared order, and reading stops there, so one message does
// not mean that one field is absent.
TEST(FalWire, UploadInitiationFromBody) {
  // `{}` reports column 2, its closing brace, since absence is known only once the object ends.
  // `["u"]` reports length 1 at column 5, its closing bracket.
  const Case cases[] = {
      {"both URLs, other keys skipped", R"({"upload_url":"u","file_url":"f","expires":1})",
       R"(={"upload_url":"u","file_url":"f"})"},
      {"no upload URL", R"({"file_url":"f"})", "missing field `upload_url` at line 1 column 16"},
      {"neither URL names the first", "{}", "missing field `upload_url` at line 1 column 2"},
      {"no file URL", R"({"upload_url":"u"})", "missing field `file_url` at line 1 column 18"},
      {"array form too short", R"(["u"])",
       "invalid length 1, expected struct InitiateResponse with 2 elements at line 1 column 5"},
  };
  run_cases(cases, std::size(cases),
            [](const char* body) { return outcome(InitiateResponse::from_slice(body)); });
}

// Value readers: failures carry no position.

TEST(FalWire, ImagesFromValue) {
  // One bad image fails the whole list, and an empty list is a valid result. In array form the URL
  // must be present but may be null, so `[[null]]` gives an image with four nulls while `[[]]`
  // fails; the other fields may be left off the end. A surplus element is reported here as
  // "invalid length 5", where a body reader would speak of trailing characters. 512.0 and 1e3 are
  // refused as sizes even though they are whole.
  const Case cases[] = {
      {"every field", R"([{"url":"u","width":512,"height":768,"content_type":"image/png"}])",
       R"(=[{"url":"u","width":512,"height":768,"content_type":"image/png"}])"},
      {"empty list", "[]", "=[]"},
      {"null URL", R"([{"url":null}])",
       R"(=[{"url":null,"width":null,"height":null,"content_type":null}])"},
      {"float width", R"([{"url":"u","width":512.0}])",
       "invalid type: floating point `512.0`, expected u32"},
      {"exponent width", R"([{"width":1e3}])",
       "invalid type: floating point `1000.0`, expected u32"},
      {"negative width", R"([{"width":-1}])", "invalid value: integer `-1`, expected u32"},
      {"width above u32", R"([{"height":4294967296}])",
       "invalid value: integer `4294967296`, expected u32"},
      {"array form, content type left off", R"([["u",512,512]])",
       R"(=[{"url":"u","width":512,"height":512,"content_type":null}])"},
      {"array form, null URL alone", "[[null]]",
       R"(=[{"url":null,"width":null,"height":null,"content_type":null}])"},
      {"array form too short", "[[]]",
       "invalid length 0, expected struct FalImage with 4 elements"},
      {"array form too long", R"([["u",1,2,"t",5]])",
       "invalid length 5, expected fewer elements in array"},
      {"image that is no object", "[5]", "invalid type: integer `5`, expected struct FalImage"},
      {"null image", "[null]", "invalid type: null, expected struct FalImage"},
      {"object instead of a list", "{}", "invalid type: map, expected a sequence"},
  };
  // Parsing happens before the reader is called, which is why these messages end without a line
  // and column.
  run_cases(cases, std::size(cases), [](const char* value) {
    return outcome(FalImage::list_from_value(JsonValue::parse(value)));
  });
}

// A missing `images` key and a null one are different: the first gives an empty list, the second
// fails because null is no sequence. A caller that sees an empty list therefore cannot tell
// `{"images":[]}` from `{}`.
TEST(FalWire, ImageOutputFromValue) {
  const Case cases[] = {
      {"images, other keys skipped",
       R"({"images":[{"url":"a","width":1,"height":2}],"seed":42,"has_nsfw_concepts":[false]})",
       R"(={"images":[{"url":"a","width":1,"height":2,"content_type":null}]})"},
      {"no images", "{}", R"(={"images":[]})"},
      {"null images", R"({"images":null})", "invalid type: null, expected a sequence"},
      {"one bad image fails the list", R"({"images":[{"url":"a"},{"url":5}]})",
       "invalid type: integer `5`, expected a string"},
      {"array form, nothing required", "[]", R"(={"images":[]})"},
      {"null", "null", "invalid type: null, expected struct FalImageOutput"},
  };
  // The images inside are checked as strictly as in the bare list, so the second, bad image in a
  // row discards the good first one too.
  run_cases(cases, std::size(cases), [](const char* value) {
    return outcome(FalImageOutput::from_value(JsonValue::parse(value)));
  });
}

// An upscale result holds a single image and must have it, in contrast to the image output, where
// absence means an empty list. `{}` and `[]` both fail here. Once present, the image follows the
// usual rules, so its missing width and height read as null.
TEST(FalWire, UpscaleOutputFromValue) {
  const Case cases[] = {
      {"image", R"({"image":{"url":"u","content_type":"image/png"},"timings":{}})",
       R"(={"image":{"url":"u","width":null,"height":null,"content_type":"image/png"}})"},
      {"no image", "{}", "missing field `image`"},
      {"null image", R"({"image":null})", "invalid type: null, expected struct FalImage"},
      {"array form too short", "[]",
       "invalid length 0, expected struct FalUpscaleOutput with 1 element"},
      {"array form too long", R"([{"url":"u"},1])",
       "invalid length 2, expected fewer elements in array"},
  };
  run_cases(cases, std::size(cases), [](const char* value) {
    return outcome(FalUpscaleOutput::from_value(JsonValue::parse(value)));
  });
}

// LLM replies: each row names the route the request went to; the outcome names the record the
// reply was read as.

struct ReplyCase {
  // Becomes part of the failure trace, as in `Case`.
  const char* label;
  // Selects the record that the reply is read as. The same body can give different results by
  // route: `{"choices":[]}` is a chat reply on the embeddings route but an empty prompt reply
  // through the router.
  FalLlmEndpoint route;
  const char* input;
  // Begins with `chat=`, `responses=` or `prompt=` on success, so that a reply read as the wrong
  // record cannot pass by having similar fields. An error has no such prefix.
  const char* outcome;
};

// Plays the part of `outcome` for a reply that may hold one of several records, adding the name of
// the one it holds. Without the name, the choice made from the route could be judged only by the
// shape of the fields.
std::string reply_outcome(const std::expected<FalLlmReply, vornek::codec::CodecError>& reply) {
  // Returned as it is, before the variant is touched, because a failed result holds no record to
  // visit.
  if (!reply) return reply.error().message();
  return std::visit(
      [](const auto& record) {
        using T = std::decay_t<decltype(record)>;
        // Chosen at compile time for each alternative of the variant. The last arm takes whatever
        // is left, so a further record type needs an arm of its own above it to avoid being
        // printed as "prompt".
        const char* name = std::is_same_v<T, FalOpenAiChatResponse>        ? "chat"
                           : std::is_same_v<T, FalOpenAiResponsesResponse> ? "responses"
                                                                           : "prompt";
        return std::string(name) + "=" + vornek::codec::to_text(record);
      },
      *reply);
}

// Expected from both the chat and the embeddings routes, which read the same record. `choices` is
// present but empty: an empty list is accepted, a missing one is an error.
constexpr const char* kNoChoices = R"(chat={"id":null,"model":null,"choices":[],"usage":null})";
// The result when none of the known keys is there, since no field of this record is required in
// object form. A chat reply that comes through the router ends up here as well, without an error.
constexpr const char* kEmptyPrompt = R"(prompt={"output":null,"error":null,"partial":null})";

// A chat reply whose one message is written between these two.
#define FAL_CHAT_MESSAGE(message) R"({"choices":[{"message":)" message R"(}]})"
// A chat reply whose usage is written after this.
#define FAL_CHAT_USAGE(usage) R"({"choices":[],"usage":)" usage "}"

// Goes through the reply records by route. A reply that does not fit its route's record is never
// tried as another: `{"output":"hi"}` on the chat route fails for want of `choices`.
TEST(FalWire, LlmReplyByRoute) {
  using E = FalLlmEndpoint;
  // A short array's error gives the index of the first required element, not the length: `id` and
  // `model` may be left off, `choices` has index 2, so `[]` and `[null,null]` both report 2. Usage
  // counts have two accepted names each, and giving both is a duplicate, reported under the chat
  // name even if the other was written. An absent `reasoning_tokens` reads as 0, but null fails.
  // Keys are visited in sorted order, so of three bad prompt fields `error` is reported first. The
  // message and usage macros join adjacent literals, so their arguments must be string literals.
  const ReplyCase cases[] = {
      // Chat-completions route.
      {"whole chat reply", E::ChatCompletions,
       R"({"id":"gen-1","object":"chat.completion","model":"m","choices":[{"index":0,)"
       R"("message":{"role":"assistant","content":"Hi","reasoning":"r","tool_calls":[{"id":"c1",)"
       R"("type":"function","function":{"name":"f","arguments":"{\"a\":1}"}}]},)"
       R"("finish_reason":"tool_calls"}],"usage":{"prompt_tokens":1,"completion_tokens":2,)"
       R"("total_tokens":3,"completion_tokens_details":{"reasoning_tokens":1,"audio_tokens":0}}})",
       R"(chat={"id":"gen-1","model":"m","choices":[{"message":{"content":"Hi","tool_calls":)"
       R"([{"id":"c1","function":{"name":"f","arguments":"{\"a\":1}"}}],"reasoning_content":null,)"
       R"("reasoning":"r"},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":1,)"
       R"("completion_tokens":2,"total_tokens":3,"completion_tokens_details":)"
       R"({"reasoning_tokens":1}}})"},
      {"no choices is read", E::ChatCompletions, R"({"choices":[]})", kNoChoices},
      {"choices missing", E::ChatCompletions, R"({"id":"x"})", "missing field `choices`"},
      {"array form, two nulls", E::ChatCompletions, "[null,null]",
       "invalid length 2, expected struct FalOpenAiChatResponse with 4 elements"},
      {"array form, empty: the index is still 2", E::ChatCompletions, "[]",
       "invalid length 2, expected struct FalOpenAiChatResponse with 4 elements"},
      {"array form", E::ChatCompletions, R"([null,"m",[[{}]]])",
       R"(chat={"id":null,"model":"m","choices":[{"message":{"content":null,"tool_calls":[],)"
       R"("reasoning_content":null,"reasoning":null},"finish_reason":null}],"usage":null})"},
      {"empty message", E::ChatCompletions, FAL_CHAT_MESSAGE("{}"),
       R"(chat={"id":null,"model":null,"choices":[{"message":{"content":null,"tool_calls":[],)"
       R"("reasoning_content":null,"reasoning":null},"finish_reason":null}],"usage":null})"},
      {"empty tool calls", E::ChatCompletions,
       FAL_CHAT_MESSAGE(R"({"tool_calls":[],"reasoning_content":"rc"})"),
       R"(chat={"id":null,"model":null,"choices":[{"message":{"content":null,"tool_calls":[],)"
       R"("reasoning_content":"rc","reasoning":null},"finish_reason":null}],"usage":null})"},
      {"null tool calls", E::ChatCompletions, FAL_CHAT_MESSAGE(R"({"tool_calls":null})"),
       "invalid type: null, expected a sequence"},
      {"content as a list of parts", E::ChatCompletions,
       FAL_CHAT_MESSAGE(R"({"content":[{"type":"text","text":"a"}]})"),
       "invalid type: sequence, expected a string"},
      {"null message", E::ChatCompletions, FAL_CHAT_MESSAGE("null"),
       "invalid type: null, expected struct FalOpenAiChatMessage"},
      {"choice without message", E::ChatCompletions, R"({"choices":[{"index":0}]})",
       "missing field `message`"},
      {"choice as a short array", E::ChatCompletions, R"({"choices":[[]]})",
       "invalid length 0, expected struct FalOpenAiChatChoice with 2 elements"},
      {"tool arguments as an object", E::ChatCompletions,
       FAL_CHAT_MESSAGE(R"({"tool_calls":[{"id":"c","function":{"name":"f","arguments":{}}}]})"),
       "invalid type: map, expected a string"},
      {"null tool call id", E::ChatCompletions,
       FAL_CHAT_MESSAGE(R"({"tool_calls":[{"id":null,"function":{"name":"f","arguments":""}}]})"),
       "invalid type: null, expected a string"},
      {"tool call without function", E::ChatCompletions,
       FAL_CHAT_MESSAGE(R"({"tool_calls":[{"id":"c","type":"function"}]})"),
       "missing field `function`"},
      {"tool call in array form", E::ChatCompletions,
       FAL_CHAT_MESSAGE(R"({"tool_calls":[["c",["f","{}"]]]})"),
       R"(chat={"id":null,"model":null,"choices":[{"message":{"content":null,"tool_calls":)"
       R"([{"id":"c","function":{"name":"f","arguments":"{}"}}],"reasoning_content":null,)"
       R"("reasoning":null},"finish_reason":null}],"usage":null})"},
      {"tool call as a short array", E::ChatCompletions,
       FAL_CHAT_MESSAGE(R"({"tool_calls":[["c"]]})"),
       "invalid length 1, expected struct OaiToolCall with 2 elements"},
      {"function as a short array", E::ChatCompletions,
       FAL_CHAT_MESSAGE(R"({"tool_calls":[["c",["f"]]]})"),
       "invalid length 1, expected struct OaiFunction with 2 elements"},
      // Usage, shared by the chat and Responses records.
      {"usage under the Responses names", E::ChatCompletions,
       FAL_CHAT_USAGE(R"({"input_tokens":10,"output_tokens":5})"),
       R"(chat={"id":null,"model":null,"choices":[],"usage":{"prompt_tokens":10,)"
       R"("completion_tokens":5,"total_tokens":null,"completion_tokens_details":null}})"},
      {"both names of the prompt count", E::ChatCompletions,
       FAL_CHAT_USAGE(R"({"prompt_tokens":1,"input_tokens":2})"),
       "duplicate field `prompt_tokens`"},
      {"both names of the completion count", E::ChatCompletions,
       FAL_CHAT_USAGE(R"({"output_tokens":1,"completion_tokens":2})"),
       "duplicate field `completion_tokens`"},
      {"empty completion details", E::ChatCompletions,
       FAL_CHAT_USAGE(R"({"completion_tokens_details":{}})"),
       R"(chat={"id":null,"model":null,"choices":[],"usage":{"prompt_tokens":null,)"
       R"("completion_tokens":null,"total_tokens":null,"completion_tokens_details":)"
       R"({"reasoning_tokens":0}}})"},
      {"null reasoning tokens", E::ChatCompletions,
       FAL_CHAT_USAGE(R"({"completion_tokens_details":{"reasoning_tokens":null}})"),
       "invalid type: null, expected u32"},
      {"usage array form, nothing required", E::ChatCompletions, FAL_CHAT_USAGE("[]"),
       R"(chat={"id":null,"model":null,"choices":[],"usage":{"prompt_tokens":null,)"
       R"("completion_tokens":null,"total_tokens":null,"completion_tokens_details":null}})"},
      {"a prompt-string reply is not tried as another record", E::ChatCompletions,
       R"({"output":"hi"})", "missing field `choices`"},
      {"a completion sent to the embeddings route", E::Embeddings, R"({"choices":[]})", kNoChoices},
      // Responses route.
      {"output items kept as given", E::Responses,
       R"({"id":"r","model":"m","output":[{"type":"message","content":[{"type":"output_text",)"
       R"("text":"Hi"}]},5,null],"usage":{"input_tokens":3,"output_tokens":4,"total_tokens":7}})",
       R"(responses={"output":[{"content":[{"text":"Hi","type":"output_text"}],"type":"message"},)"
       R"(5,null],"usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7,)"
       R"("completion_tokens_details":null}})"},
      {"no output", E::Responses, R"({"status":"completed"})",
       R"(responses={"output":[],"usage":null})"},
      {"null output", E::Responses, R"({"output":null})",
       "invalid type: null, expected a sequence"},
      {"a chat reply read as a Responses reply", E::Responses, R"({"choices":5})",
       R"(responses={"output":[],"usage":null})"},
      // Prompt-string and router routes.
      {"empty reply", E::PromptString, "{}", kEmptyPrompt},
      {"output, other keys skipped", E::PromptStringEnterprise, R"({"output":"hi","extra":1})",
       R"(prompt={"output":"hi","error":null,"partial":null})"},
      {"output and error both read", E::RouterVision,
       R"({"output":"so far","error":"stopped","partial":false})",
       R"(prompt={"output":"so far","error":"stopped","partial":false})"},
      {"partial that is no boolean", E::PromptStringAudio, R"({"partial":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {"first failure in key order", E::RouterVideoEnterprise,
       R"({"partial":1,"output":3,"error":2})", "invalid type: integer `2`, expected a string"},
      {"array form, partial left off", E::Router, R"(["a",null])",
       R"(prompt={"output":"a","error":null,"partial":null})"},
      {"array form too short", E::Router, R"(["a"])",
       "invalid length 1, expected struct FalLlmResponse with 3 elements"},
      {"a chat reply through the router", E::RouterEnterprise, R"({"choices":[]})", kEmptyPrompt},
  };
  // Written out instead of using `run_cases`, because each row passes a route along with its text
  // and the shared loop hands over the text alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Parsing comes first, so a reply's errors carry no position and the rows must be well-formed
    // JSON. Output items of a Responses reply stay as parsed values, and their keys therefore come
    // back sorted, `content` before `type`.
    EXPECT_EQ(reply_outcome(read_fal_llm_reply(c.route, JsonValue::parse(c.input))), c.outcome);
  }
}

#undef FAL_CHAT_MESSAGE
#undef FAL_CHAT_USAGE

// Checks the two lookups that a request depends on: the path it is sent to and the kind of record
// its reply is read as. Both start from the same endpoint value, so a mistake in either would send
// or read a request the wrong way while the reply readers still passed their own tests.
TEST(FalWire, RoutesAndTheirReplyRecords) {
  using E = FalLlmEndpoint;
  using K = FalLlmReplyKind;
  // Local to the test because no other table pairs these three values.
  struct Route {
    FalLlmEndpoint endpoint;
    // Written without a leading slash, and also used as the row's label in the trace.
    const char* path;
    FalLlmReplyKind reply;
  };
  // Embeddings shares the chat record, Responses has its own, and the router and any-llm routes
  // all use the prompt record. The enterprise part comes last, after vision, audio or video. The
  // loop sees just the rows listed here, so a new endpoint goes unchecked until it gets one.
  const Route routes[] = {
      {E::ChatCompletions, "openrouter/router/openai/v1/chat/completions", K::OpenAiChat},
      {E::Responses, "openrouter/router/openai/v1/responses", K::OpenAiResponses},
      {E::Embeddings, "openrouter/router/openai/v1/embeddings", K::OpenAiChat},
      {E::Router, "openrouter/router", K::PromptString},
      {E::RouterEnterprise, "openrouter/router/enterprise", K::PromptString},
      {E::RouterVision, "openrouter/router/vision", K::PromptString},
      {E::RouterVisionEnterprise, "openrouter/router/vision/enterprise", K::PromptString},
      {E::RouterAudio, "openrouter/router/audio", K::PromptString},
      {E::RouterAudioEnterprise, "openrouter/router/audio/enterprise", K::PromptString},
      {E::RouterVideo, "openrouter/router/video", K::PromptString},
      {E::RouterVideoEnterprise, "openrouter/router/video/enterprise", K::PromptString},
      {E::PromptString, "fal-ai/any-llm", K::PromptString},
      {E::PromptStringEnterprise, "fal-ai/any-llm/enterprise", K::PromptString},
      {E::PromptStringVision, "fal-ai/any-llm/vision", K::PromptString},
      {E::PromptStringVisionEnterprise, "fal-ai/any-llm/vision/enterprise", K::PromptString},
      {E::PromptStringAudio, "fal-ai/any-llm/audio", K::PromptString},
      {E::PromptStringAudioEnterprise, "fal-ai/any-llm/audio/enterprise", K::PromptString},
      {E::PromptStringVideo, "fal-ai/any-llm/video", K::PromptString},
      {E::PromptStringVideoEnterprise, "fal-ai/any-llm/video/enterprise", K::PromptString},
  };
  for (const auto& route : routes) {
    SCOPED_TRACE(route.path);
    // Path and kind are separate expectations, so a wrong path does not hide a wrong kind for the
    // same endpoint.
    EXPECT_EQ(fal_llm_path(route.endpoint), route.path);
    EXPECT_EQ(fal_llm_reply_kind(route.endpoint), route.reply);
  }
}

}  // namespace

}  // namespace fal_test
