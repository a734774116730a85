// The text-to-speech back-end over a fake model library: the error texts and their life-cycle
// form, the option checks, the engine slot's life cycle, the per-call settings and the voice
// each engine gets, task failures, and the interface's refusing defaults. Kokoro itself is
// tested on a tiny graph in kokoro_engine_test.cpp and from JavaScript.

#include "audio/tts/tts_provider.hpp"

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "../../runtime/async_support.hpp"
#include "runtime/time.hpp"

namespace tts_provider_test {
namespace {

using namespace vornek::audio::tts;
using vornek::runtime::Awaitable;
using vornek::runtime::testing::make_runtime;
using vornek::runtime::testing::value_of;

// What the fake library saw, shared with its models.
struct LibraryLog {
  // Guards the two vectors, which models and library write from runtime tasks. The tests read them
  // without it, but only after the calls that write them have returned. The two flags are atomics
  // because the test thread and a running synthesis use them at the same time.
  std::mutex lock;
  std::vector<std::string> loads;     // "engine|cache_dir"
  std::vector<std::string> requests;  // "engine: text|voice|language"
  std::atomic<bool> holding{false};   // a synthesis of "hold" has begun
  std::atomic<bool> release{false};   // and ends once this is set
};

// The request's text picks the outcome: "fail" returns an error, "throw" lets an exception escape,
// "hold" waits for the test, and other texts give four fixed samples. The log is shared, so it
// stays readable after the provider has dropped the model.
class FakeModel final : public TtsModel {
 public:
  FakeModel(TtsEngine engine, std::shared_ptr<LibraryLog> log, std::uint32_t rate)
      : engine_(engine), log_(std::move(log)), rate_(rate) {}

  Awaitable<std::expected<TtsAudio, TtsLibraryError>> synthesize(TtsRequest request) override {
    {
      // The inner scope frees the mutex before the coroutine can suspend. Kept across the sleep
      // below, it would block other users of the log and might be unlocked on another thread.
      std::lock_guard hold(log_->lock);
      log_->requests.push_back(std::string(engine_name(engine_)) + ": " + request.text + "|" +
                               request.voice.value_or("-") + "|" + request.language.value_or("-"));
    }
    // The flag says whether the engine itself is missing. With false the provider reports a failed
    // synthesis or load, with true an engine that is not available.
    if (request.text == "fail") co_return std::unexpected(TtsLibraryError{"model refused", false});
    if (request.text == "throw") throw std::runtime_error("inference blew up");
    if (request.text == "hold") {
      log_->holding = true;
      // Sleeps between the checks instead of blocking, so the runtime's thread stays free for
      // other tasks, such as the load that the abort test queues meanwhile.
      while (!log_->release) {
        auto pausing = vornek::runtime::sleep(std::chrono::milliseconds(1));
        co_await std::move(pausing);
      }
    }
    co_return TtsAudio{{0.0f, 0.5f, -0.5f, 1.0f}, rate_, 1};
  }

 private:
  TtsEngine engine_;
  std::shared_ptr<LibraryLog> log_;
  std::uint32_t rate_;
};

// Each load is logged before its outcome is decided, so failed attempts count in the log too. The
// exception comes first, then the counted failures, then the refusal of Qwen3Tts; other engines
// get a model.
class FakeLibrary final : public TtsModelLibrary {
 public:
  std::shared_ptr<LibraryLog> log = std::make_shared<LibraryLog>();
  int failures_left = 0;  // loads that fail with "no weights" before one succeeds
  bool throw_on_load = false;
  // Four samples a second with one channel make the model's four samples last exactly one second.
  std::uint32_t rate = 4;

