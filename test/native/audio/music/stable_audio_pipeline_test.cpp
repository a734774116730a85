// The Stable Audio pipeline and back-end over fake components: the latent length and sample
// counts a duration gives, the stereo layout, determinism, the chunks of a stream and its end,
// the validation texts, the failures of each step, and two requests on one pipeline at once.

#include "audio/music/stable_audio_pipeline.hpp"

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../../runtime/async_support.hpp"

namespace stable_audio_pipeline_test {
namespace {

using namespace vornek;
using audio::music::AudioChunk;
using audio::music::EncodedPrompt;
using audio::music::HostArray;
using audio::music::MusicError;
using audio::music::MusicOutput;
using audio::music::MusicStream;
using audio::music::MusicStreamItem;
using audio::music::StableAudioPipeline;
using audio::music::StableAudioVariant;
using runtime::Awaitable;
using runtime::testing::eventually;
using runtime::testing::make_runtime;
using runtime::testing::value_of;
using tensor::TensorError;

// Width of the fake embedding's last axis; the encoder's shape and its value count both use it, so
// the two stay in step.
constexpr std::int64_t k_fake_width = 8;
// Samples each channel gets per latent frame. The fake decoder stretches by this factor and the
// length test multiplies by it, so 86 frames become 44032 samples per channel.
constexpr std::int64_t k_fake_hop = 512;

// An embedding [1, 64, 8] whose values come from the prompt's bytes, so that prompts differ.
// Notes how many encodes overlap; "fail" fails.
class FakeConditioner final : public audio::music::PromptConditioner {
 public:
  // The hold is how long each encode stays inside the counted region. A longer one makes
  // overlapping calls more likely to be seen; the default is no wait.
  explicit FakeConditioner(std::chrono::milliseconds hold = {}) : hold_(hold) {}

  std::expected<EncodedPrompt, TensorError> encode(std::string_view prompt) override {
    const int inside = ++inside_;
    int seen = most_inside;
    // Raises the maximum without a lock. A failed exchange reloads `seen` with the current
    // maximum, so the loop ends once this thread has stored its count or another has recorded one
    // at least as large.
    while (inside > seen && !most_inside.compare_exchange_weak(seen, inside)) {
    }
    ++calls;
    // The sleep lies between the increment and the decrement, so a second encode entering
    // meanwhile raises the recorded maximum to 2.
    std::this_thread::sleep_for(hold_);
    // Leaves the region before the failure check, so a failed prompt does not keep the count
    // raised for later calls.
    --inside_;
    if (prompt == "fail") return std::unexpected(TensorError::library("encoder failed"));
    float value = 0;
    // Folds the bytes in order, halving what came before: "ab" gives 97/256 · 0.5 + 98/256, about
    // 0.572. The result stays below 2 however long the prompt is.
    for (unsigned char c : prompt) value = value * 0.5f + static_cast<float>(c) / 256.0f;
    EncodedPrompt out;
    out.embedding.shape = {1, 64, k_fake_width};
    // The whole embedding holds this one value, which is why the denoiser can read element 0 alone
    // and still depend on the prompt.
    out.embedding.values.assign(64 * k_fake_width, value);
    out.mask.assign(64, 1.0f);
    return out;
  }

  // Atomic because encodes may run on other threads while a test reads the counters.
  std::atomic<int> calls = 0;
  std::atomic<int> most_inside = 0;

