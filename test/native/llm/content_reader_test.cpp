/*
 * Pins what the JSON readers for messages, tool definitions, image sources, payloads, parts and
 * handles accept and the exact error text they give. Each table goes with its reader to
 * expect_outcomes, which compares the outcome of each row. The same record is read at several
 * depths on purpose, because the rules shift with the place: a bad part inside message content
 * gives one general error, but inside a payload it keeps its own. Likewise a name written as
 * {"image":{}} passes inside a tagged object but fails in a handle read directly.
 */
#include <gtest/gtest.h>

#include <expected>
#include <string>

#include "llm/content/content_codec.hpp"
#include "../codec_outcome.hpp"

namespace content_reader_test {

namespace {

using vornek::codec::CodecError;
using vornek::codec::JsonValue;
using vornek::llm::ChatMessage;
using vornek::llm::ContentHandle;
using vornek::llm::ContentPart;
using vornek::llm::ImageSource;
using vornek::llm::LlmPayload;
using vornek::llm::ToolDefinition;

// One row per input: the JSON text parsed to the JsonValue the reader takes, and the outcome.
// An outcome starting with "=" is a success and gives what was read as compact text (the
// records' own writer: absent members left out); any other outcome is the whole failure
// message, which from a JsonValue carries no position.
using Row = codec_test_support::OutcomeRow;

using codec_test_support::expect_outcomes;
using codec_test_support::outcome;

// Content is tried as text, then as one image, then as a list of parts, and the order shows. An
// array of a source and a media type becomes a single image, since that is the image's array form,
// and a lone audio object also reads as an image that loses its type and duration. When none fits,
// the error says just that, whatever the cause. A tag inside parts may be a number counting from
// zero (text, image, file, audio, video), so 1 is an image and 9 fails.
const Row kMessageRows[] = {
    // The list.
    {"empty list", "[]", "=[]"},
    {"not a list", R"({"role":"user","content":"hi"})", "invalid type: map, expected a sequence"},
    {"element neither object nor array", "[5]",
     "invalid type: integer `5`, expected struct ChatMessage"},
    // Fields of a message.
    {"text content, nothing else", R"([{"role":"user","content":"hi"}])",
     R"(=[{"role":"user","content":"hi"}])"},
    {"every member", R"([{"role":"tool","content":"","tool_call_id":"c1","name":"f",
       "tool_calls":[{"id":"c2","name":"g","arguments":{"b":1,"a":null}}],
       "tool_result":{"data":[1],"llm_override":{"kind":"text","text":"t"}},"extra":1}])",
     R"(=[{"role":"tool","content":"","tool_call_id":"c1","name":"f",)"
     R"("tool_calls":[{"id":"c2","name":"g","arguments":{"a":null,"b":1}}],)"
     R"("tool_result":{"data":[1],"llm_override":{"kind":"text","text":"t"}}}])"},
    {"optional members null are absent",
     R"([{"role":"user","content":"hi","tool_call_id":null,"name":null,"tool_result":null}])",
     R"(=[{"role":"user","content":"hi"}])"},
    {"tool_calls null", R"([{"role":"user","content":"hi","tool_calls":null}])",
     "invalid type: null, expected a sequence"},
    {"content missing", R"([{"role":"user"}])", "missing field `content`"},
    {"role and content missing", R"([{"name":"x"}])", "missing field `role`"},
    {"role in another case", R"([{"role":"User","content":"hi"}])",
     "unknown variant `User`, expected one of `system`, `user`, `assistant`, `tool`"},
    {"role unknown", R"([{"role":"model","content":"hi"}])",
     "unknown variant `model`, expected one of `system`, `user`, `assistant`, `tool`"},
    {"role null", R"([{"role":null,"content":"hi"}])",
     "invalid type: null, expected string or map"},
    {"role a number", R"([{"role":5,"content":"hi"}])",
     "invalid type: integer `5`, expected string or map"},
    {"role as a one-key object holding null", R"([{"role":{"system":null},"content":"hi"}])",
     R"(=[{"role":"system","content":"hi"}])"},
    {"role as a one-key object holding {}", R"([{"role":{"system":{}},"content":"hi"}])",
     "invalid type: map, expected unit"},
    {"role as an object of two keys", R"([{"role":{"system":null,"user":null},"content":"hi"}])",
     "invalid value: map, expected map with a single key"},
    // The array form of a message.
    {"array of role and text", R"([["assistant","hello"]])",
     R"(=[{"role":"assistant","content":"hello"}])"},
    {"array of every member", R"([["tool","x","c1","f",[["c2","g",null]],[7]]])",
     R"(=[{"role":"tool","content":"x","tool_call_id":"c1","name":"f",)"
     R"("tool_calls":[{"id":"c2","name":"g","arguments":null}],"tool_result":{"data":7}}])"},
    {"array of the role only", R"([["user"]])",
     "invalid length 1, expected struct ChatMessage with 6 elements"},
    {"array too long", R"([["user","x",null,null,[],null,1]])",
     "invalid length 7, expected fewer elements in array"},
    // Content: text, one image, parts.
    {"content empty text", R"([{"role":"user","content":""}])",
     R"(=[{"role":"user","content":""}])"},
    {"content empty array", R"([{"role":"user","content":[]}])",
     R"(=[{"role":"user","content":[]}])"},
    {"content an object holding only a source",
     R"([{"role":"user","content":{"source":{"type":"url","url":"a.png"}}}])",
     R"(=[{"role":"user","content":{"source":{"type":"url","url":"a.png"}}}])"},
    {"content an image object with more keys",
     R"([{"role":"user","content":{"x":1,"source":{"type":"url","url":"a.png"},)"
     R"("media_type":"image/png"}}])",
     R"(=[{"role":"user","content":{"source":{"type":"url","url":"a.png"},)"
     R"("media_type":"image/png"}}])"},
    {"content an array of a source and a media type",
     R"([{"role":"user","content":[{"type":"base64","data":"QUJD"},"image/gif"]}])",
     R"(=[{"role":"user","content":{"source":{"type":"base64","data":"QUJD"},)"
     R"("media_type":"image/gif"}}])"},
    {"content an array of a source and null",
     R"([{"role":"user","content":[{"type":"base64","data":"QUJD"},null]}])",
     R"(=[{"role":"user","content":{"source":{"type":"base64","data":"QUJD"}}}])"},
    {"content a single audio part object reads as one image",
     R"([{"role":"user","content":{"type":"audio","source":{"type":"url","url":"a.wav"},)"
     R"("media_type":"audio/wav","duration_seconds":3}}])",
     R"(=[{"role":"user","content":{"source":{"type":"url","url":"a.wav"},)"
     R"("media_type":"audio/wav"}}])"},
    {"content a single text part object",
     R"([{"role":"user","content":{"type":"text","text":"a"}}])",
     "data did not match any variant of untagged enum MessageContent"},
    {"content one text part", R"([{"role":"user","content":[{"type":"text","text":"a"}]}])",
     R"(=[{"role":"user","content":[{"type":"text","text":"a"}]}])"},
    {"content null", R"([{"role":"user","content":null}])",
     "data did not match any variant of untagged enum MessageContent"},
    {"content a number", R"([{"role":"user","content":5}])",
     "data did not match any variant of untagged enum MessageContent"},
    {"content an object without source",
     R"([{"role":"user","content":{"media_type":"image/png"}}])",
     "data did not match any variant of untagged enum MessageContent"},
    {"content an array holding a string", R"([{"role":"user","content":["a"]}])",
     "data did not match any variant of untagged enum MessageContent"},
    // Parts inside content: their failures all read as the untagged failure.
    {"part tag as index 1 is an image",
     R"([{"role":"user","content":[{"type":1,"source":{"type":"url","url":"a.png"}}]}])",
     R"(=[{"role":"user","content":[{"type":"image","source":{"type":"url","url":"a.png"}}]}])"},
    {"part tag as index 9",
     R"([{"role":"user","content":[{"type":9,"source":{"type":"url","url":"a.png"}}]}])",
     "data did not match any variant of untagged enum MessageContent"},
    {"part tag in another case",
     R"([{"role":"user","content":[{"type":"Image","source":{"type":"url","url":"a.png"}}]}])",
     "data did not match any variant of untagged enum MessageContent"},
    {"file part without media type",
     R"([{"role":"user","content":[{"type":"file","source":{"type":"url","url":"a.pdf"}}]}])",
     "data did not match any variant of untagged enum MessageContent"},
    {"file part with media type, no file name",
     R"([{"role":"user","content":[{"type":"file","source":{"type":"url","url":"a.pdf"},)"
     R"("media_type":"application/pdf"}]}])",
     R"(=[{"role":"user","content":[{"type":"file","source":{"type":"url","url":"a.pdf"},)"
     R"("media_type":"application/pdf"}]}])"},
    {"image part with null media type and an extra key",
     R"([{"role":"user","content":[{"type":"image","source":{"type":"url","url":"a.png"},)"
     R"("media_type":null,"alt":"x"}]}])",
     R"(=[{"role":"user","content":[{"type":"image","source":{"type":"url","url":"a.png"}}]}])"},
    {"audio and video parts without media type, duration an integer",
     R"([{"role":"user","content":[{"type":"audio","source":{"type":"url","url":"a"},)"
     R"("duration_seconds":3},{"type":"video","source":{"type":"url","url":"v"},)"
     R"("duration_seconds":null}]}])",
     R"(=[{"role":"user","content":[{"type":"audio","source":{"type":"url","url":"a"},)"
     R"("duration_seconds":3.0},{"type":"video","source":{"type":"url","url":"v"}}]}])"},
    {"part source tag as an index, handle kind as {}",
     R"([{"role":"user","content":[{"type":"image","source":{"type":4,)"
     R"("handle":{"id":"h","kind":{"font":{}}}}}]}])",
     R"(=[{"role":"user","content":[{"type":"image","source":{"type":"handle",)"
     R"("handle":{"id":"h","kind":"font"}}}]}])"},
    {"part as an array, tag first", R"([{"role":"user","content":[["text","hi"]]}])",
     R"(=[{"role":"user","content":[{"type":"text","text":"hi"}]}])"},
    // Tool calls and tool results.
    {"tool call arguments null are kept",
     R"([{"role":"assistant","content":"","tool_calls":[{"id":"c","name":"f","arguments":null}]}])",
     R"(=[{"role":"assistant","content":"","tool_calls":[{"id":"c","name":"f","arguments":null}]}])"},
    {"tool call without arguments",
     R"([{"role":"assistant","content":"","tool_calls":[{"id":"c","name":"f"}]}])",
     "missing field `arguments`"},
    {"tool call array too short", R"([{"role":"assistant","content":"","tool_calls":[["c","f"]]}])",
     "invalid length 2, expected struct ToolCall with 3 elements"},
    {"tool result with null data, null override",
     R"([{"role":"tool","content":"","tool_result":{"data":null,"llm_override":null}}])",
     R"(=[{"role":"tool","content":"","tool_result":{"data":null}}])"},
    {"tool result without data", R"([{"role":"tool","content":"","tool_result":{}}])",
     "missing field `data`"},
    {"tool result array too long", R"([{"role":"tool","content":"","tool_result":[1,null,2]}])",
     "invalid length 3, expected fewer elements in array"},
    {"override kind a number",
     R"([{"role":"tool","content":"","tool_result":{"data":1,"llm_override":{"kind":0}}}])",
     "invalid type: integer `0`, expected variant identifier"},
    {"override part failure keeps its own text",
     R"([{"role":"tool","content":"","tool_result":{"data":1,"llm_override":)"
     R"({"kind":"parts","parts":[{"type":9}]}}}])",
     "invalid value: integer `9`, expected variant index 0 <= i < 5"},
};

