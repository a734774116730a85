// The custom provider over a fake host: what reaches the host, what the capability defaults step
// does to it and in which name, what a host answers for what it does not supply, and the presets.

#include "llm/providers/custom_provider.hpp"

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../../runtime/async_support.hpp"
#include "../scripted_model.hpp"
#include "llm/compute/compute_codec.hpp"
#include "llm/media/media_codec.hpp"
#include "llm/providers/base_provider.hpp"
#include "llm/providers/openai_compat_host.hpp"
#include "runtime/time.hpp"

namespace custom_provider_test {

namespace {

using namespace vornek::llm;
using namespace std::chrono_literals;
using vornek::codec::JsonValue;
using vornek::runtime::testing::make_runtime;
using vornek::runtime::testing::value_of;

// A request's JSON text, or the writer's message.
template <class R>
std::string json_of(const R& request) {
  // Used both when the host records a call and when a test builds the expected text, so the two
  // sides match without spelling out JSON by hand. A writer failure becomes text as well, which
  // lets a request that JSON cannot carry still be recorded.
  auto value = request_to_json(request);
  return value ? value->dump() : std::string(value.error().message());
}

// Turns a result into one string so that tables can compare successes and failures alike. The
// value is not read, so it also works for an operation that returns void.
template <class T>
std::string outcome_of(const std::expected<T, LlmError>& result) {
  return result ? std::string("ok") : result.error().message();
}

// A host that supplies every operation: it writes down each call ("operation" and the request's
// JSON) and answers a result marked with the operation's name.
class RecordingHost final : public CustomProviderHost {
 public:
  std::string provider_id() const override { return "fake"; }
  std::string model_id() const override { return "fake-model"; }
  // Hands out the public member below, so a test can check that the provider returns the same
  // pointer.
  std::shared_ptr<const ModelSharedSetting> shared_setting() const override { return setting; }
  std::shared_ptr<HttpClient> http_client() const override { return nullptr; }

  Outcome<ModelResponse> complete(ModelRequest request) override {
    // Records only whether there was exactly one message, which is enough to notice a message
    // added or lost on the way.
    note("complete", request.messages.size() == 1 ? "one message" : "other");
    co_return vornek::llm::testing::response_saying("from host");
  }
  // Fails on purpose after noting the call, so a test can tell that the host was reached and that
  // its error comes back to the caller.
  Outcome<std::unique_ptr<CompletionStream>> stream(ModelRequest) override {
    note("stream", "");
    co_return std::unexpected(LlmError::request("no stream here"));
  }
  Outcome<AudioResult> text_to_speech(SpeechRequest r) override {
    // Kept as a typed value besides the JSON text, so the request can also be compared field by
    // field.
    last_speech = r;
    co_return audio(note("text_to_speech", json_of(r)));
  }
  Outcome<AudioResult> generate_music(MusicRequest r) override {
    co_return audio(note("generate_music", json_of(r)));
  }
  // Takes the same request type as generate_music; the recorded operation name is what tells the
  // two apart. The two video operations below are paired the same way.
  Outcome<AudioResult> generate_sfx(MusicRequest r) override {
    co_return audio(note("generate_sfx", json_of(r)));
  }
  Outcome<VoiceHandle> clone_voice(VoiceCloneRequest r) override {
    co_return voice(note("clone_voice", json_of(r)));
  }
  Outcome<std::vector<VoiceHandle>> list_voices() override {
    // There is no request, so the mark is the operation's name alone.
    co_return std::vector<VoiceHandle>{voice(note("list_voices", ""))};
  }
  Outcome<void> delete_voice(VoiceHandle v) override {
    // A voice handle is not a request, so it is written with to_text, and the expected calls must
    // use the same function.
    note("delete_voice", vornek::codec::to_text(v));
    co_return std::expected<void, LlmError>();
  }
  Outcome<ImageResult> generate_image(ImageRequest r) override {
    co_return image(note("generate_image", json_of(r)));
  }
  Outcome<ImageResult> upscale_image(UpscaleRequest r) override {
    co_return image(note("upscale_image", json_of(r)));
  }
  Outcome<VideoResult> text_to_video(VideoRequest r) override {
    co_return video(note("text_to_video", json_of(r)));
  }
  Outcome<VideoResult> image_to_video(VideoRequest r) override {
    co_return video(note("image_to_video", json_of(r)));
  }
  Outcome<TranscriptionResult> transcribe(TranscriptionRequest r) override {
    TranscriptionResult result;
    // The mark goes in the text here, and in the metadata for 3D results; call_every_operation
    // looks for it in those places.
    result.text = note("transcribe", json_of(r));
    co_return result;
  }
  Outcome<ThreeDResult> generate_3d(ThreeDRequest r) override {
    ThreeDResult result;
    result.metadata = JsonValue(note("generate_3d", json_of(r)));
    co_return result;
  }
  Outcome<ImageResult> remove_background(BackgroundRemovalRequest r) override {
    co_return image(note("remove_background", json_of(r)));
  }

