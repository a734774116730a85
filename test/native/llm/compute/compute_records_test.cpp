// The capability request records' JSON forms: what the writer leaves out and widens, what the
// reader takes and refuses in both the object and the array form, and round trips.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>

#include "../../codec_outcome.hpp"
#include "llm/compute/compute_codec.hpp"
#include "llm/compute/compute_job.hpp"
#include "llm/media/media_codec.hpp"

namespace compute_records_test {

namespace {

using vornek::codec::JsonValue;
using namespace vornek::llm;
using codec_test_support::outcome;

// The reader of each record by its name, answering "=" and the record's JSON form as compact
// text (left-out optional fields absent), or the failure message.
std::string read_as(const std::string& record, const std::string& input) {
  using Reader = std::function<std::string(JsonValue)>;
  // Built once, on the first call. Each entry fixes the record type at compile time, so rows can
  // choose a reader by a plain string.
  static const std::map<std::string, Reader> readers = {
      {"Speech", [](JsonValue v) { return outcome(request_from_json<SpeechRequest>(v)); }},
      {"Music", [](JsonValue v) { return outcome(request_from_json<MusicRequest>(v)); }},
      {"VoiceClone", [](JsonValue v) { return outcome(request_from_json<VoiceCloneRequest>(v)); }},
      {"Image", [](JsonValue v) { return outcome(request_from_json<ImageRequest>(v)); }},
      {"Upscale", [](JsonValue v) { return outcome(request_from_json<UpscaleRequest>(v)); }},
      {"Video", [](JsonValue v) { return outcome(request_from_json<VideoRequest>(v)); }},
      {"Transcription",
       [](JsonValue v) { return outcome(request_from_json<TranscriptionRequest>(v)); }},
      {"ThreeD", [](JsonValue v) { return outcome(request_from_json<ThreeDRequest>(v)); }},
      {"BackgroundRemoval",
       [](JsonValue v) { return outcome(request_from_json<BackgroundRemovalRequest>(v)); }},
  };
  // `at` throws for a name not in the map, so a misspelt record in a row fails the test instead of
  // adding an empty reader. `parse` likewise throws on malformed JSON, so each row's input has to
  // be valid JSON even where the record is refused.
  return readers.at(record)(JsonValue::parse(input));
}

// One reader case. An `outcome` that starts with "=" expects success and gives the record written
// back; without it, the text is the exact failure message.
struct ReadRow {
  const char* label;
  const char* record;
  const char* input;
  const char* outcome;
};

// In the array form, position decides the field, and the length in a failure is the position where
// reading stopped, not the input's size. For transcription `["u"]`, the missing `audio_source` at
// index 1 is passed over and the missing `language` at index 2 fails, giving "invalid length 2".
// With three elements, `diarize` at index 3 falls back to false and the next field fails, giving
// 4. Five elements are enough, because a missing trailing `parameters` reads as null. Changing a
// record's field order or defaults changes these numbers.
const ReadRow kReadRows[] = {
    // Object form.
    {"background removal: image_url alone", "BackgroundRemoval", R"({"image_url":"i"})",
     R"(={"image_url":"i","parameters":null})"},
    {"background removal: empty object", "BackgroundRemoval", "{}", "missing field `image_url`"},
    {"3D: empty object", "ThreeD", "{}", R"(={"prompt":"","parameters":null})"},
    {"transcription: empty object", "Transcription", "{}", "missing field `audio_url`"},
    {"transcription: audio_url alone gives diarize false", "Transcription", R"({"audio_url":"u"})",
     R"(={"audio_url":"u","diarize":false,"parameters":null})"},
    {"transcription: diarize null is refused", "Transcription",
     R"({"audio_url":"u","diarize":null})", "invalid type: null, expected a boolean"},
    {"transcription: a source by its tag", "Transcription",
     R"({"audio_url":"u","audio_source":{"type":"url","url":"https://x/a.wav"}})",
     R"(={"audio_url":"u","audio_source":{"type":"url","url":"https://x/a.wav"},)"
     R"("diarize":false,"parameters":null})"},
    {"transcription: a source with an unknown tag", "Transcription",
     R"({"audio_url":"u","audio_source":{"type":"ftp"}})",
     "unknown variant `ftp`, expected one of `url`, `base64`, `file`, `provider_file`, `handle`"},
    {"speech: null voice and an unknown key", "Speech",
     R"({"text":"hi","voice":null,"colour":{"a":[1]}})", R"(={"text":"hi","parameters":null})"},
    {"speech: null text is refused", "Speech", R"({"text":null})",
     "invalid type: null, expected a string"},
    {"speech: parameters kept as given", "Speech", R"({"text":"t","parameters":{"k":[1,null]}})",
     R"(={"text":"t","parameters":{"k":[1,null]}})"},
    {"speech: speed an integer", "Speech", R"({"text":"t","speed":2})",
     R"(={"text":"t","speed":2.0,"parameters":null})"},
    {"a string as a record", "Upscale", R"("x")",
     "invalid type: string \"x\", expected struct UpscaleRequest"},
    {"a number as a record", "Speech", "5",
     "invalid type: integer `5`, expected struct SpeechRequest"},
    {"image: width -1", "Image", R"({"prompt":"p","width":-1})",
     "invalid value: integer `-1`, expected u32"},
    {"image: width 2^32", "Image", R"({"prompt":"p","width":4294967296})",
     "invalid value: integer `4294967296`, expected u32"},
    {"image: width 512.5", "Image", R"({"prompt":"p","width":512.5})",
     "invalid type: floating point `512.5`, expected u32"},
    {"image: width 0", "Image", R"({"prompt":"p","width":0})",
     R"(={"prompt":"p","width":0,"parameters":null})"},
    {"voice clone: reference_urls missing", "VoiceClone", R"({"name":"n"})",
     "missing field `reference_urls`"},
    {"voice clone: both missing", "VoiceClone", "{}", "missing field `name`"},
    {"voice clone: a reference that is not a string", "VoiceClone",
     R"({"name":"n","reference_urls":["a",1]})", "invalid type: integer `1`, expected a string"},
    {"upscale: scale null", "Upscale", R"({"image_url":"i","scale":null})",
     "invalid type: null, expected f32"},
    {"video: prompt missing", "Video", R"({"image_url":"i"})", "missing field `prompt`"},
    // Array form.
    {"speech: six elements", "Speech", R"(["hi",null,null,null,null,null])",
     R"(={"text":"hi","parameters":null})"},
    {"speech: one element", "Speech", R"(["hi"])",
     "invalid length 1, expected struct SpeechRequest with 7 elements"},
    {"speech: eight elements", "Speech", R"(["hi",null,null,null,null,null,null,null])",
     "invalid length 8, expected fewer elements in array"},
    {"transcription: url alone", "Transcription", R"(["u"])",
     "invalid length 2, expected struct TranscriptionRequest with 6 elements"},
    {"transcription: three elements", "Transcription", R"(["u",null,null])",
     "invalid length 4, expected struct TranscriptionRequest with 6 elements"},
    {"transcription: five elements", "Transcription", R"(["u",null,null,false,null])",
     R"(={"audio_url":"u","diarize":false,"parameters":null})"},
    {"3D: empty array", "ThreeD", "[]",
     "invalid length 1, expected struct ThreeDRequest with 5 elements"},
    {"music: full array", "Music", R"(["p",2.5,"m",{"x":1}])",
     R"(={"prompt":"p","duration_seconds":2.5,"model":"m","parameters":{"x":1}})"},
    {"video: seven elements", "Video", R"(["p",null,null,null,1,2,null])",
     R"(={"prompt":"p","width":1,"height":2,"parameters":null})"},
    {"video: two elements", "Video", R"(["p",null])",
     "invalid length 2, expected struct VideoRequest with 8 elements"},
    {"background removal: empty array", "BackgroundRemoval", "[]",
     "invalid length 0, expected struct BackgroundRemovalRequest with 3 elements"},
    {"upscale: one element", "Upscale", R"(["i"])",
     "invalid length 1, expected struct UpscaleRequest with 4 elements"},
    {"voice clone: two elements", "VoiceClone", R"(["n",[]])",
     "invalid length 2, expected struct VoiceCloneRequest with 5 elements"},
    {"image: one element", "Image", R"(["p"])",
     "invalid length 1, expected struct ImageRequest with 7 elements"},
    {"music: one element", "Music", R"(["p"])",
     "invalid length 1, expected struct MusicRequest with 4 elements"},
};

TEST(ComputeRecords, ReaderTable) {
  for (const auto& row : kReadRows) {
    SCOPED_TRACE(row.label);
    // Success and failure are compared through the same string, so a row that wrongly succeeds
    // shows the record it produced, and one that wrongly fails shows the message.
    EXPECT_EQ(read_as(row.record, row.input), row.outcome);
  }
}

// Reduces a write to one comparable string: the compact JSON, or the error message alone. There is
// no "=" mark here as there is in the reader table.
std::string written(const std::expected<JsonValue, ContentWriteError>& value) {
  if (!value) return std::string(value.error().message());
  return value->dump();
}

constexpr float kInf = std::numeric_limits<float>::infinity();

// Object keys come sorted, as every JsonValue's do.
TEST(ComputeRecords, WriterTable) {
  struct Row {
    const char* label;
    std::expected<JsonValue, ContentWriteError> value;
    const char* text;
  };
  // Expected keys are in alphabetical order here, while the reader table's are in record order, so
  // text can't be copied from one table to the other. An unset optional field is left out, but one
  // set to a non-finite float stays as null: compare the first two rows. Floats are widened to
  // double before printing, so 1.1f, which is really about 1.10000002384, appears as
  // 1.100000023841858. A path that is not UTF-8 fails the write of the whole record.
  const Row rows[] = {
      {"speech with text only", request_to_json(SpeechRequest{.text = "hi"}),
       R"({"parameters":null,"text":"hi"})"},
      {"speech speed infinite", request_to_json(SpeechRequest{.text = "hi", .speed = kInf}),
       R"({"parameters":null,"speed":null,"text":"hi"})"},
      {"speech speed widened", request_to_json(SpeechRequest{.text = "hi", .speed = 1.1f}),
       R"({"parameters":null,"speed":1.100000023841858,"text":"hi"})"},
      {"upscale scale 0", request_to_json(UpscaleRequest{.image_url = "i", .scale = 0}),
       R"({"image_url":"i","parameters":null,"scale":0.0})"},
      {"background removal", request_to_json(BackgroundRemovalRequest{.image_url = "i"}),
       R"({"image_url":"i","parameters":null})"},
      {"video duration NaN",
       request_to_json(VideoRequest{.prompt = "p",
                                    .duration_seconds = std::numeric_limits<float>::quiet_NaN()}),
       R"({"duration_seconds":null,"parameters":null,"prompt":"p"})"},
      {"parameters not spread",
       request_to_json(MusicRequest{.prompt = "p", .parameters = JsonValue{{"prompt", "q"}}}),
       R"({"parameters":{"prompt":"q"},"prompt":"p"})"},
      {"transcription source a file path that is not UTF-8",
       request_to_json(TranscriptionRequest{.audio_url = "u",
                                            .audio_source = ImageSource(FileSource{"/a\xff"})}),
       "path contains invalid UTF-8 characters"},
      {"3D empty prompt written", request_to_json(ThreeDRequest{}),
       R"({"parameters":null,"prompt":""})"},
  };
  // The values were already written while the table was being built, so a crash or exception in a
  // writer would come before the first label is traced.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(written(row.value), row.text);
  }
}

// Writes a request, reads it back and compares the two. It has to return void because the ASSERT
// macros leave the function with a plain `return`. That ends only this helper, so the caller still
// goes on to its remaining records.
template <class R>
void expect_round_trip(const R& request) {
  auto value = request_to_json(request);
  ASSERT_TRUE(value.has_value());
  // The record type must be named, since it can't be deduced from a JSON argument. The value goes
  // straight to the reader without being dumped and parsed, so text formatting plays no part in
  // the result.
  auto back = request_from_json<R>(*value);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, request);
}