// Reads a whole list, and one bad element fails it without a partial result. Members differ in how
// they take null: tool_call_id, name and tool_result treat it as absent, tool_calls refuses it,
// and arguments and data keep it as a value, although leaving those two out is an error. A message
// in array form may stop after the content, so two elements are enough, one is too short and seven
// are too many. Errors below a tool result keep their own text, unlike those below content.
TEST(ContentReaders, ChatMessageTable) {
  expect_outcomes(kMessageRows, &ChatMessage::deserialize_value);
}

// The three members are required, but null is judged by type: parameters hold free JSON, so null
// is kept and written back, while a null description fails as not being a string. Unknown members
// are skipped, and the output has a fixed member order whatever the input's. The array form must
// have exactly three elements, and the two errors differ: ["f","d"] reports length 2 against the
// struct's 3, whereas four elements report length 4 and ask for fewer.
const Row kToolRows[] = {
    {"empty list", "[]", "=[]"},
    {"not a list", R"({"name":"f"})", "invalid type: map, expected a sequence"},
    {"element a string", R"(["f"])", "invalid type: string \"f\", expected struct ToolDefinition"},
    {"two definitions in order",
     R"([{"name":"f","description":"d","parameters":{"type":"object"}},)"
     R"({"parameters":[],"description":"","name":"g","x":1}])",
     R"(=[{"name":"f","description":"d","parameters":{"type":"object"}},)"
     R"({"name":"g","description":"","parameters":[]}])"},
    {"parameters null are kept", R"([{"name":"f","description":"d","parameters":null}])",
     R"(=[{"name":"f","description":"d","parameters":null}])"},
    {"parameters missing", R"([{"name":"f","description":"d"}])", "missing field `parameters`"},
    {"name missing", R"([{"description":"d","parameters":{}}])", "missing field `name`"},
    {"description null", R"([{"name":"f","description":null,"parameters":{}}])",
     "invalid type: null, expected a string"},
    {"array form", R"([["f","d",{}]])", R"(=[{"name":"f","description":"d","parameters":{}}])"},
    {"array form too short", R"([["f","d"]])",
     "invalid length 2, expected struct ToolDefinition with 3 elements"},
    {"array form too long", R"([["f","d",{},1]])",
     "invalid length 4, expected fewer elements in array"},
};