  // Returns a copy made under the lock, so the caller can compare it without holding the mutex.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  std::shared_ptr<const ModelSharedSetting> setting = std::make_shared<ModelSharedSetting>();
  // Empty until text_to_speech has run, so a test should check that before reading it.
  std::optional<SpeechRequest> last_speech;

  // The marked results, for comparing what the provider answered.
  static AudioResult audio(const std::string& mark) {
    AudioResult result;
    // Values other than the defaults, so a provider that dropped or rebuilt part of the result
    // would fail the comparison.
    result.cost = 0.5;
    result.audio_seconds = 1.25;
    result.metadata = JsonValue{{"mark", mark}};
    return result;
  }
  static VoiceHandle voice(const std::string& mark) {
    return VoiceHandle{.id = "v1", .name = "Vera", .provider = "fake", .metadata = JsonValue(mark)};
  }
  static ImageResult image(const std::string& mark) {
    ImageResult result;
    result.image_count = 2;
    result.metadata = JsonValue(mark);
    return result;
  }
  static VideoResult video(const std::string& mark) {
    VideoResult result;
    result.video_seconds = 4;
    result.metadata = JsonValue(mark);
    return result;
  }

 private:
  // Returns the line it stored, which becomes the mark in the result. One string thus ties
  // together the operation, the request the host saw and the answer the caller got. With an empty
  // request the line is just the name: "list_voices", against "complete one message" with one.
  std::string note(const std::string& operation, const std::string& request) {
    std::lock_guard lock(mutex_);
    calls_.push_back(request.empty() ? operation : operation + " " + request);
    return calls_.back();
  }