TEST(ComputeRecords, RoundTrips) {
  // The nested braces give `{"seed":7,"style":["a",null]}`: the outer pairs become an object
  // because each starts with a string, while the inner list becomes an array. The null inside it
  // checks that nulls within `parameters` survive.
  const JsonValue parameters = {{"seed", 7}, {"style", {"a", nullptr}}};
  // Positional initialisers follow the declaration order and set all seven fields, so a field that
  // the writer or the reader drops shows up as an inequality.
  expect_round_trip(SpeechRequest{"t", "v", "https://x/v.wav", "en", 0.7f, "m", parameters});
  // An empty required string must come back as present. If the writer left it out, the reader
  // would fail with a missing field.
  expect_round_trip(SpeechRequest{.text = ""});
  expect_round_trip(MusicRequest{"p", 12.5f, "m", parameters});
  expect_round_trip(VoiceCloneRequest{"n", {"a", "b"}, "fr", "d", parameters});
  // `reference_urls` is empty but required by the reader, so this passes only if the writer puts
  // out an empty list instead of skipping the key.
  expect_round_trip(VoiceCloneRequest{.name = "n"});
  // 4294967295 is 2^32 - 1, the largest u32; the reader table refuses the next integer,
  // 4294967296. The 0 beside it must come back as a set value, not as none.
  expect_round_trip(ImageRequest{"p", "np", 4294967295u, 0, 3, "m", parameters});
  expect_round_trip(UpscaleRequest{"i", 2.0f, "m", parameters});
  // 6.7 has no exact binary form, yet equality holds: widening a float to double is exact, and
  // narrowing that double again gives the same float.
  expect_round_trip(VideoRequest{"p", "i", 6.7f, "np", 1280, 720, "m", parameters});
  // Sets `diarize` to true, the opposite of what the reader fills in for a missing key, so losing
  // the field in either direction would be noticed.
  expect_round_trip(TranscriptionRequest{
      "u", ImageSource(HandleSource{ContentHandle{.id = "h", .kind = ContentKind::Audio}}), "de",
      true, "m", parameters});
  // Leaves the later fields at their defaults and changes the source alternative, so the tag
  // written for a source has to lead the reader back to the same type.
  expect_round_trip(TranscriptionRequest{"u", ImageSource(Base64Source{"AAAA"})});
  expect_round_trip(ThreeDRequest{"", "i", "glb", "m", parameters});
  expect_round_trip(BackgroundRemovalRequest{"i", "m", parameters});
}