// Checks the list reader, which keeps the definitions in their given order and accepts an empty
// list. A single definition outside a list is refused as a map where a sequence is expected. The
// parameters are not checked against any schema: an empty array is accepted there and comes back
// unchanged, so code that needs an object has to test for it itself.
TEST(ContentReaders, ToolDefinitionTable) {
  expect_outcomes(kToolRows, &ToolDefinition::deserialize_value);
}

// JSON null means that there is no source and is a success, unlike a string or a number. In the
// array form the tag comes first and is not counted in the error lengths: ["url"] reports length 0
// and ["url","a","b"] reports length 2. The outer tag must be a string, so 0 fails here, while the
// same tag given as index 4 inside a message part is read as a handle. The mime type beside base64
// data is dropped without an error, so it does not survive reading and writing.
const Row kSourceRows[] = {
    {"null is no source", "null", "=null"},
    {"a string", R"("a.png")",
     "invalid type: string \"a.png\", expected internally tagged enum ImageSource"},
    {"a number", "5", "invalid type: integer `5`, expected internally tagged enum ImageSource"},
    {"url", R"({"type":"url","url":"a.png"})", R"(={"type":"url","url":"a.png"})"},
    {"url null", R"({"type":"url","url":null})", "invalid type: null, expected a string"},
    {"url missing", R"({"type":"url"})", "missing field `url`"},
    {"base64 ignores a mime type", R"({"mime_type":"image/png","type":"base64","data":"QUJD"})",
     R"(={"type":"base64","data":"QUJD"})"},
    {"file", R"({"type":"file","path":"/tmp/a b.png"})",
     R"(={"type":"file","path":"/tmp/a b.png"})"},
    {"provider file", R"({"type":"provider_file","provider":"anthropic","id":"f1"})",
     R"(={"type":"provider_file","provider":"anthropic","id":"f1"})"},
    {"provider unknown", R"({"type":"provider_file","provider":"xai","id":"f1"})",
     "unknown variant `xai`, expected one of `openai`, `openai_compat`, `azure`, `anthropic`, "
     "`gemini`, `responses`, `fal`"},
    {"provider as a one-key object holding {}",
     R"({"type":"provider_file","provider":{"gemini":{}},"id":"f1"})",
     R"(={"type":"provider_file","provider":"gemini","id":"f1"})"},
    {"no tag", R"({"url":"a.png"})", "missing field `type`"},
    {"tag a number", R"({"type":0,"url":"a.png"})",
     "invalid type: integer `0`, expected variant identifier"},
    {"tag of the JavaScript form", R"({"type":"providerFile","provider":"fal","id":"f"})",
     "unknown variant `providerFile`, expected one of `url`, `base64`, `file`, `provider_file`, "
     "`handle`"},
    {"array form", R"(["url","a.png"])", R"(={"type":"url","url":"a.png"})"},
    {"array form without the field", R"(["url"])",
     "invalid length 0, expected struct variant ImageSource::Url with 1 element"},
    {"array form too long", R"(["url","a","b"])",
     "invalid length 2, expected 1 element in sequence"},
    // The handle, read from the members set aside.
    {"handle of id and kind", R"({"type":"handle","handle":{"id":"h","kind":"image"}})",
     R"(={"type":"handle","handle":{"id":"h","kind":"image"}})"},
    {"handle with null optional members",
     R"({"type":"handle","handle":{"id":"h","kind":"image","mime_type":null,"byte_size":null}})",
     R"(={"type":"handle","handle":{"id":"h","kind":"image"}})"},
    {"handle with every member",
     R"({"type":"handle","handle":{"display_name":"n","byte_size":0,"mime_type":"image/png",)"
     R"("kind":"three_d_model","id":"h"}})",
     R"(={"type":"handle","handle":{"id":"h","kind":"three_d_model","mime_type":"image/png",)"
     R"("byte_size":0,"display_name":"n"}})"},
    {"handle in JavaScript spelling",
     R"({"type":"handle","handle":{"id":"h","kind":"image",)"
     R"("mimeType":"image/png","byteSize":5}})",
     R"(={"type":"handle","handle":{"id":"h","kind":"image"}})"},
    {"handle array of two", R"({"type":"handle","handle":["h","video"]})",
     R"(={"type":"handle","handle":{"id":"h","kind":"video"}})"},
    {"handle array of six", R"({"type":"handle","handle":["h","video",null,null,null,1]})",
     "invalid length 6, expected 5 elements in sequence"},
    {"handle kind as a one-key object holding {}",
     R"({"type":"handle","handle":{"id":"h","kind":{"code":{}}}})",
     R"(={"type":"handle","handle":{"id":"h","kind":"code"}})"},
    {"handle kind in another case", R"({"type":"handle","handle":{"id":"h","kind":"Image"}})",
     "unknown variant `Image`, expected one of `image`, `audio`, `video`, `document`, "
     "`three_d_model`, `cad`, `archive`, `font`, `code`, `data`, `other`"},
    {"handle byte size negative",
     R"({"type":"handle","handle":{"id":"h","kind":"data","byte_size":-1}})",
     "invalid value: integer `-1`, expected u64"},
    {"handle byte size a fraction",
     R"({"type":"handle","handle":{"id":"h","kind":"data","byte_size":1.5}})",
     "invalid type: floating point `1.5`, expected u64"},
    {"handle without kind", R"({"type":"handle","handle":{"id":"h"}})", "missing field `kind`"},
    {"handle a string", R"({"type":"handle","handle":"h"})",
     "invalid type: string \"h\", expected struct ContentHandle"},
};

