/*
 * Runs the readers of media records over tables of JSON text and compares each result, success or
 * failure, as one string. A row's text goes through expand, which fills in the placeholders, then
 * JsonValue::parse and the record's deserialize, and outcome turns the result back into text. The
 * tables build on each other: the media output, the lists of generated media that contain it, then
 * results that hold such lists; transcript segments and voices contain no media. Records can
 * arrive as objects, where unknown keys are skipped, or as arrays in declaration order.
 */
#include <gtest/gtest.h>

#include <expected>
#include <span>
#include <string>

#include "llm/media/media_codec.hpp"
#include "../codec_outcome.hpp"

namespace media_records_test {

namespace {

using vornek::codec::CodecError;
using vornek::codec::JsonValue;
using namespace vornek::llm;

// One row per input: JSON text, parsed to the JsonValue the reader takes (as the replies of a
// provider written in JavaScript arrive), and the outcome: "=" and what was read as compact text
// (fields in declaration order, absent values as null), or the whole failure message, which
// carries no position. In both, $M stands for a PNG media output: its JSON in the input, its
// written form in the outcome. $N in an outcome stands for the list of the media type tags.
using Row = codec_test_support::OutcomeRow;

// The smallest object the media output accepts: leaving out either member fails, while metadata
// may be null, as here.
constexpr std::string_view kMediaIn = R"({"media_type":{"type":"png"},"metadata":null})";
// The written form names all six members, so the four that the input leaves out appear as null.
constexpr std::string_view kMediaOut =
    R"({"url":null,"base64":null,"raw_content":null,"media_type":{"type":"png"},)"
    R"("file_size":null,"metadata":null})";

// Returns the text unchanged if the key does not occur. The key must not be empty: an empty one is
// found at any position, and the loop would not end.
std::string expand(std::string text, std::string_view key, std::string_view with) {
  // The search goes on behind the inserted text, so a key inside the replacement is not expanded
  // again. In "[[$M,512,512]]" the key is at 2 and the 45 characters of kMediaIn replace it, so
  // the next search starts at 47.
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + with.size()))
    text.replace(at, key.size(), with);
  return text;
}

// Part of an expected failure message, so order and spelling both count; a tag added to the
// reader's list has to be added here at the same place.
constexpr std::string_view kMediaTypeNames =
    "one of `png`, `jpeg`, `web_p`, `gif`, `svg`, `bmp`, `tiff`, `avif`, `ico`, `mp4`, `web_m`, "
    "`mov`, `avi`, `mkv`, `mp3`, `wav`, `ogg`, `flac`, `aac`, `m4a`, `webm_audio`, `glb`, "
    "`gltf`, `obj`, `fbx`, `usdz`, `stl`, `ply`, `pdf`, `other`";

using codec_test_support::outcome;

template <class Read>
void run_rows(std::span<const Row> rows, Read read) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // The input is expanded before parsing, since a bare $M is not JSON. Inputs get $M alone, so
    // $N has no meaning there. In outcomes the order of the two replacements does not matter, as
    // neither inserted text contains the other placeholder.
    EXPECT_EQ(outcome(read(JsonValue::parse(expand(row.input, "$M", kMediaIn)))),
              expand(expand(row.outcome, "$M", kMediaOut), "$N", kMediaTypeNames));
  }
}