 private:
  std::chrono::milliseconds hold_;
  std::atomic<int> inside_ = 0;
};

// A denoiser whose output depends on x, t and the embedding. With `gate`, each call waits until
// the gate opens; `fail_at` fails that call (1-based) and `throw_at` throws there.
class FakeDit final : public audio::music::TorchDit {
 public:
  std::expected<HostArray, TensorError> forward(
      const HostArray& x, const HostArray& cross_cond, std::span<const float> t,
      std::span<const float> seconds_start, std::span<const float> seconds_total) const override {
    // The increment hands each call its own number, even when two requests denoise at once;
    // `fail_at` and `throw_at` compare against it.
    const int call = ++calls;
    {
      // The lock covers the recording only and is released before the wait on the gate, so a held
      // call does not stop another from recording its arguments.
      std::lock_guard lock(mutex_);
      totals.assign(seconds_total.begin(), seconds_total.end());
      starts.assign(seconds_start.begin(), seconds_start.end());
      x_shape = x.shape;
    }
    while (gate && !gate->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Checked after the gate and after the arguments are stored, so a failing call still counts
    // and still leaves its inputs to inspect.
    if (call == fail_at) return std::unexpected(TensorError::shape("step 3 went wrong"));
    if (call == throw_at) throw std::runtime_error("boom");
    if (t.size() != 1) return std::unexpected(TensorError::shape("t is not one value"));
    // Works on a copy, since the caller's latents are const; the output keeps their shape.
    HostArray out{x.shape, x.values};
    // Half the input plus t times the embedding's value. For "x" the value is 120/256 = 0.46875,
    // so v = 1 and t = 0.5 give 0.5 + 0.234375 = 0.734375.
    for (float& v : out.values) v = 0.5f * v + t[0] * cross_cond.values.at(0);
    return out;
  }

  // Runs on across requests and is not reset by the pipeline, so a test that wants a call number
  // within a later request sets it back to 0 first.
  mutable std::atomic<int> calls = 0;
  // Null means no waiting. The pointer itself is not atomic, so it is set before a request starts;
  // afterwards only the flag behind it changes.
  std::shared_ptr<std::atomic<bool>> gate;
  // Call numbers start at 1, so the default 0 matches no call and turns the failure off; the same
  // holds for `throw_at`.
  int fail_at = 0;
  int throw_at = 0;
  // Guards the three vectors below against concurrent writers. Each call overwrites them, so they
  // describe the latest call; the tests read them once the request has finished.
  mutable std::mutex mutex_;
  mutable std::vector<float> totals;
  mutable std::vector<float> starts;
  mutable std::vector<std::int64_t> x_shape;
};

// Audio [1, channels, T · 512]: channel c takes latent channel c at each frame, squashed into
// [-1, 1]. `bad_shape` answers a rank-2 array.
class FakeOobleck final : public audio::music::TorchOobleck {
 public:
  explicit FakeOobleck(std::int64_t channels = 2) : channels_(channels) {}

  std::expected<HostArray, TensorError> decode(const HostArray& latents) const override {
    // Six values do fit a 2 × 3 shape, so the rank is the only thing wrong with this answer. It
    // returns before `last_frames` is touched.
    if (bad_shape) return HostArray{{2, 3}, std::vector<float>(6)};
    // The latents are [1, 64, T], so axis 2 is the frame count.
    const std::int64_t frames = latents.shape.at(2);
    last_frames = frames;
    HostArray out{{1, channels_, frames * k_fake_hop}, {}};
    out.values.reserve(static_cast<std::size_t>(channels_ * frames * k_fake_hop));
    for (std::int64_t c = 0; c < channels_; ++c) {
      for (std::int64_t i = 0; i < frames * k_fake_hop; ++i) {
        // Latents lie channel after channel, and the integer division repeats each frame 512
        // times. With 43 frames, channel 1 at sample 1024 reads index 43 + 2 = 45.
        const float latent =
            latents.values.at(static_cast<std::size_t>(c * frames + i / k_fake_hop));
        // The small ramp, 0 to 0.511 within a frame, makes neighbouring samples differ, so a
        // shifted or swapped sample can show up in a comparison; tanh keeps the sum within [-1,
        // 1].
        out.values.push_back(std::tanh(latent + 0.001f * static_cast<float>(i % k_fake_hop)));
      }
    }
    return out;
  }

  mutable std::atomic<std::int64_t> last_frames = 0;
  bool bad_shape = false;