// The handle rows show what a nested handle tolerates. Two elements are enough in its array form
// because the last three members are optional, and six are too many. A null mime type or size
// counts as absent, but a size of 0 is a value and is written back. Members in JavaScript
// spelling, such as byteSize, are unknown names and vanish without an error, so a caller must
// convert them first. A size of -1 and one of 1.5 both fail, with different texts: the first has a
// wrong value, the second a wrong type.
TEST(ContentReaders, ImageSourceTable) {
  expect_outcomes(kSourceRows, &ImageSource::deserialize_value);
}

// The kind may stand after the other members, as in the json row, so these have to be held until
// the kind is known. A JSON value of null is a value and is kept, while a missing value is an
// error. Array lengths leave out the kind: ["provider_raw","fal",1,2] reports 3 where 2 are
// expected. An empty array has no kind to start from and therefore reports the missing field
// instead of a length. The kind is case-sensitive and must be text, though part tags inside the
// payload may be numbers.
const Row kPayloadRows[] = {
    {"text", R"({"kind":"text","text":"t"})", R"(={"kind":"text","text":"t"})"},
    {"json", R"({"value":{"b":[1]},"kind":"json"})", R"(={"kind":"json","value":{"b":[1]}})"},
    {"json holding null", R"({"kind":"json","value":null})", R"(={"kind":"json","value":null})"},
    {"json without value", R"({"kind":"json"})", "missing field `value`"},
    {"provider raw", R"({"kind":"provider_raw","provider":"openai_compat","value":{}})",
     R"(={"kind":"provider_raw","provider":"openai_compat","value":{}})"},
    {"provider raw without provider", R"({"kind":"provider_raw","value":{}})",
     "missing field `provider`"},
    {"provider as a one-key object holding {}",
     R"({"kind":"provider_raw","provider":{"fal":{}},"value":1})",
     R"(={"kind":"provider_raw","provider":"fal","value":1})"},
    {"no kind", R"({"text":"t"})", "missing field `kind`"},
    {"kind a number", R"({"kind":0,"text":"t"})",
     "invalid type: integer `0`, expected variant identifier"},
    {"kind in another case", R"({"kind":"Text","text":"t"})",
     "unknown variant `Text`, expected one of `text`, `json`, `parts`, `provider_raw`"},
    {"a string", R"("text")",
     "invalid type: string \"text\", expected internally tagged enum LlmPayload"},
    {"array form", R"(["text","t"])", R"(={"kind":"text","text":"t"})"},
    {"array form without the field", R"(["text"])",
     "invalid length 0, expected struct variant LlmPayload::Text with 1 element"},
    {"array form too long", R"(["provider_raw","fal",1,2])",
     "invalid length 3, expected 2 elements in sequence"},
    {"empty array", "[]", "missing field `kind`"},
    // Parts, read from the members set aside: failures keep their own texts.
    {"no parts", R"({"kind":"parts","parts":[]})", R"(={"kind":"parts","parts":[]})"},
    {"parts not a list", R"({"kind":"parts","parts":{}})",
     "invalid type: map, expected a sequence"},
    {"part tag as index 1 is an image",
     R"({"kind":"parts","parts":[{"type":1,"source":{"type":"url","url":"a.png"}}]})",
     R"(={"kind":"parts","parts":[{"type":"image","source":{"type":"url","url":"a.png"}}]})"},
    {"part tag as index 9", R"({"kind":"parts","parts":[{"type":9,"text":"t"}]})",
     "invalid value: integer `9`, expected variant index 0 <= i < 5"},
    {"part tag unknown", R"({"kind":"parts","parts":[{"type":"pdf"}]})",
     "unknown variant `pdf`, expected one of `text`, `image`, `file`, `audio`, `video`"},
    {"part a string", R"({"kind":"parts","parts":["t"]})",
     "invalid type: string \"t\", expected internally tagged enum ContentPart"},
    {"part without tag", R"({"kind":"parts","parts":[{"text":"t"}]})", "missing field `type`"},
    {"file part without media type",
     R"({"kind":"parts","parts":[{"type":"file","source":{"type":"url","url":"a"}}]})",
     "missing field `media_type`"},
    {"image part without source", R"({"kind":"parts","parts":[{"type":"image"}]})",
     "missing field `source`"},
    {"duration a string",
     R"({"kind":"parts","parts":[{"type":"audio","source":{"type":"url","url":"a"},)"
     R"("duration_seconds":"3"}]})",
     "invalid type: string \"3\", expected f32"},
    {"duration narrowed to a 32-bit float",
     R"({"kind":"parts","parts":[{"type":"video","source":{"type":"url","url":"v"},)"
     R"("duration_seconds":0.1}]})",
     R"(={"kind":"parts","parts":[{"type":"video","source":{"type":"url","url":"v"},)"
     R"("duration_seconds":0.1}]})"},
    {"text part array too short", R"({"kind":"parts","parts":[["text"]]})",
     "invalid length 0, expected struct variant ContentPart::Text with 1 element"},
    {"image part array without media type element",
     R"({"kind":"parts","parts":[["image",{"type":"url","url":"a"}]]})",
     "invalid length 1, expected struct ImageContent with 2 elements"},
    {"file part array", R"({"kind":"parts","parts":[["file",["url","a"],"text/plain",null]]})",
     R"(={"kind":"parts","parts":[{"type":"file","source":{"type":"url","url":"a"},)"
     R"("media_type":"text/plain"}]})"},
    {"source handle array of six inside a part",
     R"({"kind":"parts","parts":[{"type":"image","source":{"type":"handle",)"
     R"("handle":["h","image",null,null,null,null]}}]})",
     "invalid length 6, expected 5 elements in sequence"},
};