  // Guards calls_, which is written by note() and read by calls().
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// A host that supplies only what it must.
class BareHost final : public CustomProviderHost {
 public:
  std::string provider_id() const override { return "bare"; }
  std::string model_id() const override { return "bare-model"; }
  // Every other operation is left to the base class, whose answers HostDefaultsAreUnsupported
  // checks.
  Outcome<ModelResponse> complete(ModelRequest) override {
    co_return vornek::llm::testing::response_saying("bare");
  }
  Outcome<std::unique_ptr<CompletionStream>> stream(ModelRequest) override {
    co_return std::unexpected(LlmError::request("none"));
  }
};

// Added to each request below to show that extra parameters survive the trip. It has to stay above
// them, because objects in one file are initialised from top to bottom and the requests copy it.
const JsonValue kParameters = {{"seed", 3}};
// Filled by position, so a field inserted in the middle of SpeechRequest would shift the values
// after it. Each field has a value, so one that gets lost changes the recorded JSON.
const SpeechRequest kSpeech{"hello", "alloy", "https://x/ref.wav", "en",
                            1.1f,    "tts-1", kParameters};
const MusicRequest kMusic{"drums", 6.5f, "m", kParameters};
const VoiceCloneRequest kClone{"Vera", {"https://x/a.wav"}, "de", "warm", kParameters};
const ImageRequest kImage{"cat", "dog", 512, 256, 2, "flux", kParameters};
const UpscaleRequest kUpscale{"https://x/i.png", 4, "esrgan", kParameters};
const VideoRequest kVideo{"waves", "https://x/f.png", 6.7f, "blur", 1280, 720, "v", kParameters};
// The same address is given twice, once as the plain URL and once as a typed source, and both must
// arrive.
const TranscriptionRequest kTranscription{
    "https://x/a.wav", ImageSource(UrlSource{"https://x/a.wav"}), "en", true, "whisper",
    kParameters};
const ThreeDRequest kThreeD{"", "https://x/i.png", "glb", "tripo", kParameters};
const BackgroundRemovalRequest kRemoval{"https://x/i.png", "birefnet", kParameters};
// Differs from the handle that RecordingHost::voice builds, so the voice sent for deletion cannot
// be mistaken for one that was answered.
const VoiceHandle kVoice{"v9", "Old", "fake", "en", "gone", JsonValue{{"k", 1}}};

// Every capability operation once, in declaration order; each row says whether the provider's
// answer equals what the host answered.
std::vector<std::pair<std::string, bool>> call_every_operation(vornek::runtime::Runtime& runtime,
                                                               const CustomProvider& provider) {
  std::vector<std::pair<std::string, bool>> rows;
  // A failed call yields false instead of ending the run, because has_value() is tested before the
  // result is dereferenced. The whole result is compared, not just the mark.
  auto add = [&](const char* name, auto result, auto expected) {
    rows.emplace_back(name, result.has_value() && *result == expected);
  };
  // The expected value is rebuilt by the same static helper the host uses, with the mark that
  // note() would return for an unchanged request.
  add("text_to_speech", value_of(runtime, provider.text_to_speech(kSpeech)),
      RecordingHost::audio("text_to_speech " + json_of(kSpeech)));
  add("generate_music", value_of(runtime, provider.generate_music(kMusic)),
      RecordingHost::audio("generate_music " + json_of(kMusic)));
  add("generate_sfx", value_of(runtime, provider.generate_sfx(kMusic)),
      RecordingHost::audio("generate_sfx " + json_of(kMusic)));
  add("clone_voice", value_of(runtime, provider.clone_voice(kClone)),
      RecordingHost::voice("clone_voice " + json_of(kClone)));
  add("list_voices", value_of(runtime, provider.list_voices()),
      std::vector<VoiceHandle>{RecordingHost::voice("list_voices")});
  // Success carries no value, so only the outcome is noted here; the handle that was sent is
  // checked through the host's recorded calls.
  auto deleted = value_of(runtime, provider.delete_voice(kVoice));
  rows.emplace_back("delete_voice", deleted.has_value());
  add("generate_image", value_of(runtime, provider.generate_image(kImage)),
      RecordingHost::image("generate_image " + json_of(kImage)));
  add("upscale_image", value_of(runtime, provider.upscale_image(kUpscale)),
      RecordingHost::image("upscale_image " + json_of(kUpscale)));
  add("text_to_video", value_of(runtime, provider.text_to_video(kVideo)),
      RecordingHost::video("text_to_video " + json_of(kVideo)));
  add("image_to_video", value_of(runtime, provider.image_to_video(kVideo)),
      RecordingHost::video("image_to_video " + json_of(kVideo)));
  // For this operation and generate_3d only the marked field is compared, not the entire result.
  auto transcript = value_of(runtime, provider.transcribe(kTranscription));
  rows.emplace_back("transcribe",
                    transcript && transcript->text == "transcribe " + json_of(kTranscription));
  // The metadata is a JSON string, so the mark is wrapped in a JsonValue before comparing.
  auto models = value_of(runtime, provider.generate_3d(kThreeD));
  rows.emplace_back("generate_3d", models && models->metadata.get() ==
                                                 JsonValue("generate_3d " + json_of(kThreeD)));
  add("remove_background", value_of(runtime, provider.remove_background(kRemoval)),
      RecordingHost::image("remove_background " + json_of(kRemoval)));
  return rows;
}

// Follows the order of call_every_operation line by line; an operation added there needs its line
// here too.
std::vector<std::string> expected_host_calls() {
  return {"text_to_speech " + json_of(kSpeech),
          "generate_music " + json_of(kMusic),
          "generate_sfx " + json_of(kMusic),
          "clone_voice " + json_of(kClone),
          "list_voices",
          "delete_voice " + vornek::codec::to_text(kVoice),
          "generate_image " + json_of(kImage),
          "upscale_image " + json_of(kUpscale),
          "text_to_video " + json_of(kVideo),
          "image_to_video " + json_of(kVideo),
          "transcribe " + json_of(kTranscription),
          "generate_3d " + json_of(kThreeD),
          "remove_background " + json_of(kRemoval)};
}

// With no defaults configured the provider is a plain pass-through: the host must see each request
// as it was sent, and the caller must get the host's own answer.
TEST(CustomProvider, PassesRequestsAndResultsUnchanged) {
  auto runtime = make_runtime();
  auto host = std::make_shared<RecordingHost>();
  auto provider = CustomProvider::create(host);
  EXPECT_EQ(provider->provider_id(), "fake");
  // A provider made from a host alone has no protocol configuration, unlike the local presets
  // tested at the end.
  EXPECT_FALSE(provider->protocol().has_value());
  for (const auto& [operation, same] : call_every_operation(*runtime, *provider)) {
    SCOPED_TRACE(operation);
    EXPECT_TRUE(same);
  }
  // Checks order and count as well as content, so an operation sent twice or to the wrong host
  // method fails.
  EXPECT_EQ(host->calls(), expected_host_calls());
  ASSERT_TRUE(host->last_speech.has_value());
  // Compares the typed values, which would reveal a difference that the JSON text does not show.
  EXPECT_EQ(*host->last_speech, kSpeech);
}

// What the JSON hooks of all nine records saw, in order.
struct NameLog {
  // Guards names, because the hooks run as coroutines on the runtime and not in the test's own
  // code.
  std::mutex mutex;
  std::vector<std::string> names;
};

// Builds a JSON hook that logs the operation name and leaves the request alone. The log is
// captured as a shared pointer, so it lives as long as the hook does.
BaseProviderDefaults naming_base(std::shared_ptr<NameLog> log) {
  return BaseProviderDefaults{std::make_shared<const BeforeRequestHook>(
      [log](std::string_view operation, JsonValue&) -> HookOutcome {
        // Makes the hook suspend before it logs, so a provider that did not wait for it would
        // reach the host without the name in the log. The captures live in the lambda object,
        // which must therefore outlive the running coroutine.
        co_await vornek::runtime::sleep(1ms);
        std::lock_guard lock(log->mutex);
        log->names.emplace_back(operation);
        co_return std::expected<void, LlmError>();
      })};
}

// Hooks that change nothing leave every request as it was; each operation's JSON hook is called
// with its capability's name, sound effects with the music one and image-to-video with the
// text-to-video one; listing and deleting voices run no hook.
TEST(CustomProvider, DefaultsStepNames) {
  auto runtime = make_runtime();
  auto host = std::make_shared<RecordingHost>();
  auto log = std::make_shared<NameLog>();
  // Each capability gets its own defaults record, but they share one log, so the names come out in
  // call order across capabilities.
  CustomProviderDefaults defaults;
  defaults.speech_defaults = AudioSpeechProviderDefaults{naming_base(log)};
  defaults.music_defaults = AudioMusicProviderDefaults{naming_base(log)};
  defaults.voice_cloning_defaults = VoiceCloningProviderDefaults{naming_base(log)};
  defaults.image_generation_defaults = ImageGenerationProviderDefaults{naming_base(log)};
  defaults.upscale_defaults = ImageUpscaleProviderDefaults{naming_base(log)};
  defaults.video_defaults = VideoProviderDefaults{naming_base(log)};
  defaults.transcription_defaults = TranscriptionProviderDefaults{naming_base(log)};
  defaults.three_d_defaults = ThreeDProviderDefaults{naming_base(log)};
  defaults.background_removal_defaults = BackgroundRemovalProviderDefaults{naming_base(log)};
  auto provider = CustomProvider::create(host, std::move(defaults), std::nullopt);
  for (const auto& [operation, same] : call_every_operation(*runtime, *provider)) {
    SCOPED_TRACE(operation);
    // With a JSON hook the request is written to JSON and read back before the host gets it, so
    // equality here also shows that this round trip loses nothing, even for floats such as 1.1f.
    EXPECT_TRUE(same);
  }
  EXPECT_EQ(host->calls(), expected_host_calls());
  // Thirteen operations give eleven names, because listing and deleting voices add none. The
  // second generate_music comes from generate_sfx and the second text_to_video from
  // image_to_video.
  EXPECT_EQ(log->names, (std::vector<std::string>{
                            "text_to_speech", "generate_music", "generate_music", "clone_voice",
                            "generate_image", "upscale_image", "text_to_video", "text_to_video",
                            "transcribe", "generate_3d", "remove_background"}));
}

using JsonEdit = std::function<std::expected<void, LlmError>(JsonValue&)>;
using TypedEdit = std::function<std::expected<void, LlmError>(SpeechRequest&)>;

// The speech defaults with the hooks given (an empty function: no hook). `seen` gets what the
// typed hook was handed, as JSON text.
AudioSpeechProviderDefaults speech_defaults(JsonEdit json, TypedEdit typed,
                                            std::shared_ptr<std::vector<std::string>> seen) {
  AudioSpeechProviderDefaults defaults;
  // An empty function must leave the pointer unset rather than install a hook that does nothing,
  // since the mere presence of a JSON hook sends the request through JSON.
  if (json)
    defaults.base.before_request = std::make_shared<const BeforeRequestHook>(
        [json, seen](std::string_view, JsonValue& request) -> HookOutcome {
          co_await vornek::runtime::sleep(1ms);
          // Logged before the edit runs, so a hook that fails still leaves its trace.
          seen->push_back("json hook");
          co_return json(request);
        });
  if (typed)
    defaults.before = std::make_shared<const BeforeHook<SpeechRequest>>(
        [typed, seen](SpeechRequest& request) -> HookOutcome {
          co_await vornek::runtime::sleep(1ms);
          // Writes the request down before the edit, so the log shows what the hook was handed and
          // not what it made of it.
          seen->push_back("typed hook " + json_of(request));
          co_return typed(request);
        });
  return defaults;
}

// The success result that the edits in the table below return once they have changed the request.
std::expected<void, LlmError> fine() {
  return {};
}

// Follows one speech request through the JSON hook, the reading back, the typed hook and the host.
// A failure at one stage must keep the later ones from running, which the seen and host columns
// show by what is absent.
TEST(CustomProvider, SpeechDefaultsTable) {
  struct Row {
    const char* label;
    JsonEdit json;
    TypedEdit typed;
    const char* outcome;  //!< "ok" or the error's message
    std::vector<std::string> seen;
    std::vector<std::string> host;  //!< what reached the host
  };
  // The expected request once the voice key is gone: an erased optional field reads back as unset,
  // not as an error.
  SpeechRequest without_voice = kSpeech;
  without_voice.voice.reset();
  // The expected request after a typed hook has set the speed to 0.5, with the other fields
  // untouched.
  SpeechRequest slower = kSpeech;
  slower.speed = 0.5f;
  const Row rows[] = {
      {"hook removes voice",
       [](JsonValue& r) {
         r.erase("voice");
         return fine();
       },
       {},
       "ok",
       {"json hook"},
       {"text_to_speech " + json_of(without_voice)}},
      {"hook removes text",
       [](JsonValue& r) {
         // Unlike voice, text is required, so reading the request back fails. The hook has run by
         // then, but the host is not called.
         r.erase("text");
         return fine();
       },
       {},
       "serialization error: missing field `text`",
       {"json hook"},
       {}},
      {"hook replaces the object by a string",
       [](JsonValue& r) {
         // The hook may replace the whole value; the reader then names both what it found and what
         // it expected.
         r = "x";
         return fine();
       },
       {},
       "serialization error: invalid type: string \"x\", expected struct SpeechRequest",
       {"json hook"},
       {}},
      {"hook gives speed a string",
       [](JsonValue& r) {
         // A wrong type in one optional field is an error, and is not treated as if the field were
         // unset.
         r["speed"] = "fast";
         return fine();
       },
       {},
       "serialization error: invalid type: string \"fast\", expected f32",
       {"json hook"},
       {}},
      {"hook adds a key that names no field",
       [](JsonValue& r) {
         // Unknown keys are dropped when the request is read back, so the host gets exactly the
         // original request.
         r["colour"] = "red";
         return fine();
       },
       {},
       "ok",
       {"json hook"},
       {"text_to_speech " + json_of(kSpeech)}},
      {"hook fails: the typed hook and the host are not reached",
       [](JsonValue&) -> std::expected<void, LlmError> {
         // The hook's own error reaches the caller unchanged, and the typed hook, though set,
         // leaves no entry in the log.
         return std::unexpected(LlmError::invalid_input("no"));
       },
       [](SpeechRequest&) { return fine(); },
       "invalid input: no",
       {"json hook"},
       {}},
      {"typed hook alone sees the request unchanged",
       {},
       [](SpeechRequest& r) {
         r.speed = 0.5f;
         return fine();
       },
       "ok",
       {"typed hook " + json_of(kSpeech)},
       {"text_to_speech " + json_of(slower)}},
      {"both hooks, in order",
       [](JsonValue& r) {
         // The typed hook runs on the request as the JSON hook left it, so its log entry already
         // lacks the voice.
         r.erase("voice");
         return fine();
       },
       [](SpeechRequest&) { return fine(); },
       "ok",
       {"json hook", "typed hook " + json_of(without_voice)},
       {"text_to_speech " + json_of(without_voice)}},
      {"typed hook fails: the host is not reached",
       {},
       [](SpeechRequest&) -> std::expected<void, LlmError> {
         // The error keeps its kind and its delay of 5 ms on the way to the caller.
         return std::unexpected(LlmError::rate_limited(5));
       },
       "rate limited: retry after 5ms",
       {"typed hook " + json_of(kSpeech)},
       {}},
  };
  auto runtime = make_runtime();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // A new host and a new log for each row, so the recorded calls belong to that row alone.
    auto host = std::make_shared<RecordingHost>();
    auto seen = std::make_shared<std::vector<std::string>>();
    CustomProviderDefaults defaults;
    defaults.speech_defaults = speech_defaults(row.json, row.typed, seen);
    auto provider = CustomProvider::create(host, std::move(defaults), std::nullopt);
    EXPECT_EQ(outcome_of(value_of(*runtime, provider->text_to_speech(kSpeech))), row.outcome);
    EXPECT_EQ(*seen, row.seen);
    EXPECT_EQ(host->calls(), row.host);
  }
}

// With only a typed hook the request is never written as JSON: a path JSON cannot carry passes.
// With a JSON hook the writer's failure ends the call before the hook.
TEST(CustomProvider, WriterFailureStopsBeforeTheHook) {
  auto runtime = make_runtime();
  // The byte 0xff occurs in no valid UTF-8 text, so a JSON string cannot hold this path, while the
  // typed request can.
  TranscriptionRequest request{.audio_url = "u", .audio_source = ImageSource(FileSource{"/a\xff"})};
  // Shared by both providers below, so the final count covers the two calls together.
  auto host = std::make_shared<RecordingHost>();
  auto typed_only = std::make_shared<std::vector<std::string>>();
  CustomProviderDefaults typed;
  // The empty first member means no JSON hook; the second is the typed hook, which logs the URL to
  // prove that it ran.
  typed.transcription_defaults =
      TranscriptionProviderDefaults{{},
                                    std::make_shared<const BeforeHook<TranscriptionRequest>>(
                                        [typed_only](TranscriptionRequest& r) -> HookOutcome {
                                          typed_only->push_back(r.audio_url);
                                          co_return std::expected<void, LlmError>();
                                        })};
  auto provider = CustomProvider::create(host, std::move(typed), std::nullopt);
  // The host is reached with the path intact. Its own json_of fails to write the request, but
  // returns the error as text, so the call is still recorded.
  EXPECT_EQ(outcome_of(value_of(*runtime, provider->transcribe(request))), "ok");
  EXPECT_EQ(*typed_only, std::vector<std::string>{"u"});

  auto log = std::make_shared<NameLog>();
  // Same request, now with a JSON hook that would change nothing; its presence alone forces the
  // write that fails.
  CustomProviderDefaults json;
  json.transcription_defaults = TranscriptionProviderDefaults{naming_base(log)};
  auto hooked = CustomProvider::create(host, std::move(json), std::nullopt);
  EXPECT_EQ(outcome_of(value_of(*runtime, hooked->transcribe(request))),
            "serialization error: path contains invalid UTF-8 characters");
  // The request could not be written, so there was nothing to hand to the hook and it did not run.
  EXPECT_TRUE(log->names.empty());
  // The one call is from the first provider; the second stopped before the host.
  EXPECT_EQ(host->calls().size(), 1u);
}

// Calls the operations that BareHost does not override and expects each to fail with an error
// naming it.
TEST(CustomProvider, HostDefaultsAreUnsupported) {
  auto runtime = make_runtime();
  auto host = std::make_shared<BareHost>();
  auto provider = CustomProvider::create(host);
  // embed is called on the host itself, the others through the provider. The first string is both
  // the row's label and the name expected in the message.
  const std::pair<std::string, std::string> rows[] = {
      {"embed", outcome_of(value_of(*runtime, host->embed({"a"})))},
      {"text_to_speech", outcome_of(value_of(*runtime, provider->text_to_speech(kSpeech)))},
      {"generate_music", outcome_of(value_of(*runtime, provider->generate_music(kMusic)))},
      {"generate_sfx", outcome_of(value_of(*runtime, provider->generate_sfx(kMusic)))},
      {"clone_voice", outcome_of(value_of(*runtime, provider->clone_voice(kClone)))},
      {"list_voices", outcome_of(value_of(*runtime, provider->list_voices()))},
      {"delete_voice", outcome_of(value_of(*runtime, provider->delete_voice(kVoice)))},
      {"generate_image", outcome_of(value_of(*runtime, provider->generate_image(kImage)))},
      {"upscale_image", outcome_of(value_of(*runtime, provider->upscale_image(kUpscale)))},
      {"text_to_video", outcome_of(value_of(*runtime, provider->text_to_video(kVideo)))},
      {"image_to_video", outcome_of(value_of(*runtime, provider->image_to_video(kVideo)))},
      {"transcribe", outcome_of(value_of(*runtime, provider->transcribe(kTranscription)))},
      {"generate_3d", outcome_of(value_of(*runtime, provider->generate_3d(kThreeD)))},
      {"remove_background", outcome_of(value_of(*runtime, provider->remove_background(kRemoval)))},
  };
  for (const auto& [operation, message] : rows) {
    SCOPED_TRACE(operation);
    // Unlike the hook names, these are the operation's own: generate_sfx and image_to_video are
    // reported as themselves, not as the music and text-to-video operations.
    EXPECT_EQ(message, "unsupported: CustomProvider::" + operation + " not implemented");
  }
  // Without overrides the two accessors answer null, so callers must be ready for a host that has
  // neither.
  EXPECT_EQ(host->shared_setting(), nullptr);
  EXPECT_EQ(host->http_client(), nullptr);
}

// The completion side: the host's identity and completion through the defaults step.
TEST(CustomProvider, CompletionGoesToTheHost) {
  auto runtime = make_runtime();
  auto host = std::make_shared<RecordingHost>();
  auto provider = CustomProvider::create(host);
  EXPECT_EQ(provider->model_id(), "fake-model");
  // Compares pointers: the provider passes on the host's own setting and not a copy of it.
  EXPECT_EQ(provider->shared_setting(), host->setting);
  EXPECT_EQ(provider->http_client(), nullptr);
  EXPECT_EQ(provider->optional_accessor(), nullptr);
  // A provider created from a host alone starts with no default tools, so the defaults step has
  // none to add to the request.
  EXPECT_TRUE(provider->completion().defaults().tools.empty());
  auto response =
      value_of(*runtime, provider->complete(vornek::llm::testing::request_saying("hi")));
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->content, "from host");
  auto stream = value_of(*runtime, provider->stream(vornek::llm::testing::request_saying("hi")));
  // The host's error passes through the provider with its message intact.
  EXPECT_EQ(outcome_of(stream), "request failed: no stream here");
  // One entry for each call, and "one message" shows that the defaults step added no message of
  // its own.
  EXPECT_EQ(host->calls(), (std::vector<std::string>{"complete one message", "stream"}));
}

// Checks how the presets are configured. No server has to be running, because the one operation
// called is refused as unsupported.
TEST(CustomProvider, LocalPresets) {
  auto runtime = make_runtime();
  struct Row {
    std::shared_ptr<CustomProvider> provider;
    const char* id;
    const char* base_url;
  };
  const Row rows[] = {
      {CustomProvider::ollama("127.0.0.1", 11434, "llama3"), "ollama", "http://127.0.0.1:11434/v1"},
      {CustomProvider::lm_studio("127.0.0.1", 1234, "llama3"), "lm_studio",
       "http://127.0.0.1:1234/v1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    const CustomProvider& provider = *row.provider;
    EXPECT_EQ(provider.provider_id(), row.id);
    EXPECT_EQ(provider.model_id(), "llama3");
    // Must hold before the next line, which binds a reference to the configuration inside the
    // optional.
    ASSERT_TRUE(provider.protocol().has_value());
    const OpenAiCompatConfig& config = *provider.protocol();
    EXPECT_EQ(config.provider_name, row.id);
    EXPECT_EQ(config.base_url, row.base_url);
    EXPECT_EQ(config.api_key, "");
    EXPECT_TRUE(config.supports_model_listing);
    // The configuration holds its authentication as a variant; both presets use the Bearer
    // alternative.
    EXPECT_TRUE(std::holds_alternative<AuthMethod::Bearer>(config.auth_method.value));
    // The cast yields null for a host of another type, so the assertion after it confirms that the
    // preset runs on the OpenAI-compatible host before its members are used.
    auto* host = dynamic_cast<const OpenAiCompatHost*>(provider.host().get());
    ASSERT_NE(host, nullptr);
    // The configuration can be reached through the provider and through its host, and the two must
    // name the same address.
    EXPECT_EQ(host->protocol().config().base_url, row.base_url);
    EXPECT_NE(provider.http_client(), nullptr);
    // The provider has no client of its own; it hands out the one its host uses.
    EXPECT_EQ(provider.http_client(), host->http_client());
    // The preset's host does not supply transcription, so it gives the same answer as the bare
    // host above.
    EXPECT_EQ(outcome_of(value_of(*runtime, provider.transcribe(kTranscription))),
              "unsupported: CustomProvider::transcribe not implemented");
  }
}

}  // namespace

}  // namespace custom_provider_test