 private:
  std::int64_t channels_;
};

// A pipeline together with handles to the fakes inside it, through which a test sets failures and
// reads counts after construction.
struct FakeParts {
  // Not owning: the pipeline holds the conditioner, so this pointer is valid only while the
  // pipeline lives.
  FakeConditioner* conditioner;
  std::shared_ptr<FakeDit> dit;
  std::shared_ptr<FakeOobleck> oobleck;
  // Some tests watch this pointer's use count to see when a worker has let the pipeline go, so
  // extra copies would disturb them.
  std::shared_ptr<const StableAudioPipeline> pipeline;
};

FakeParts fake_pipeline(std::int64_t channels = 2, std::chrono::milliseconds hold = {},
                        StableAudioVariant variant = StableAudioVariant::Small) {
  auto conditioner = std::make_unique<FakeConditioner>(hold);
  // The raw pointer is taken here, before the conditioner is moved into the pipeline below;
  // afterwards the unique_ptr is empty.
  FakeParts parts{conditioner.get(), std::make_shared<FakeDit>(),
                  std::make_shared<FakeOobleck>(channels), nullptr};
  parts.pipeline = std::make_shared<const StableAudioPipeline>(std::move(conditioner), parts.dit,
                                                               parts.oobleck, variant);
  return parts;
}

// Pipeline and prompt come by value so that they live in the coroutine's frame across the
// suspension; a reference could dangle once the caller's expression ends.
Awaitable<std::expected<std::vector<float>, MusicError>> samples_of(
    std::shared_ptr<const StableAudioPipeline> pipeline, std::string prompt, float seconds) {
  // The fixed 0 is the seed, which lets a test compare these raw samples with what the back-end
  // produces for the same prompt.
  auto generating = pipeline->generate_samples(std::move(prompt), 0, seconds);
  std::expected<std::vector<float>, MusicError> samples = co_await std::move(generating);
  co_return samples;
}

Awaitable<std::expected<MusicOutput, MusicError>> music_of(
    std::shared_ptr<audio::music::MusicBackend> backend, std::string prompt, float seconds,
    bool sfx) {
  // Only the chosen branch runs, so the prompt is moved from once.
  auto generating = sfx ? backend->generate_sfx(std::move(prompt), seconds)
                        : backend->generate_music(std::move(prompt), seconds);
  std::expected<MusicOutput, MusicError> output = co_await std::move(generating);
  co_return output;
}

// Every item of a stream started through the back-end, until it ends; with `keep`, only that
// many, and the stream is dropped then.
Awaitable<std::vector<MusicStreamItem>> stream_items(
    std::shared_ptr<audio::music::MusicBackend> backend, std::string prompt, float seconds,
    bool sfx, std::size_t keep = std::numeric_limits<std::size_t>::max()) {
  auto starting = sfx ? backend->stream_generate_sfx(std::move(prompt), seconds)
                      : backend->stream_generate_music(std::move(prompt), seconds);
  std::expected<MusicStream, MusicError> stream = co_await std::move(starting);
  std::vector<MusicStreamItem> items;
  // A stream that fails to start is reported as a single error item, so callers check refused
  // requests and streamed ones in the same way.
  if (!stream) {
    items.push_back(std::unexpected(std::move(stream.error())));
    co_return items;
  }
  // With `keep` 0 nothing is received at all: the stream is started and then destroyed when this
  // coroutine finishes.
  while (items.size() < keep) {
    auto receiving = stream->recv();
    std::optional<MusicStreamItem> item = co_await std::move(receiving);
    // An empty optional is the end of the stream. An item holding an error is not, so it is
    // collected like any other.
    if (!item) break;
    items.push_back(std::move(*item));
  }
  co_return items;
}

std::string error_text(const std::expected<std::vector<float>, MusicError>& result) {
  return result ? "ok" : result.error().message();
}

// T = ceil(d × 86) latent frames, 512 samples each per channel, two channels interleaved; the
// clip's duration is what was generated, a little short of the request.
TEST(StableAudioPipeline, LengthsFollowTheDuration) {
  auto runtime = make_runtime();
  struct Case {
    float seconds;
    std::int64_t frames;
  };
  // The products are 86, 43, 0.086 and 5160: only the third needs rounding up, to a single frame,
  // and the last is the longest duration accepted.
  for (const Case c : {Case{1.0f, 86}, Case{0.5f, 43}, Case{0.001f, 1}, Case{60.0f, 5160}}) {
    SCOPED_TRACE(c.seconds);
    // Fresh fakes for each case, so that the count of 8 evaluations below belongs to one request.
    FakeParts parts = fake_pipeline();
    auto backend = std::make_shared<audio::music::StableAudioBackend>(parts.pipeline);
    auto output = value_of(*runtime, music_of(backend, "drums", c.seconds, false));
    ASSERT_TRUE(output) << output.error().message();
    // Values over both channels: 2 · 512 · 86 = 88064 for one second.
    const auto values = static_cast<std::size_t>(2 * k_fake_hop * c.frames);
    EXPECT_EQ(parts.oobleck->last_frames.load(), c.frames);
    EXPECT_EQ(parts.dit->x_shape, (std::vector<std::int64_t>{1, 64, c.frames}));
    EXPECT_EQ(parts.dit->calls.load(), 8);  // one evaluation per noise level of the small variant
    // The denoiser is told the requested duration, not the slightly different length that the
    // whole frames come to.
    EXPECT_EQ(parts.dit->totals, (std::vector<float>{c.seconds}));
    EXPECT_EQ(parts.dit->starts, (std::vector<float>{0.0f}));
    // A 44-byte WAV header, then two bytes for each value: 44 + 2 · 88064 = 176172 bytes for one
    // second.
    EXPECT_EQ(output->bytes.size(), 44 + 2 * values);
    EXPECT_EQ(output->sample_rate, 44100u);
    EXPECT_EQ(output->channels, 2u);
    EXPECT_EQ(output->format, audio::music::AudioFormat::Wav);
    EXPECT_EQ(output->duration_seconds, static_cast<float>(values) / static_cast<float>(2 * 44100));
  }
  FakeParts parts = fake_pipeline();
  auto backend = std::make_shared<audio::music::StableAudioBackend>(parts.pipeline);
  auto one = value_of(*runtime, music_of(backend, "drums", 1.0f, false));
  ASSERT_TRUE(one);
  // 44032 samples at 44100 Hz are 0.998458 seconds.
  EXPECT_FLOAT_EQ(*one->duration_seconds, 0.998458f);
}

// Left is channel 0 and right channel 1; a mono decode goes to both, a third channel nowhere.
TEST(StableAudioPipeline, StereoFromTheFirstTwoChannels) {
  auto runtime = make_runtime();
  std::vector<float> stereo_left;
  for (const std::int64_t channels : {2, 1, 3}) {
    SCOPED_TRACE(channels);
    FakeParts parts = fake_pipeline(channels);
    auto samples = value_of(*runtime, samples_of(parts.pipeline, "bells", 0.1f));
    ASSERT_TRUE(samples) << samples.error().message();
    // 0.1 · 86 = 8.6 rounds up to 9 frames, so 9 · 512 samples for each of the two output
    // channels.
    ASSERT_EQ(samples->size(), 2u * 9 * 512);
    std::vector<float> left;
    std::size_t equal = 0;
    for (std::size_t i = 0; i < samples->size(); i += 2) {
      left.push_back((*samples)[i]);
      // Counts the left and right pairs that are exactly equal, which tells a duplicated mono
      // channel from two separate ones.
      equal += (*samples)[i] == (*samples)[i + 1] ? 1 : 0;
    }
    if (channels == 1) {
      EXPECT_EQ(equal, left.size());
    } else {
      // A limit rather than zero, because tanh rounds to exactly 1 or -1 for large inputs and
      // separate channels may then agree by chance.
      EXPECT_LT(equal, left.size() / 2);
    }
    // The first pass, with two channels, sets the reference; the mono and three-channel passes are
    // compared with it.
    if (stereo_left.empty()) stereo_left = left;
    EXPECT_EQ(left, stereo_left);  // the same latents, the same channel 0
  }
}

// Seed 0 every time: the same prompt gives the same bytes by every operation, and the stream
// carries the samples the clip was made of; another prompt gives another clip.
TEST(StableAudioPipeline, TheSamePromptGivesTheSameClip) {
  auto runtime = make_runtime();
  FakeParts parts = fake_pipeline();
  auto backend = std::make_shared<audio::music::StableAudioBackend>(parts.pipeline);
  auto first = value_of(*runtime, music_of(backend, "rain on a roof", 0.3f, false));
  auto again = value_of(*runtime, music_of(backend, "rain on a roof", 0.3f, false));
  auto sfx = value_of(*runtime, music_of(backend, "rain on a roof", 0.3f, true));
  auto other = value_of(*runtime, music_of(backend, "a violin", 0.3f, false));
  ASSERT_TRUE(first && again && sfx && other);
  EXPECT_EQ(first->bytes, again->bytes);
  EXPECT_EQ(first->bytes, sfx->bytes);
  EXPECT_NE(first->bytes, other->bytes);

  auto samples = value_of(*runtime, samples_of(parts.pipeline, "rain on a roof", 0.3f));
  ASSERT_TRUE(samples);
  for (const bool use_sfx : {false, true}) {
    SCOPED_TRACE(use_sfx);
    // 0.3 seconds come to 26 frames, or 26624 values. That is more than the 22050 of one chunk, so
    // joining the items also checks the border between two chunks.
    const auto items = value_of(*runtime, stream_items(backend, "rain on a roof", 0.3f, use_sfx));
    std::vector<float> streamed;
    for (const auto& item : items) {
      ASSERT_TRUE(item);
      streamed.insert(streamed.end(), item->samples.begin(), item->samples.end());
    }
    EXPECT_EQ(streamed, *samples);
  }
}

TEST(StableAudioPipeline, TenSecondsStreamInFortyChunks) {
  auto runtime = make_runtime();
  FakeParts parts = fake_pipeline();
  auto backend = std::make_shared<audio::music::StableAudioBackend>(parts.pipeline);
  const auto items = value_of(*runtime, stream_items(backend, "waves", 10.0f, false));
  // 860 frames make 880640 interleaved values. Chunks of 22050, a quarter second of stereo, fill
  // 39 times (859950) and leave 20690 for the fortieth, the only one marked final.
  ASSERT_EQ(items.size(), 40u);
  float elapsed = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(items[i]);
    EXPECT_EQ(items[i]->samples.size(), i < 39 ? 22050u : 20690u);
    EXPECT_EQ(items[i]->is_final, i == 39);
    ASSERT_TRUE(items[i]->elapsed_seconds);
    // Elapsed time may repeat between chunks but must not go back.
    EXPECT_GE(*items[i]->elapsed_seconds, elapsed);
    elapsed = *items[i]->elapsed_seconds;
  }
  EXPECT_GT(elapsed, 0.0f);
}

// A consumer that goes ends the worker, which lets the pipeline go: after the first chunk at
// its next queue attempt, and before the clip is done once the generation has run to its end.
TEST(StableAudioPipeline, ADroppedStreamEndsTheWorker) {
  auto runtime = make_runtime();
  {
    FakeParts parts = fake_pipeline();
    auto backend = std::make_shared<audio::music::StableAudioBackend>(parts.pipeline);
    const auto items = value_of(*runtime, stream_items(backend, "waves", 10.0f, false, 1));
    ASSERT_EQ(items.size(), 1u);
    // Drops the back-end's hold on the pipeline, so a use count of 1 means that only `parts` is
    // left and the worker has gone.
    backend.reset();
    // Polled, because the worker ends in its own time after the stream is dropped.
    EXPECT_TRUE(eventually([&] { return parts.pipeline.use_count() == 1; }));
  }
  FakeParts parts = fake_pipeline();
  // Set before the request starts, so the very first denoise is held.
  parts.dit->gate = std::make_shared<std::atomic<bool>>(false);
  auto backend = std::make_shared<audio::music::StableAudioBackend>(parts.pipeline);
  // Keeps no items, so the consumer is gone while the gate is still shut. Returning here at all
  // shows that starting a stream does not wait for the generation.
  value_of(*runtime, stream_items(backend, "waves", 1.0f, false, 0));
  backend.reset();
  // Waits until the worker is inside its first denoise; the back-end is already released, so the
  // extra reference checked next is the worker's.
  ASSERT_TRUE(eventually([&] { return parts.dit->calls == 1; }));
  EXPECT_GT(parts.pipeline.use_count(), 1);  // the worker still waits on its generation
  parts.dit->gate->store(true);
  EXPECT_TRUE(eventually([&] { return parts.pipeline.use_count() == 1; }));
  // All eight evaluations and the decode of 86 frames took place although nobody was listening.
  EXPECT_EQ(parts.dit->calls.load(), 8);
  EXPECT_EQ(parts.oobleck->last_frames.load(), 86);
}

// In order: the prompt, then the duration; quoted by their shortest digits. A refused request
// never reaches the conditioner, and through a stream it is the single item.
TEST(StableAudioPipeline, RefusedRequests) {
  // The next float above 60, about 60.0000038, which prints as 60.000004: the smallest excess must
  // be refused while 60 itself passes.
  const float above_cap = std::nextafter(60.0f, 100.0f);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* prompt;
    float seconds;
    const char* text;  // null: accepted
  };
  // The second prompt adds the UTF-8 forms of U+3000 and U+0085 to ASCII blanks, so blankness goes
  // beyond ASCII. The third pairs a blank prompt with NaN to show which check comes first. Later
  // code picks rows by index, so new rows belong at the end.
  const Case cases[] = {
      {"", 1.0f, "invalid input: prompt is empty"},
      {" \t\n\xE3\x80\x80\xC2\x85", 1.0f, "invalid input: prompt is empty"},
      {"  ", nan, "invalid input: prompt is empty"},
      {"x", 0.0f, "invalid input: duration_seconds must be positive and finite, got 0"},
      {"x", -0.0f, "invalid input: duration_seconds must be positive and finite, got -0"},
      {"x", -1.5f, "invalid input: duration_seconds must be positive and finite, got -1.5"},
      {"x", nan, "invalid input: duration_seconds must be positive and finite, got NaN"},
      {"x", inf, "invalid input: duration_seconds must be positive and finite, got inf"},
      {"x", -inf, "invalid input: duration_seconds must be positive and finite, got -inf"},
      {"x", above_cap, "invalid input: duration_seconds 60.000004 exceeds Stable Audio cap of 60s"},
      {"x", 1e9f, "invalid input: duration_seconds 1000000000 exceeds Stable Audio cap of 60s"},
      {"x", 60.0f, nullptr},
      {"x", std::numeric_limits<float>::denorm_min(), nullptr},
      {" x ", 1.0f, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : c.prompt);
    const auto valid = StableAudioPipeline::validate_request(c.prompt, c.seconds);
    EXPECT_EQ(valid ? "accepted" : valid.error().message(), c.text ? c.text : "accepted");
    if (!valid) {
      EXPECT_EQ(valid.error().kind(), MusicError::Kind::InvalidInput);
    }
  }