// Checks a single payload. The duration row guards the number's text: 0.1 is stored as a 32-bit
// float, and writing that float as a double would give 0.10000000149011612, so the writer has to
// use the shortest text that suits the narrower type. The part arrays show that optional members
// still need their place: an image given as ["image",source] fails with length 1 of 2, and a file
// without a name ends in an explicit null.
TEST(ContentReaders, LlmPayloadTable) {
  expect_outcomes(kPayloadRows, &LlmPayload::deserialize);
}

// One part read on its own: its tag is a string, while the members beside it are set aside.
const Row kPartRows[] = {
    {"image of a url, no media type", R"({"type":"image","source":{"type":"url","url":"a.png"}})",
     R"(={"type":"image","source":{"type":"url","url":"a.png"}})"},
    {"text, unknown keys skipped", R"({"text":"a","x":[1],"type":"text"})",
     R"(={"type":"text","text":"a"})"},
    {"text missing", R"({"type":"text"})", "missing field `text`"},
    {"file without media type", R"({"type":"file","source":{"type":"url","url":"a.pdf"}})",
     "missing field `media_type`"},
    {"file with media type and file name",
     R"({"type":"file","source":{"type":"file","path":"/a.pdf"},"media_type":"application/pdf",)"
     R"("filename":"a.pdf"})",
     R"(={"type":"file","source":{"type":"file","path":"/a.pdf"},"media_type":"application/pdf",)"
     R"("filename":"a.pdf"})"},
    {"audio without media type, duration null",
     R"({"type":"audio","source":{"type":"url","url":"a.wav"},"duration_seconds":null})",
     R"(={"type":"audio","source":{"type":"url","url":"a.wav"}})"},
    {"video without media type",
     R"({"type":"video","source":{"type":"url","url":"v.mp4"},"duration_seconds":2})",
     R"(={"type":"video","source":{"type":"url","url":"v.mp4"},"duration_seconds":2.0})"},
    {"base64 source ignores a mime type",
     R"({"type":"image","source":{"type":"base64","data":"QUJD","mime_type":"image/png"}})",
     R"(={"type":"image","source":{"type":"base64","data":"QUJD"}})"},
    {"provider file of an unknown provider",
     R"({"type":"image","source":{"type":"provider_file","provider":"xai","id":"f1"}})",
     "unknown variant `xai`, expected one of `openai`, `openai_compat`, `azure`, `anthropic`, "
     "`gemini`, `responses`, `fal`"},
    {"source without a tag", R"({"type":"image","source":{"url":"a.png"}})",
     "missing field `type`"},
    {"source missing", R"({"type":"audio","media_type":"audio/wav"})", "missing field `source`"},
    {"no tag", R"({"text":"a"})", "missing field `type`"},
    {"unknown tag", R"({"type":"pdf","source":{"type":"url","url":"a.pdf"}})",
     "unknown variant `pdf`, expected one of `text`, `image`, `file`, `audio`, `video`"},
    {"tag in another case", R"({"type":"Text","text":"a"})",
     "unknown variant `Text`, expected one of `text`, `image`, `file`, `audio`, `video`"},
    {"a string", R"("hi")",
     "invalid type: string \"hi\", expected internally tagged enum ContentPart"},
    {"duration a string",
     R"({"type":"audio","source":{"type":"url","url":"a"},"duration_seconds":"1"})",
     "invalid type: string \"1\", expected f32"},
    {"array of tag and text", R"(["text","hi"])", R"(={"type":"text","text":"hi"})"},
    {"array of the tag only", R"(["text"])",
     "invalid length 0, expected struct variant ContentPart::Text with 1 element"},
    {"empty array", "[]", "missing field `type`"},
    {"image array without the media type element", R"(["image",{"type":"url","url":"a"}])",
     "invalid length 1, expected struct ImageContent with 2 elements"},
    {"file array without the file name element", R"(["file",["url","a"],"text/plain"])",
     "invalid length 2, expected struct FileContent with 3 elements"},
    {"audio array of every field", R"(["audio",["url","a"],null,1.5])",
     R"(={"type":"audio","source":{"type":"url","url":"a"},"duration_seconds":1.5})"},
    {"video array short", R"(["video",["url","v"],null])",
     "invalid length 2, expected struct VideoContent with 3 elements"},
};

