// The Stable Audio pipeline end to end on its real models: a tiny checkpoint under the published
// layout's names, written by the test, loaded through the library's music interface, with the
// tiny T5 tokenizer. The latent width (64) and the autoencoder's 512 samples a frame are the
// pipeline's own, so the clip and chunk counts are those of the full model.

#include <asio/awaitable.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../../../runtime/async_support.hpp"
#include "../../../temp_dir.hpp"
#include "../checkpoint_writer.hpp"
#include "../stable_audio_fixture.hpp"
#include "audio/music/stable_audio_pipeline.hpp"

// Declared at global scope with C linkage, so that it names the library's own entry object;
// loaded() calls its open() to get the interface the pipeline runs on.
extern "C" const VornekTorchMusicEntry vornek_torch_music_entry;

namespace stable_audio_run_test {
namespace {

using namespace vornek;
using audio::music::MusicBackend;
using audio::music::MusicError;
using audio::music::MusicOutput;
using audio::music::MusicStreamItem;
using audio::music::StableAudioBackend;
using audio::music::StableAudioConfig;
using audio::music::StableAudioPipeline;
using audio::music::testing::stable_audio_checkpoint_tensors;
using audio::music::testing::tiny_stable_audio_models;
using runtime::Awaitable;
using runtime::testing::make_runtime;
using runtime::testing::value_of;
using Pipeline = std::shared_ptr<const StableAudioPipeline>;

// Takes the config by value, so the coroutine frame owns it across suspension. The models'
// dimensions come from the same tiny_stable_audio_models() that shaped the checkpoint, and the two
// must agree for the load to succeed.
Awaitable<std::expected<Pipeline, MusicError>> loaded(StableAudioConfig config) {
  auto loading = StableAudioPipeline::load_with(*vornek_torch_music_entry.open(), std::move(config),
                                                tiny_stable_audio_models());
  std::expected<Pipeline, MusicError> pipeline = co_await std::move(loading);
  co_return pipeline;
}

// Prompt and second argument are fixed, so two calls with equal seconds can be compared sample by
// sample. The shared pointer is held by value and keeps the pipeline alive until the coroutine
// ends.
Awaitable<std::expected<std::vector<float>, MusicError>> samples_of(Pipeline pipeline,
                                                                    float seconds) {
  auto generating = pipeline->generate_samples("a drum loop", 0, seconds);
  std::expected<std::vector<float>, MusicError> samples = co_await std::move(generating);
  co_return samples;
}

// Sends the same prompt and length down either call, so any difference in the bytes would come
// from the choice of call alone.
Awaitable<std::expected<MusicOutput, MusicError>> music_of(std::shared_ptr<MusicBackend> backend,
                                                           float seconds, bool sfx) {
  auto generating = sfx ? backend->generate_sfx("a drum loop", seconds)
                        : backend->generate_music("a drum loop", seconds);
  std::expected<MusicOutput, MusicError> output = co_await std::move(generating);
  co_return output;
}

// Receives until the stream yields no item. A stream that fails to start gives an empty vector,
// which the caller's count check catches; an error arriving as an item is kept in the list for the
// caller to inspect.
Awaitable<std::vector<MusicStreamItem>> streamed(std::shared_ptr<MusicBackend> backend,
                                                 float seconds) {
  auto starting = backend->stream_generate_music("a drum loop", seconds);
  std::expected<audio::music::MusicStream, MusicError> stream = co_await std::move(starting);
  std::vector<MusicStreamItem> items;
  if (!stream) co_return items;
  for (;;) {
    auto receiving = stream->recv();
    std::optional<MusicStreamItem> item = co_await std::move(receiving);
    if (!item) break;
    items.push_back(std::move(*item));
  }
  co_return items;
}

// The checkpoint is written once for the suite, from a fixed seed, and shared by the tests through
// dir_, while each test gets a runtime of its own. The directory is deleted only after the last
// test.
class StableAudioRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new vornek::testing::TempDir("vornek-stable-audio");
    auto written = audio::music::testing::write_random_checkpoint(
        dir_->file("stable-audio.safetensors").string(),
        stable_audio_checkpoint_tensors(tiny_stable_audio_models()), 11);
    ASSERT_TRUE(written) << written.error().message();
  }
  static void TearDownTestSuite() { delete dir_; }

  // Usable only once SetUpTestSuite has run, since it dereferences dir_. The weights come from the
  // local file.
  static StableAudioConfig config() {
    StableAudioConfig c;
    c.hf_repo = "unused/never-fetched";
    c.tokenizer_path = std::string(VORNEK_MUSIC_FIXTURES) + "/t5_tokenizer.json";
    c.local_weights_path = dir_->file("stable-audio.safetensors").string();
    return c;
  }