// The media output with its media type, which is read from the members beside its tag.
const Row kMediaOutputRows[] = {
    {"type and metadata only", "$M", "=$M"},
    {"every member, unknown ones skipped",
     R"({"url":"u","base64":"AA==","raw_content":"r","media_type":{"type":"glb"},)"
     R"("file_size":7,"metadata":{"k":[1]},"extra":{"x":null}})",
     R"(={"url":"u","base64":"AA==","raw_content":"r","media_type":{"type":"glb"},)"
     R"("file_size":7,"metadata":{"k":[1]}})"},
    {"metadata missing", R"({"media_type":{"type":"png"}})", "missing field `metadata`"},
    {"empty object", "{}", "missing field `media_type`"},
    {"a MIME text for the type", R"({"media_type":"image/png","metadata":null})",
     "invalid type: string \"image/png\", expected internally tagged enum MediaType"},
    {"webp is not a tag", R"({"media_type":{"type":"webp"},"metadata":null})",
     "unknown variant `webp`, expected $N"},
    {"web_p", R"({"media_type":{"type":"web_p"},"metadata":null})",
     R"(={"url":null,"base64":null,"raw_content":null,"media_type":{"type":"web_p"},)"
     R"("file_size":null,"metadata":null})"},
    {"web_m and the audio one", R"({"media_type":["webm_audio"],"metadata":null})",
     R"(={"url":null,"base64":null,"raw_content":null,"media_type":{"type":"webm_audio"},)"
     R"("file_size":null,"metadata":null})"},
    {"a tag in capitals", R"({"media_type":{"type":"PNG"},"metadata":null})",
     "unknown variant `PNG`, expected $N"},
    {"a named type ignores a mime beside it",
     R"({"media_type":{"mime":{"any":[1]},"type":"png"},"metadata":null})", "=$M"},
    {"other without mime", R"({"media_type":{"type":"other"},"metadata":null})",
     "missing field `mime`"},
    {"other with mime, other keys skipped",
     R"({"media_type":{"type":"other","mime":"Model/X; q=1","more":1},"metadata":null})",
     R"(={"url":null,"base64":null,"raw_content":null,)"
     R"("media_type":{"type":"other","mime":"Model/X; q=1"},"file_size":null,"metadata":null})"},
    {"other with a mime that is not a string",
     R"({"media_type":{"type":"other","mime":null},"metadata":null})",
     "invalid type: null, expected a string"},
    {"tag a number", R"({"media_type":{"type":5},"metadata":null})",
     "invalid type: integer `5`, expected variant identifier"},
    {"array of the tag", R"({"media_type":["png"],"metadata":null})", "=$M"},
    {"array of other and its mime", R"({"media_type":["other","x/y"],"metadata":null})",
     R"(={"url":null,"base64":null,"raw_content":null,)"
     R"("media_type":{"type":"other","mime":"x/y"},"file_size":null,"metadata":null})"},
    {"array of a named tag and more", R"({"media_type":["jpeg",1],"metadata":null})",
     "invalid length 1, expected 0 elements in sequence"},
    {"array of other alone", R"({"media_type":["other"],"metadata":null})",
     "invalid length 0, expected struct variant MediaType::Other with 1 element"},
    {"array of other and two more", R"({"media_type":["other","a","b"],"metadata":null})",
     "invalid length 2, expected 1 element in sequence"},
    {"empty array for the type", R"({"media_type":[],"metadata":null})", "missing field `type`"},
    {"file size negative", R"({"media_type":["png"],"file_size":-1,"metadata":null})",
     "invalid value: integer `-1`, expected u64"},
    // Numbers from JavaScript past 2^32-1 are doubles: a whole one is a size.
    {"file size a whole float", R"({"media_type":["png"],"file_size":4294967296.0,"metadata":1})",
     R"(={"url":null,"base64":null,"raw_content":null,"media_type":{"type":"png"},)"
     R"("file_size":4294967296,"metadata":1})"},
    {"file size a fraction", R"({"media_type":["png"],"file_size":1.5,"metadata":null})",
     "invalid type: floating point `1.5`, expected u64"},
    {"array form", R"([null,"b",null,["avif"],3,{}])",
     R"(={"url":null,"base64":"b","raw_content":null,"media_type":{"type":"avif"},)"
     R"("file_size":3,"metadata":{}})"},
    {"array of five", R"([null,null,null,["png"],null])",
     "invalid length 5, expected struct MediaOutput with 6 elements"},
    {"array of seven", R"([null,null,null,["png"],null,null,null])",
     "invalid length 7, expected fewer elements in array"},
    {"a string", R"("x")", "invalid type: string \"x\", expected struct MediaOutput"},
};