  Awaitable<std::expected<std::unique_ptr<TtsModel>, TtsLibraryError>> load(
      TtsLoadConfig config) override {
    {
      std::lock_guard hold(log->lock);
      log->loads.push_back(std::string(engine_name(config.engine)) + "|" +
                           config.cache_dir.value_or("-"));
    }
    if (throw_on_load) throw std::runtime_error("loader blew up");
    if (failures_left > 0) {
      --failures_left;
      co_return std::unexpected(TtsLibraryError{"no weights", false});
    }
    if (config.engine == TtsEngine::Qwen3Tts) {
      co_return std::unexpected(TtsLibraryError{"qwen3_tts is not part of this build", true});
    }
    co_return std::make_unique<FakeModel>(config.engine, log, rate);
  }
};

std::shared_ptr<TtsProvider> provider_with(std::shared_ptr<FakeLibrary> library,
                                           TtsOptions options = {}) {
  auto provider = TtsProvider::create(std::move(options), std::move(library));
  EXPECT_TRUE(provider.has_value());
  return *provider;
}

// Turns an outcome into a plain string, so a test compares success and the exact error text with
// one EXPECT_EQ.
std::string shown(const std::expected<void, AudioError>& outcome) {
  return outcome ? "ok" : outcome.error().message();
}

std::string shown(const std::expected<SynthesizedAudio, TtsError>& outcome) {
  return outcome ? "ok" : outcome.error().message();
}

// Takes its arguments by value, so the coroutine's own frame keeps the provider, text and options
// until the synthesis has ended. Callers can then pass temporaries, even a provider that nobody
// else holds.
Awaitable<std::expected<SynthesizedAudio, TtsError>> say(std::shared_ptr<TtsProvider> provider,
                                                         std::string text, TtsOptions options) {
  auto saying = provider->synthesize(std::move(text), options);
  co_return co_await std::move(saying);
}

TEST(TtsError, EveryKindShowsItsPrefixAndLifeCycleForm) {
  struct Row {
    TtsError error;
    std::string text;
    std::string audio;
  };
  // The third column is the error after to_audio_error. Invalid options become invalid input, and
  // a missing engine and an unsupported call both become "capability not supported", each with the
  // bare detail. Errors that already wrap an AudioError pass through unchanged; the others become
  // a backend error that keeps the whole text, prefix included.
  const std::vector<Row> rows = {
      {TtsError::invalid_options("x"), "tts invalid options: x", "invalid input: x"},
      {TtsError::model_load("x"), "tts model load failed: x",
       "backend error: tts model load failed: x"},
      {TtsError::synthesis("x"), "tts synthesis failed: x",
       "backend error: tts synthesis failed: x"},
      {TtsError::engine_not_available("x"), "tts engine not available: x",
       "capability not supported: x"},
      {TtsError::unsupported("x"), "tts capability not supported: x",
       "capability not supported: x"},
      {TtsError::auth("x"), "tts auth failed: x", "backend error: tts auth failed: x"},
      {TtsError::rate_limited(30, "slow down"),
       "tts rate limited (retry_after_seconds=Some(30)): slow down",
       "backend error: tts rate limited (retry_after_seconds=Some(30)): slow down"},
      {TtsError::rate_limited(std::nullopt, "slow down"),
       "tts rate limited (retry_after_seconds=None): slow down",
       "backend error: tts rate limited (retry_after_seconds=None): slow down"},
      {TtsError::server_status(503, "https://h/v1", "busy"),
       "tts server returned 503 for https://h/v1: busy",
       "backend error: tts server returned 503 for https://h/v1: busy"},
      {TtsError::http("x"), "tts http error: x", "backend error: tts http error: x"},
      {TtsError::decode("x"), "tts failed to decode response body: x",
       "backend error: tts failed to decode response body: x"},
      {TtsError::audio(AudioError::serialization("expected value at line 1 column 1")),
       "serde: expected value at line 1 column 1", "serde: expected value at line 1 column 1"},
      {TtsError::audio(AudioError::backend_not_loaded("m")), "backend not loaded: m",
       "backend not loaded: m"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(row.error.message(), row.text);
    EXPECT_EQ(to_audio_error(row.error).message(), row.audio);
  }
  EXPECT_EQ(AudioError::serialization("expected value at line 1 column 1").message(),
            "serde: expected value at line 1 column 1");
}

TEST(TtsOptions, ChecksStopAtTheFirstFailureInOrder) {
  struct Row {
    TtsOptions options;
    std::string expected;
  };
  // The second and third rows also carry a sample_rate of 0, which is refused when alone, yet they
  // report the voice and the language: the first failure ends the checks. A rate of 1 is the
  // smallest that passes.
  const std::vector<Row> rows = {
      {{}, "ok"},
      {{.voice = "", .language = "", .sample_rate = 0},
       "tts invalid options: voice must not be empty when specified"},
      {{.voice = "v", .language = "", .sample_rate = 0},
       "tts invalid options: language must not be empty when specified"},
      {{.sample_rate = 0}, "tts invalid options: sample_rate must be > 0 when specified"},
      {{.voice = "v", .language = "en", .sample_rate = 1, .cache_dir = ""}, "ok"},
  };
  for (const Row& row : rows) {
    auto valid = row.options.validate();
    EXPECT_EQ(valid ? "ok" : valid.error().message(), row.expected);
    // create must refuse the same options with the same text, so a provider with invalid options
    // never comes into being.
    auto created = TtsProvider::create(row.options, std::make_shared<FakeLibrary>());
    EXPECT_EQ(created ? "ok" : created.error().message(), row.expected);
  }
  // Without an engine in the options the provider is Kokoro's; the id is "anytts:" followed by the
  // engine's name.
  EXPECT_EQ((*TtsProvider::create({}, std::make_shared<FakeLibrary>()))->id(), "anytts:kokoro");
  EXPECT_EQ((*TtsProvider::create({.engine = TtsEngine::Qwen3Tts}, std::make_shared<FakeLibrary>()))
                ->id(),
            "anytts:qwen3_tts");
}

TEST(TtsProvider, LoadsOnceKeepsTheModelAndRetriesAfterAFailure) {
  auto runtime = make_runtime();
  auto library = std::make_shared<FakeLibrary>();
  // The first load uses up this one failure, and the second succeeds.
  library->failures_left = 1;
  auto provider = provider_with(library, {.cache_dir = "/models"});
  auto loaded = [&] { return value_of(*runtime, provider->is_loaded()); };
  auto load = [&] { return shown(value_of(*runtime, provider->load())); };

  EXPECT_FALSE(loaded());
  EXPECT_EQ(load(), "backend error: tts model load failed: no weights");
  EXPECT_FALSE(loaded());
  EXPECT_EQ(load(), "ok");
  EXPECT_EQ(load(), "ok");
  EXPECT_TRUE(loaded());
  // Three calls to load but only two entries: the failed one and the one that succeeded. The third
  // call found the model in the slot and did not ask the library.
  EXPECT_EQ(library->log->loads, (std::vector<std::string>{"kokoro|/models", "kokoro|/models"}));
  EXPECT_EQ(shown(value_of(*runtime, provider->unload())), "ok");
  EXPECT_FALSE(loaded());
}

TEST(TtsProvider, SynthesisMergesSettingsAndChoosesEachEnginesVoice) {
  auto runtime = make_runtime();
  auto library = std::make_shared<FakeLibrary>();
  auto provider = provider_with(library, {.language = "en-us", .cache_dir = "/own"});
  auto run = [&](std::string text, TtsOptions options) {
    return value_of(*runtime, say(provider, std::move(text), std::move(options)));
  };

  // Empty text is refused before the settings are looked at.
  EXPECT_EQ(shown(run("", {.voice = ""})),
            "tts synthesis failed: synthesize called with empty text");
  EXPECT_EQ(shown(run("hi", {.voice = ""})),
            "tts invalid options: voice must not be empty when specified");
  EXPECT_EQ(shown(run("hi", {.sample_rate = 0})),
            "tts invalid options: sample_rate must be > 0 when specified");
  // The three refusals above came before any model was asked for, so a bad call costs no load.
  EXPECT_TRUE(library->log->loads.empty());

  auto first = run("one", {.sample_rate = 48000});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // The call asked for 48000, but the result carries the rate the model reported, since the
  // samples are not resampled.
  EXPECT_EQ(first->sample_rate, 4u);
  EXPECT_EQ(first->channels, 1u);
  // Four samples ÷ (4 a second × 1 channel) = 1 second.
  EXPECT_EQ(first->duration_seconds, 1.0f);
  // A 44-byte header and four samples of two bytes each, 52 bytes in all.
  EXPECT_EQ(first->audio.size(), 44u + 2 * 4);
  // The call's voice and language win over the provider's own. Its cache_dir has no effect, as the
  // model is already loaded: the log below has no Kokoro load from "/call".
  EXPECT_EQ(shown(run("two", {.voice = "am_adam", .language = "en-gb", .cache_dir = "/call"})),
            "ok");
  // A loaded Kokoro model serves a call that names another engine, with no default voice.
  EXPECT_EQ(shown(run("three", {.engine = TtsEngine::VibeVoice})), "ok");
  // Empties the slot, so that the next call's engine and cache_dir decide what is loaded.
  EXPECT_EQ(shown(value_of(*runtime, provider->unload())), "ok");
  EXPECT_EQ(shown(run("four", {.engine = TtsEngine::VibeVoice, .cache_dir = "/call"})), "ok");
  // This call names no engine, so the provider's own Kokoro counts and af_bella is filled in,
  // although the model in the slot is now VibeVoice. The default voice follows the merged
  // settings, not the loaded model.
  EXPECT_EQ(shown(run("fail", {})), "tts synthesis failed: model refused");

  EXPECT_EQ(library->log->loads, (std::vector<std::string>{"kokoro|/own", "vibevoice|/call"}));
  // "-" stands for a value that was not passed on. The language is "en-us" wherever the call gave
  // none, as it comes from the provider's options.
  EXPECT_EQ(library->log->requests, (std::vector<std::string>{
                                        "kokoro: one|af_bella|en-us",
                                        "kokoro: two|am_adam|en-gb",
                                        "kokoro: three|-|en-us",
                                        "vibevoice: four|-|en-us",
                                        "vibevoice: fail|af_bella|en-us",
                                    }));
}

TEST(TtsProvider, FailuresOfTheLibraryAndOfItsTasks) {
  auto runtime = make_runtime();
  {
    auto library = std::make_shared<FakeLibrary>();
    auto provider = provider_with(library, {.engine = TtsEngine::Qwen3Tts});
    // The same refusal is seen in two forms: load gives the life-cycle error, synthesize the
    // text-to-speech error with its own prefix.
    EXPECT_EQ(shown(value_of(*runtime, provider->load())),
              "capability not supported: qwen3_tts is not part of this build");
    EXPECT_EQ(shown(value_of(*runtime, say(provider, "hi", {}))),
              "tts engine not available: qwen3_tts is not part of this build");
    // Set only now, so it hits the next load. The call names Kokoro, which overrides the
    // provider's Qwen3Tts and gets past that engine's refusal.
    library->failures_left = 1;
    EXPECT_EQ(shown(value_of(*runtime, say(provider, "hi", {.engine = TtsEngine::Kokoro}))),
              "tts model load failed: no weights");
    // The single failure is used up, so this call loads Kokoro and the exception comes from the
    // synthesis. The model stays in the slot, which is why is_loaded answers true below.
    EXPECT_EQ(shown(value_of(*runtime, say(provider, "throw", {.engine = TtsEngine::Kokoro}))),
              "tts synthesis failed: synthesis task panicked: inference blew up");
    // The slot's lock was given back with the failed task.
    EXPECT_TRUE(value_of(*runtime, provider->is_loaded()));
  }
  {
    auto library = std::make_shared<FakeLibrary>();
    library->throw_on_load = true;
    auto provider = provider_with(library);
    EXPECT_EQ(shown(value_of(*runtime, provider->load())),
              "backend error: anytts load task panicked: loader blew up");
    // A synthesis on an empty slot loads the model inside its own task, so an exception from the
    // loader is reported as a failed synthesis here and as a failed load above.
    EXPECT_EQ(shown(value_of(*runtime, say(provider, "hi", {}))),
              "tts synthesis failed: synthesis task panicked: loader blew up");
    // The loader threw before it gave a model, so the slot stays empty; that the question is
    // answered at all shows that the lock is free.
    EXPECT_FALSE(value_of(*runtime, provider->is_loaded()));
  }
  {
    auto library = std::make_shared<FakeLibrary>();
    // With a rate of 0 no duration can be worked out. The audio is still returned, only without
    // duration_seconds.
    library->rate = 0;
    auto audio = value_of(*runtime, say(provider_with(library), "hi", {}));
    ASSERT_TRUE(audio.has_value());
    EXPECT_FALSE(audio->duration_seconds.has_value());
  }
}

// A load queued behind a running synthesis and aborted while it waits for the slot ends
// cancelled, as any task does; it is not a failure of the load.
TEST(TtsProvider, ALoadAbortedWhileItWaitsForTheSlotEndsCancelled) {
  auto rt = make_runtime();
  auto library = std::make_shared<FakeLibrary>();
  auto provider = provider_with(library);
  // Loads beforehand, so that the synthesis below finds its model in the slot and the load under
  // test is the only one that can end cancelled.
  ASSERT_EQ(shown(value_of(*rt, provider->load())), "ok");
  auto speaking = vornek::runtime::spawn(*rt, say(provider, "hold", {}));
  // Waits until the model itself reports that it is running; by then the synthesis has the slot,
  // and the load started next must queue behind it.
  ASSERT_TRUE(vornek::runtime::testing::eventually([&] { return library->log->holding.load(); }));
  auto loading = vornek::runtime::spawn(*rt, provider->load());
  // Long enough for the load to reach the slot's lock; were it aborted unstarted, it would end
  // cancelled too, and the test could not fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  loading.abort();
  // The synthesis is still held at this point, so the load cannot have got the slot; it can end
  // only through the abort.
  auto loaded = vornek::runtime::testing::finish(loading);
  // There are two layers: the outer one tells how the task ended, the inner one holds the answer
  // of load. A cancelled task has no inner answer, so a value here means that the load turned the
  // abort into a result of its own.
  ASSERT_FALSE(loaded.has_value()) << "the load answered " << shown(*loaded);
  EXPECT_TRUE(loaded.error().is_cancelled()) << loaded.error().message();
  // Must come before the wait for the synthesis, which would otherwise go on polling and never
  // end.
  library->log->release = true;
  auto spoken = vornek::runtime::testing::finish(speaking);
  ASSERT_TRUE(spoken.has_value());
  // The aborted waiter must not disturb the task that has the slot: the synthesis still ends
  // normally.
  EXPECT_EQ(shown(*spoken), "ok");
}

TEST(TtsProvider, InterfaceDefaultsRefuseNamingTheBackend) {
  auto runtime = make_runtime();
  auto provider = provider_with(std::make_shared<FakeLibrary>(), {.engine = TtsEngine::VibeVoice});
  // The calls go through the interface, so they reach the defaults that the provider inherits; the
  // default text takes the backend's name from the provider's id.
  std::shared_ptr<TtsBackend> backend = provider;
  // Generic because each call answers with a different value type; only success or the error text
  // matters here.
  auto text = [](const auto& outcome) { return outcome ? "ok" : outcome.error().message(); };
  EXPECT_EQ(backend->kind(), "tts");
  EXPECT_EQ(
      text(value_of(*runtime, backend->list_voices())),
      "tts capability not supported: list_voices not supported by backend `anytts:vibevoice`");
  EXPECT_EQ(
      text(value_of(*runtime, backend->clone_voice({}))),
      "tts capability not supported: clone_voice not supported by backend `anytts:vibevoice`");
  EXPECT_EQ(
      text(value_of(*runtime, backend->design_voice({}))),
      "tts capability not supported: design_voice not supported by backend `anytts:vibevoice`");
  EXPECT_EQ(
      text(value_of(*runtime, backend->delete_voice("v"))),
      "tts capability not supported: delete_voice not supported by backend `anytts:vibevoice`");
  // Unlike the four voice calls above, the streaming refusal does not name the backend.
  EXPECT_EQ(text(value_of(*runtime, backend->synthesize_stream("hi", {}))),
            "tts capability not supported: streaming synthesis");
}

}  // namespace
}  // namespace tts_provider_test