// Checks a single part, whose errors come through unchanged. As an object, a part may leave out
// its optional members, and the file is the one kind here that insists on a media type. As an
// array it must fill each place, with null standing for an absent value:
// ["audio",["url","a"],null,1.5] has no media type but a duration, and ["video",["url","v"],null]
// is refused as 2 of 3. Durations are written as floats, so 2 comes back as 2.0; a quoted number
// is refused rather than converted.
TEST(ContentReaders, ContentPartTable) {
  expect_outcomes(kPartRows, &ContentPart::deserialize);
}

// One message read on its own, by the same rules as each element of a list.
const Row kOneMessageRows[] = {
    {"text content", R"({"role":"user","content":"hi"})", R"(={"role":"user","content":"hi"})"},
    {"single image", R"({"role":"user","content":{"source":{"type":"url","url":"a.png"}}})",
     R"(={"role":"user","content":{"source":{"type":"url","url":"a.png"}}})"},
    {"one text part", R"({"role":"user","content":[{"type":"text","text":"a"}]})",
     R"(={"role":"user","content":[{"type":"text","text":"a"}]})"},
    {"content a number", R"({"role":"user","content":5})",
     "data did not match any variant of untagged enum MessageContent"},
    {"content an object of only a media type",
     R"({"role":"user","content":{"media_type":"image/png"}})",
     "data did not match any variant of untagged enum MessageContent"},
    {"role model", R"({"role":"model","content":"hi"})",
     "unknown variant `model`, expected one of `system`, `user`, `assistant`, `tool`"},
    {"role missing", R"({"content":"hi"})", "missing field `role`"},
    {"raw override without provider",
     R"({"role":"tool","content":"","tool_result":{"data":1,)"
     R"("llm_override":{"kind":"provider_raw","value":{}}}})",
     "missing field `provider`"},
    {"a list is the array form: its first element is no role",
     R"([{"role":"user","content":"hi"}])", "invalid value: map, expected map with a single key"},
};