// An empty object is reported for media_type, which is declared before metadata. In the array form
// of a media type the tag does not count towards the length, so ["other"] has length 0 and
// ["jpeg",1] has length 1. For the record itself, five elements and seven both fail, but with
// different messages.
TEST(MediaRecords, MediaOutputTable) {
  run_rows(kMediaOutputRows, &MediaOutput::deserialize);
}

// Reads the media type without the output around it: a mime without a type does not imply other,
// and null is a type error.
TEST(MediaRecords, MediaTypeAlone) {
  const Row rows[] = {
      {"a named type", R"({"type":"pdf"})", R"(={"type":"pdf"})"},
      {"no type", R"({"mime":"x"})", "missing field `type`"},
      {"null", "null", "invalid type: null, expected internally tagged enum MediaType"},
  };
  run_rows(rows, &MediaType::deserialize);
  // The rows compare written text; from here on the parsed value is asked through its accessors.
  auto other = MediaType::deserialize(JsonValue::parse(R"({"type":"other","mime":"a/b"})"));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->kind(), MediaKind::Other);
  EXPECT_EQ(*other->other_mime(), "a/b");
  auto mp3 = MediaType::deserialize(JsonValue::parse(R"({"type":"mp3"})"));
  ASSERT_TRUE(mp3);
  EXPECT_EQ(mp3->kind(), MediaKind::Mp3);
  // A named type answers with a null pointer, not with an empty text or a MIME name derived from
  // its tag, so a caller has to test for it.
  EXPECT_EQ(mp3->other_mime(), nullptr);
}

// The generated media lists, each element read by its record's table.
const Row kImageRows[] = {
    {"media only", R"([{"media":$M}])", R"(=[{"media":$M,"width":null,"height":null}])"},
    {"empty list", "[]", "=[]"},
    {"media missing", R"([{"width":1}])", "missing field `media`"},
    {"width a fraction", R"([{"media":$M,"width":512.5}])",
     "invalid type: floating point `512.5`, expected u32"},
    {"array form", R"([[$M,512,512]])", R"(=[{"media":$M,"width":512,"height":512}])"},
    {"array of the media alone", R"([[$M]])",
     "invalid length 1, expected struct GeneratedImage with 3 elements"},
    {"array of four", R"([[$M,1,2,3]])", "invalid length 4, expected fewer elements in array"},
    {"one object, not a list", R"({"media":$M})", "invalid type: map, expected a sequence"},
    {"second of three bad", R"([{"media":$M},{},{"media":$M}])", "missing field `media`"},
    {"element a number", "[5]", "invalid type: integer `5`, expected struct GeneratedImage"},
    {"media a bad output", R"([{"media":{"metadata":null}}])", "missing field `media_type`"},
};

// Duration and fps are floating point: 5 is written back as 5.0, and fps 0 stays 0.0 instead of
// turning into null. The camelCase key counts as unknown, so its 5 is dropped and duration_seconds
// is null. An object may omit fps, but an array that stops before it fails.
const Row kVideoRows[] = {
    {"camelCase keys skipped", R"([{"media":$M,"durationSeconds":5,"width":640}])",
     R"(=[{"media":$M,"width":640,"height":null,"duration_seconds":null,"fps":null}])"},
    {"whole duration, null fps", R"([{"media":$M,"duration_seconds":5,"fps":null}])",
     R"(=[{"media":$M,"width":null,"height":null,"duration_seconds":5.0,"fps":null}])"},
    {"fps zero", R"([{"media":$M,"fps":0}])",
     R"(=[{"media":$M,"width":null,"height":null,"duration_seconds":null,"fps":0.0}])"},
    {"array too short", R"([[$M,1,2,3]])",
     "invalid length 4, expected struct GeneratedVideo with 5 elements"},
};