  auto runtime = make_runtime();
  FakeParts parts = fake_pipeline();
  auto backend = std::make_shared<audio::music::StableAudioBackend>(parts.pipeline);
  // Rows 9, 4, 6 and 1: above the cap, negative zero, NaN and the blank prompt.
  for (const Case& c : {cases[9], cases[4], cases[6], cases[1]}) {
    SCOPED_TRACE(c.text);
    const auto items = value_of(*runtime, stream_items(backend, c.prompt, c.seconds, true));
    ASSERT_EQ(items.size(), 1u);
    ASSERT_FALSE(items[0]);
    EXPECT_EQ(items[0].error().message(), c.text);
  }
  auto refused = value_of(*runtime, music_of(backend, "x", above_cap, false));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), cases[9].text);
  // Covers the four streams and the clip above; a single encode among them would show here.
  EXPECT_EQ(parts.conditioner->calls.load(), 0);
}

// Each step's failure and its kind; the pipeline serves the next request after each.
TEST(StableAudioPipeline, FailuresOfEachStep) {
  auto runtime = make_runtime();
  FakeParts parts = fake_pipeline();
  EXPECT_EQ(error_text(value_of(*runtime, samples_of(parts.pipeline, "fail", 1.0f))),
            "libtorch error: encoder failed");

  // The failed encode reached no denoise, so the count is still 0 and 3 means the third step of
  // the next request.
  parts.dit->fail_at = 3;
  EXPECT_EQ(error_text(value_of(*runtime, samples_of(parts.pipeline, "x", 1.0f))),
            "libtorch error: step 3 went wrong");
  // Sampling stopped at the failing step instead of running all eight.
  EXPECT_EQ(parts.dit->calls.load(), 3);

  // Back to 0 so that `throw_at` counts from the start of the next request.
  parts.dit->calls = 0;
  parts.dit->fail_at = 0;
  parts.dit->throw_at = 2;
  auto thrown = value_of(*runtime, samples_of(parts.pipeline, "x", 1.0f));
  ASSERT_FALSE(thrown);
  // An exception is caught and turned into an error of another kind than the reported failures,
  // with its text kept after the prefix.
  EXPECT_EQ(thrown.error().kind(), MusicError::Kind::Other);
  EXPECT_EQ(thrown.error().message(), "blocking task join failed: boom");

  parts.dit->throw_at = 0;
  parts.oobleck->bad_shape = true;
  EXPECT_EQ(error_text(value_of(*runtime, samples_of(parts.pipeline, "x", 1.0f))),
            "libtorch error: the autoencoder's output is not one [batch, channels, samples] "
            "array");

  parts.oobleck->bad_shape = false;
  EXPECT_EQ(error_text(value_of(*runtime, samples_of(parts.pipeline, "x", 1.0f))), "ok");
}