// Checks the reader for one message. The last row shows what happens when a caller passes a list
// to it by mistake: the list is taken as a message in array form and its first element as the
// role. That element is an object with two keys, where a role written as an object must have one,
// so the error speaks of a map with a single key and not of an unexpected list. Content errors are
// general here as well, while an override without its provider names the missing field.
TEST(ContentReaders, OneChatMessageTable) {
  expect_outcomes(kOneMessageRows, &ChatMessage::deserialize);
}

// The handle on its own, as a content store written in JavaScript returns it: no members are
// set aside, so a name's data must be null and an array too long fails as a plain array does.
// JavaScript numbers are doubles: a whole one up to 2^53 is a size.
const Row kHandleRows[] = {
    {"id and kind", R"({"id":"h","kind":"image"})", R"(={"id":"h","kind":"image"})"},
    {"every member, unknown ones skipped",
     R"({"id":"h","kind":"other","mime_type":"text/plain","byte_size":4294967295,)"
     R"("display_name":"d","x":[1]})",
     R"(={"id":"h","kind":"other","mime_type":"text/plain","byte_size":4294967295,)"
     R"("display_name":"d"})"},
    {"null optional members", R"({"id":"h","kind":"audio","mime_type":null,"byte_size":null})",
     R"(={"id":"h","kind":"audio"})"},
    {"byte size a whole float", R"({"id":"h","kind":"audio","byte_size":4294967296.0})",
     R"(={"id":"h","kind":"audio","byte_size":4294967296})"},
    {"byte size 2^53 as a float", R"({"id":"h","kind":"audio","byte_size":9007199254740992.0})",
     R"(={"id":"h","kind":"audio","byte_size":9007199254740992})"},
    {"byte size a fraction", R"({"id":"h","kind":"audio","byte_size":0.5})",
     "invalid type: floating point `0.5`, expected u64"},
    {"byte size negative", R"({"id":"h","kind":"audio","byte_size":-1})",
     "invalid value: integer `-1`, expected u64"},
    {"id missing", R"({"kind":"audio"})", "missing field `id`"},
    {"both missing", "{}", "missing field `id`"},
    {"kind in another case", R"({"id":"h","kind":"Video"})",
     "unknown variant `Video`, expected one of `image`, `audio`, `video`, `document`, "
     "`three_d_model`, `cad`, `archive`, `font`, `code`, `data`, `other`"},
    {"kind as a one-key object holding null", R"({"id":"h","kind":{"cad":null}})",
     R"(={"id":"h","kind":"cad"})"},
    {"kind as a one-key object holding {}", R"({"id":"h","kind":{"cad":{}}})",
     "invalid type: map, expected unit"},
    {"array of two", R"(["h","archive"])", R"(={"id":"h","kind":"archive"})"},
    {"array of five", R"(["h","archive","a/b",3,"n"])",
     R"(={"id":"h","kind":"archive","mime_type":"a/b","byte_size":3,"display_name":"n"})"},
    {"array of one", R"(["h"])", "invalid length 1, expected struct ContentHandle with 5 elements"},
    {"array of six", R"(["h","archive",null,null,null,null])",
     "invalid length 6, expected fewer elements in array"},
    {"a string", R"("h")", "invalid type: string \"h\", expected struct ContentHandle"},
};

// The sizes step across limits: 4294967295 is the largest 32-bit value, 4294967296.0 is one more
// and arrives as a float, and 9007199254740992.0 is 2^53. The floats are written back as integers,
// and 0.5 fails because it is not whole. A missing id is reported before a missing kind. In the
// array form two elements are enough and one is too few, because id and kind are required. Here
// {"cad":null} is a valid kind and {"cad":{}} is not, although an image source's handle accepts
// the empty object.
TEST(ContentReaders, ContentHandleTable) {
  expect_outcomes(kHandleRows, &ContentHandle::deserialize);
}

}  // namespace

}  // namespace content_reader_test