// channels is an 8-bit count, so 255 is the largest that fits; 256 is refused and does not wrap to
// 0. An object may leave out the members beside media, yet an array of three fails for want of the
// fourth place.
const Row kAudioRows[] = {
    {"two channels, camelCase rate skipped", R"([{"media":$M,"channels":2,"sampleRate":8000}])",
     R"(=[{"media":$M,"duration_seconds":null,"sample_rate":null,"channels":2}])"},
    {"255 channels", R"([{"media":$M,"channels":255}])",
     R"(=[{"media":$M,"duration_seconds":null,"sample_rate":null,"channels":255}])"},
    {"256 channels", R"([{"media":$M,"channels":256}])",
     "invalid value: integer `256`, expected u8"},
    {"array form", R"([[$M,1.5,44100,1]])",
     R"(=[{"media":$M,"duration_seconds":1.5,"sample_rate":44100,"channels":1}])"},
    {"array too short", R"([[$M,1.5,44100]])",
     "invalid length 3, expected struct GeneratedAudio with 4 elements"},
};

// The two flags have no default: a missing one and a null one both fail, with different messages.
// So a camelCase flag ends in an error here, whereas a skipped key for an optional member in the
// video rows just leaves null. The counts are optional 64-bit values, and the whole float
// 4294967296.0, which is 2^32, is read as an integer.
const Row kModelRows[] = {
    {"flags and counts",
     R"([{"media":$M,"vertex_count":8,"face_count":null,)"
     R"("has_textures":true,"has_animations":false}])",
     R"(=[{"media":$M,"vertex_count":8,"face_count":null,"has_textures":true,)"
     R"("has_animations":false}])"},
    {"camelCase flags skipped", R"([{"media":$M,"hasTextures":true,"hasAnimations":true}])",
     "missing field `has_textures`"},
    {"flag null", R"([{"media":$M,"has_textures":null,"has_animations":false}])",
     "invalid type: null, expected a boolean"},
    {"count a whole float",
     R"([{"media":$M,"vertex_count":4294967296.0,"has_textures":false,"has_animations":false}])",
     R"(=[{"media":$M,"vertex_count":4294967296,"face_count":null,"has_textures":false,)"
     R"("has_animations":false}])"},
    {"count negative",
     R"([{"media":$M,"face_count":-1,"has_textures":false,"has_animations":false}])",
     "invalid value: integer `-1`, expected u64"},
    {"array too short", R"([[$M,null,null,true]])",
     "invalid length 4, expected struct Generated3DModel with 5 elements"},
};

// Start and end are not compared with each other: a segment from 2 to 1.5 passes, so code that
// takes end minus start can get a negative length. A number inside a string is not converted.
// speaker may be missing from an object, but not from an array.
const Row kSegmentRows[] = {
    {"no speaker, end before start", R"([{"text":"hi","start":2,"end":1.5}])",
     R"(=[{"start":2.0,"end":1.5,"text":"hi","speaker":null}])"},
    {"start a string", R"([{"text":"hi","start":"0.5","end":1}])",
     "invalid type: string \"0.5\", expected f64"},
    {"end missing", R"([{"text":"hi","start":0}])", "missing field `end`"},
    {"array form: start, end, text, speaker", R"([[0,1,"hi","A"]])",
     R"(=[{"start":0.0,"end":1.0,"text":"hi","speaker":"A"}])"},
    {"array too short", R"([[0,1,"hi"]])",
     "invalid length 3, expected struct TranscriptionSegment with 4 elements"},
};

// These readers take a list and read its elements as records, so the rows wrap their objects in
// brackets and a lone object fails. One bad element fails the whole list, as the image row with an
// empty object between two good ones shows, and the message does not say which element it was.
TEST(MediaRecords, GeneratedMediaTables) {
  {
    // The trace lasts until its block closes, so a failure shows the name of its own list beside
    // the row's label.
    SCOPED_TRACE("images");
    run_rows(kImageRows, &GeneratedImage::deserialize);
  }
  {
    SCOPED_TRACE("videos");
    run_rows(kVideoRows, &GeneratedVideo::deserialize);
  }
  {
    SCOPED_TRACE("audio");
    run_rows(kAudioRows, &GeneratedAudio::deserialize);
  }
  {
    SCOPED_TRACE("3D models");
    run_rows(kModelRows, &Generated3DModel::deserialize);
  }
  {
    SCOPED_TRACE("segments");
    run_rows(kSegmentRows, &TranscriptionSegment::deserialize);
  }
}