// Two requests at once: both succeed, their encodes one after the other, while their sampling
// runs side by side (each request's first denoise waits until the other's has begun).
TEST(StableAudioPipeline, ConcurrentRequestsShareOnlyTheConditioner) {
  auto runtime = make_runtime(2);
  // The 30 ms hold gives two unserialised encodes ample time to overlap, so a maximum of 1 carries
  // weight.
  FakeParts parts = fake_pipeline(2, std::chrono::milliseconds(30));
  auto backend = std::make_shared<audio::music::StableAudioBackend>(parts.pipeline);
  parts.dit->gate = std::make_shared<std::atomic<bool>>(false);
  auto first = runtime::spawn(*runtime, music_of(backend, "one", 0.2f, false));
  auto second = runtime::spawn(*runtime, music_of(backend, "two", 0.2f, true));
  // While the gate is shut a request cannot get past its first denoise, so two calls mean one from
  // each request.
  const bool both_sampling = eventually([&] { return parts.dit->calls == 2; });
  // Opened whether or not both arrived, and the result is checked only afterwards; otherwise a
  // failed wait would leave the requests blocked and `finish` waiting on them.
  parts.dit->gate->store(true);
  auto one = runtime::testing::finish(first);
  auto two = runtime::testing::finish(second);
  EXPECT_TRUE(both_sampling);
  ASSERT_TRUE(one && *one);
  ASSERT_TRUE(two && *two);
  EXPECT_NE((*one)->bytes, (*two)->bytes);
  EXPECT_EQ(parts.conditioner->calls.load(), 2);
  EXPECT_EQ(parts.conditioner->most_inside.load(), 1);
}