// A non-finite float comes back as none in an optional field and fails in a required one.
TEST(ComputeRecords, NonFiniteFloatsDoNotComeBack) {
  // The write itself succeeds; the number is lost without an error, and so is its sign.
  auto speech = request_to_json(SpeechRequest{.text = "t", .speed = -kInf});
  ASSERT_TRUE(speech.has_value());
  auto back = request_from_json<SpeechRequest>(*speech);
  ASSERT_TRUE(back.has_value());
  // The request went in with a speed and comes out without one, so it no longer equals the
  // original. That is why non-finite values can't go through `expect_round_trip`.
  EXPECT_EQ(back->speed, std::nullopt);

  // `scale` is required, so the same null that an optional field accepts is an error here. The
  // failure appears on reading, not on writing, which means a caller can't rely on the writer to
  // reject an infinite scale.
  auto upscale = request_to_json(UpscaleRequest{.image_url = "i", .scale = kInf});
  ASSERT_TRUE(upscale.has_value());
  EXPECT_EQ(outcome(request_from_json<UpscaleRequest>(*upscale)),
            "invalid type: null, expected f32");
}

// The results without a reader of their own keep the object form every result shares.
TEST(ComputeRecords, ResultObjectForms) {
  // Unlike the requests, results write unset optional fields as explicit nulls, as `cost` and
  // `usage` show, and `to_text` keeps the record's field order instead of sorting. The integer 6
  // comes out as 6.0 because the field is a floating-point one.
  VideoResult video;
  video.video_seconds = 6;
  video.timing.total_ms = 5;
  EXPECT_EQ(vornek::codec::to_text(video),
            R"({"videos":[],"timing":{"queue_ms":null,"execution_ms":null,"total_ms":5},)"
            R"("cost":null,"usage":null,"video_seconds":6.0,"metadata":null})");
  TranscriptionResult transcript;
  transcript.text = "hello";
  transcript.language = "en";
  // A segment with some fields left unset checks that nested records survive the round trip too,
  // not just the top-level fields.
  transcript.segments.push_back(TranscriptionSegment{.text = "hello", .start = 0, .end = 1.5});
  auto back = vornek::codec::from_value<TranscriptionResult>(vornek::codec::to_value(transcript));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, transcript);
  ThreeDResult models;
  // 0.25 is exact in binary, so the equality below does not depend on rounding.
  models.cost = 0.25;
  auto models_back = vornek::codec::from_value<ThreeDResult>(vornek::codec::to_value(models));
  ASSERT_TRUE(models_back.has_value()) << models_back.error().message();
  EXPECT_EQ(*models_back, models);
}

TEST(ComputeRecords, JobStatusKinds) {
  EXPECT_EQ(JobStatus(JobStatus::Queued{}).kind(), JobStatus::Kind::Queued);
  // An empty failure text still counts as Failed: the kind comes from the alternative held, not
  // from whether there is a message.
  EXPECT_EQ(JobStatus(JobStatus::Failed{""}).kind(), JobStatus::Kind::Failed);
  EXPECT_EQ(JobStatus(JobStatus::Cancelled{}).kind(), JobStatus::Kind::Cancelled);
  // Both sides have the same kind, so this holds only if equality also compares the failure text.
  EXPECT_NE(JobStatus(JobStatus::Failed{"a"}), JobStatus(JobStatus::Failed{"b"}));
}

}  // namespace

}  // namespace compute_records_test