// timing is required, though {} is enough for it. audio_seconds becomes 0.0 when its key is absent
// but refuses null, whereas cost and usage accept null. In the array form, usage and audio_seconds
// may run out without an error, unlike fps in the video rows: [[],{},null] fills audio, timing and
// cost, and the failure comes at index 5, the place of metadata, hence length 5 and not 3.
const Row kAudioResultRows[] = {
    {"the required members only", R"({"audio":[],"timing":{},"metadata":null})",
     R"(={"audio":[],"timing":{"queue_ms":null,"execution_ms":null,"total_ms":null},)"
     R"("cost":null,"usage":null,"audio_seconds":0.0,"metadata":null})"},
    {"every member",
     R"({"audio":[{"media":$M}],"timing":{"total_ms":12},"cost":0.5,)"
     R"("usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3},)"
     R"("audio_seconds":2,"metadata":{"a":1}})",
     R"(={"audio":[{"media":$M,"duration_seconds":null,"sample_rate":null,"channels":null}],)"
     R"("timing":{"queue_ms":null,"execution_ms":null,"total_ms":12},"cost":0.5,)"
     R"("usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"reasoning_tokens":0,)"
     R"("cached_input_tokens":0,"audio_input_tokens":0,"audio_output_tokens":0},)"
     R"("audio_seconds":2.0,"metadata":{"a":1}})"},
    {"timing and metadata missing", R"({"audio":[]})", "missing field `timing`"},
    {"audio seconds null", R"({"audio":[],"timing":{},"audio_seconds":null,"metadata":null})",
     "invalid type: null, expected f64"},
    {"cost and usage null", R"({"audio":[],"timing":{},"cost":null,"usage":null,"metadata":0})",
     R"(={"audio":[],"timing":{"queue_ms":null,"execution_ms":null,"total_ms":null},)"
     R"("cost":null,"usage":null,"audio_seconds":0.0,"metadata":0})"},
    {"an audio element fails the result", R"({"audio":[{}],"timing":{},"metadata":null})",
     "missing field `media`"},
    {"timing a string", R"({"audio":[],"timing":"1s","metadata":null})",
     "invalid type: string \"1s\", expected struct RequestTiming"},
    {"usage short of its total", R"({"audio":[],"timing":{},"usage":[1,2],"metadata":null})",
     "invalid length 2, expected struct TokenUsage with 7 elements"},
    {"array of three names metadata's place", R"([[],{},null])",
     "invalid length 5, expected struct AudioResult with 6 elements"},
    {"empty array", "[]", "invalid length 0, expected struct AudioResult with 6 elements"},
    {"array of six", R"([[],[1,2,3],1.5,null,3,"m"])",
     R"(={"audio":[],"timing":{"queue_ms":1,"execution_ms":2,"total_ms":3},"cost":1.5,)"
     R"("usage":null,"audio_seconds":3.0,"metadata":"m"})"},
    {"array of seven", R"([[],{},null,null,0,null,null])",
     "invalid length 7, expected fewer elements in array"},
    {"a string", R"("x")", "invalid type: string \"x\", expected struct AudioResult"},
};