TEST(StableAudioPipeline, BackendIdentityAndSamplers) {
  auto runtime = make_runtime();
  FakeParts parts = fake_pipeline();
  // Held through the base interface, so the identity and load calls below go the way a general
  // caller's would.
  std::shared_ptr<audio::AudioBackend> backend =
      std::make_shared<audio::music::StableAudioBackend>(parts.pipeline);
  EXPECT_EQ(backend->id(), "stable-audio");
  EXPECT_EQ(backend->kind(), "music");
  EXPECT_TRUE(value_of(*runtime, backend->load()));
  EXPECT_TRUE(value_of(*runtime, backend->unload()));
  EXPECT_TRUE(value_of(*runtime, backend->is_loaded()));

  const auto small = StableAudioPipeline::make_sampler(StableAudioVariant::Small)->timesteps();
  std::vector<float> sigmas;
  for (const auto& step : small) sigmas.push_back(step.sigma);
  EXPECT_EQ(sigmas,
            (std::vector<float>{80.0f, 32.0f, 12.8f, 5.12f, 2.048f, 0.819f, 0.328f, 0.03f}));
  const auto open = StableAudioPipeline::make_sampler(StableAudioVariant::Open1_0)->timesteps();
  ASSERT_EQ(open.size(), 100u);
  EXPECT_EQ(open.front().sigma, 80.0f);
  // A tolerance here, where the front is compared exactly, because the last level comes out of
  // floating-point arithmetic and need not hit 0.002 to the bit.
  EXPECT_NEAR(open.back().sigma, 0.002f, 1e-6f);
  FakeParts open_parts = fake_pipeline(2, {}, StableAudioVariant::Open1_0);
  EXPECT_EQ(open_parts.pipeline->variant(), StableAudioVariant::Open1_0);
  // 0.01 seconds round up to one frame, which keeps a hundred evaluations cheap.
  ASSERT_TRUE(value_of(*runtime, samples_of(open_parts.pipeline, "x", 0.01f)));
  EXPECT_EQ(open_parts.dit->calls.load(), 100);  // one evaluation per Karras step
}

}  // namespace
}  // namespace stable_audio_pipeline_test