  std::shared_ptr<runtime::Runtime> runtime_ = make_runtime();
  static vornek::testing::TempDir* dir_;
};

vornek::testing::TempDir* StableAudioRun::dir_ = nullptr;

TEST_F(StableAudioRun, AClipIsTheSameEveryTimeAndStreamsInQuarterSeconds) {
  auto pipeline = value_of(*runtime_, loaded(config()));
  ASSERT_TRUE(pipeline) << pipeline.error().message();

  const auto one = value_of(*runtime_, samples_of(*pipeline, 1.0f));
  ASSERT_TRUE(one) << one.error().message();
  // The counts in this suite fit 86 latent frames a second: 86 for one second, 43 for half, 860
  // for ten. One second is thus 2 · 512 · 86 = 88064 values.
  EXPECT_EQ(one->size(), 2u * 512u * 86u);
  // Folded over the clip so that a bad one is reported once rather than per sample. A NaN clears
  // the first flag; a constant clip, silence included, leaves the second unset.
  bool bounded = true, moving = false;
  for (std::size_t i = 0; i < one->size(); ++i) {
    bounded = bounded && (*one)[i] >= -1.0f && (*one)[i] <= 1.0f;
    moving = moving || (*one)[i] != (*one)[0];
  }
  EXPECT_TRUE(bounded);
  EXPECT_TRUE(moving);

  auto backend = std::make_shared<StableAudioBackend>(*pipeline);
  const auto music = value_of(*runtime_, music_of(backend, 0.5f, false));
  const auto sfx = value_of(*runtime_, music_of(backend, 0.5f, true));
  ASSERT_TRUE(music && sfx);
  // Half a second is 43 frames, so 44 + 2 · 2 · 512 · 43 = 88108 bytes.
  EXPECT_EQ(music->bytes.size(), 44u + 2u * 2u * 512u * 43u);
  EXPECT_EQ(music->bytes, sfx->bytes);
  EXPECT_EQ(value_of(*runtime_, music_of(backend, 0.5f, false))->bytes, music->bytes);

  // Ten seconds: 860 frames, 880640 values, 39 chunks of 22050 and one of 20690.
  const std::vector<MusicStreamItem> items = value_of(*runtime_, streamed(backend, 10.0f));
  const auto whole = value_of(*runtime_, samples_of(*pipeline, 10.0f));
  ASSERT_TRUE(whole) << whole.error().message();
  ASSERT_EQ(items.size(), 40u);
  std::vector<float> joined;
  float elapsed = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    ASSERT_TRUE(items[i]) << items[i].error().message();
    // A full chunk of 22050 values is 11025 for each of two channels, a quarter second at 44.1
    // kHz. The last takes the remainder, 880640 − 39 · 22050 = 20690.
    EXPECT_EQ(items[i]->samples.size(), i + 1 < items.size() ? 22050u : 20690u);
    EXPECT_EQ(items[i]->is_final, i + 1 == items.size());
    ASSERT_TRUE(items[i]->elapsed_seconds.has_value());
    // Elapsed time may repeat between chunks but must not go back.
    EXPECT_GE(*items[i]->elapsed_seconds, elapsed);
    elapsed = *items[i]->elapsed_seconds;
    joined.insert(joined.end(), items[i]->samples.begin(), items[i]->samples.end());
  }
  // Exact equality, with no tolerance: the joined chunks must be the very samples of the
  // unstreamed clip, none lost, repeated or reordered at a boundary.
  EXPECT_EQ(joined, *whole);
}

// The table's 1032 rows cover 1032 / 86 = 12 seconds, which is why the ten-second clip above works
// and 12.1 · 86 = 1040.6, rounded to 1041, does not.
TEST_F(StableAudioRun, TheSmallPresetsPositionsEndPastTwelveSeconds) {
  auto pipeline = value_of(*runtime_, loaded(config()));
  ASSERT_TRUE(pipeline) << pipeline.error().message();
  // 12.1 s is 1041 latent frames, past the rotary table of 1032 rows the first self-attention
  // reads; validation, whose cap is 60 s, lets it through.
  const auto past = value_of(*runtime_, samples_of(*pipeline, 12.1f));
  ASSERT_FALSE(past);
  // The overrun has to come back as an error value from the tensor side. Only the row count is
  // looked for in the message, so its wording may change.
  EXPECT_EQ(past.error().kind(), MusicError::Kind::Tensor);
  EXPECT_NE(past.error().message().find("1032"), std::string::npos) << past.error().message();
}

}  // namespace
}  // namespace stable_audio_run_test