// image_count is a 32-bit value and stricter than the 64-bit file_size: 2.0 is refused here, while
// file_size takes 4294967296.0. The integer 4294967296 is one more than 32 bits can hold and fails
// instead of wrapping to 0.
const Row kImageResultRows[] = {
    {"count absent", R"({"images":[],"timing":{},"metadata":null})",
     R"(={"images":[],"timing":{"queue_ms":null,"execution_ms":null,"total_ms":null},)"
     R"("cost":null,"usage":null,"image_count":0,"metadata":null})"},
    {"count above u32", R"({"images":[],"timing":{},"image_count":4294967296,"metadata":null})",
     "invalid value: integer `4294967296`, expected u32"},
    {"count negative", R"({"images":[],"timing":{},"image_count":-1,"metadata":null})",
     "invalid value: integer `-1`, expected u32"},
    {"count a fraction", R"({"images":[],"timing":{},"image_count":2.5,"metadata":null})",
     "invalid type: floating point `2.5`, expected u32"},
    {"count a whole float", R"({"images":[],"timing":{},"image_count":2.0,"metadata":null})",
     "invalid type: floating point `2.0`, expected u32"},
    {"metadata missing", R"({"images":[],"timing":{}})", "missing field `metadata`"},
    {"array of three", R"([[],{},null])",
     "invalid length 5, expected struct ImageResult with 6 elements"},
    {"timing's array too short", R"([[],[1,2],null,null,0,null])",
     "invalid length 2, expected struct RequestTiming with 3 elements"},
};

// Unlike the lists above, these readers take one result per input. A fault in a nested record
// fails the whole result and keeps the nested message: timing given as [1,2] is reported as a
// RequestTiming of length 2.
TEST(MediaRecords, ResultTables) {
  {
    SCOPED_TRACE("audio");
    run_rows(kAudioResultRows, &AudioResult::deserialize);
  }
  {
    SCOPED_TRACE("image");
    run_rows(kImageResultRows, &ImageResult::deserialize);
  }
}

// A voice, as a custom provider's cloneVoice answers it and listVoices lists it.
const Row kVoiceRows[] = {
    {"required members, metadata null",
     R"({"id":"v1","name":"Ann","provider":"eleven","metadata":null})",
     R"(={"id":"v1","name":"Ann","provider":"eleven","language":null,"description":null,)"
     R"("metadata":null})"},
    {"every member, unknown ones skipped",
     R"({"metadata":{"age":3},"description":"warm","language":"en","provider":"p","name":"n",)"
     R"("id":"v","voiceId":"x"})",
     R"(={"id":"v","name":"n","provider":"p","language":"en","description":"warm",)"
     R"("metadata":{"age":3}})"},
    {"optional members null",
     R"({"id":"v","name":"n","provider":"p","language":null,)"
     R"("description":null,"metadata":[]})",
     R"(={"id":"v","name":"n","provider":"p","language":null,"description":null,)"
     R"("metadata":[]})"},
    {"metadata missing", R"({"id":"v","name":"n","provider":"p"})", "missing field `metadata`"},
    {"all missing: id first", R"({})", "missing field `id`"},
    {"name and metadata missing: name first", R"({"id":"v","provider":"p"})",
     "missing field `name`"},
    {"provider missing", R"({"id":"v","name":"n","metadata":null})", "missing field `provider`"},
    {"id a number", R"({"id":1,"name":"n","provider":"p","metadata":null})",
     "invalid type: integer `1`, expected a string"},
    {"language a number", R"({"id":"v","name":"n","provider":"p","language":5,"metadata":null})",
     "invalid type: integer `5`, expected a string"},
    {"a string", R"("v1")", "invalid type: string \"v1\", expected struct VoiceHandle"},
    {"array of six", R"(["v","n","p",null,"d",{}])",
     R"(={"id":"v","name":"n","provider":"p","language":null,"description":"d",)"
     R"("metadata":{}})"},
    {"array of five", R"(["v","n","p",null,null])",
     "invalid length 5, expected struct VoiceHandle with 6 elements"},
};

// id, name, provider and metadata are required, though metadata may be null; language and
// description become null when absent. If several are missing, the message names the one declared
// first: without name and metadata it speaks of name. An array of five fails because the sixth
// place, metadata, is required as well.
TEST(MediaRecords, VoiceHandleTable) {
  run_rows(kVoiceRows, &VoiceHandle::deserialize);
}

}  // namespace

}  // namespace media_records_test
