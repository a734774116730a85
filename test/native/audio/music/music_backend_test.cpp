// The music interface as a back-end implements it: the kind every music back-end shares, the
// life-cycle defaults it keeps, and a stream whose chunks reach the consumer in order with the
// failure as its last item, after which the stream ends.

#include "audio/music/music_backend.hpp"

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../../runtime/async_support.hpp"
#include "audio/wav_writer.hpp"

namespace music_backend_test {
namespace {

using namespace vornek;
using audio::music::AudioChunk;
using audio::music::MusicError;
using audio::music::MusicOutput;
using audio::music::MusicStream;
using audio::music::MusicStreamItem;
using runtime::Awaitable;

// Answers a clip of the prompt's length in samples, and streams two chunks, then a failure.
class ScriptedMusicBackend final : public audio::music::MusicBackend {
 public:
  std::string_view id() const override { return "scripted"; }

  Awaitable<std::expected<MusicOutput, MusicError>> generate_music(std::string prompt,
                                                                   float) override {
    if (prompt.empty()) co_return std::unexpected(MusicError::invalid_input("prompt is empty"));
    // The duration is ignored, so a test sets the clip's size through the prompt alone: "abc"
    // gives three samples.
    const std::vector<float> samples(prompt.size(), 0.5f);
    MusicOutput output;
    output.bytes = audio::encode_wav_pcm16(samples, 32000, 1);
    output.duration_seconds = static_cast<float>(samples.size()) / 32000.0f;
    output.sample_rate = 32000;
    co_return output;
  }
  Awaitable<std::expected<MusicOutput, MusicError>> generate_sfx(std::string prompt,
                                                                 float duration) override {
    auto generating = generate_music(std::move(prompt), duration);
    co_return co_await std::move(generating);
  }
  Awaitable<std::expected<MusicStream, MusicError>> stream_generate_music(std::string,
                                                                          float) override {
    // All three items are sent before the caller gets the receiving end, so the capacity must be
    // at least three; with less, a send would wait for a reader that cannot exist yet.
    auto [tx, rx] = runtime::bounded_channel<MusicStreamItem>(audio::music::kMusicStreamCapacity);
    for (float value : {0.25f, -0.25f}) {
      // Neither chunk is marked final, because the failure sent after them is what closes the
      // sequence.
      auto sending = tx.send(MusicStreamItem(AudioChunk{{value, value}, 0.0f, false}));
      if (!co_await std::move(sending)) co_return std::unexpected(MusicError::other("closed"));
    }
    // The failure travels as an item inside the queue, so the call itself still succeeds and the
    // consumer meets the error only after reading both chunks.
    auto failing = tx.send(MusicStreamItem(std::unexpected(MusicError::tensor("decoder failed"))));
    if (!co_await std::move(failing)) co_return std::unexpected(MusicError::other("closed"));
    // Only the receiving end leaves the coroutine. The sending end goes away with its frame, which
    // lets the consumer see the end of the stream once the queued items are read.
    co_return std::move(rx);
  }
  Awaitable<std::expected<MusicStream, MusicError>> stream_generate_sfx(std::string prompt,
                                                                        float duration) override {
    auto starting = stream_generate_music(std::move(prompt), duration);
    co_return co_await std::move(starting);
  }
};

TEST(MusicBackend, KindAndLifeCycleDefaults) {
  auto runtime = runtime::testing::make_runtime();
  auto backend = std::make_shared<ScriptedMusicBackend>();
  // The life-cycle calls go through the base interface, as a caller that knows nothing of music
  // would make them.
  std::shared_ptr<audio::AudioBackend> as_audio = backend;
  EXPECT_EQ(as_audio->kind(), "music");
  EXPECT_TRUE(runtime::testing::value_of(*runtime, as_audio->load()).has_value());
  EXPECT_TRUE(runtime::testing::value_of(*runtime, as_audio->unload()).has_value());
  // Asked after the unload on purpose: by default a back-end reports itself loaded, and unloading
  // does not change that.
  EXPECT_TRUE(runtime::testing::value_of(*runtime, as_audio->is_loaded()));

  auto clip = runtime::testing::value_of(*runtime, backend->generate_sfx("abc", 1.0f));
  ASSERT_TRUE(clip) << clip.error().message();
  // A 44-byte WAV header, then three samples of two bytes each for the prompt "abc".
  EXPECT_EQ(clip->bytes.size(), 44u + 6u);
  // The scripted back-end never sets the format, so this checks the default of the output type.
  EXPECT_EQ(clip->format, audio::music::AudioFormat::Wav);
  auto refused = runtime::testing::value_of(*runtime, backend->generate_music("", 1.0f));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid input: prompt is empty");
}

// Takes the pointer by value so that the coroutine holds its own reference, which it can drop
// halfway through.
Awaitable<std::vector<MusicStreamItem>> drain_music_stream(
    std::shared_ptr<ScriptedMusicBackend> backend) {
  auto starting = backend->stream_generate_sfx("beat", 2.0f);
  auto stream = co_await std::move(starting);
  std::vector<MusicStreamItem> items;
  // A refused start returns no items, which the caller notices through its count of three.
  if (!stream) co_return items;
  // The stream owns its queue: the back-end may go before the consumer has read anything.
  backend.reset();
  for (;;) {
    auto receiving = stream->recv();
    std::optional<MusicStreamItem> item = co_await std::move(receiving);
    // Only the missing item ends the loop. A failure is collected like a chunk, so anything that
    // followed it would show up in the count.
    if (!item) break;
    items.push_back(std::move(*item));
  }
  co_return items;
}

TEST(MusicBackend, StreamEndsAfterItsFailure) {
  auto runtime = runtime::testing::make_runtime();
  // The back-end is created in the argument, so no reference stays behind in the test and the
  // reset inside the coroutine really destroys it.
  const auto items = runtime::testing::value_of(
      *runtime, drain_music_stream(std::make_shared<ScriptedMusicBackend>()));
  ASSERT_EQ(items.size(), 3u);
  ASSERT_TRUE(items[0]);
  EXPECT_EQ(*items[0], (AudioChunk{{0.25f, 0.25f}, 0.0f, false}));
  ASSERT_TRUE(items[1]);
  EXPECT_EQ(items[1]->samples, (std::vector<float>{-0.25f, -0.25f}));
  ASSERT_FALSE(items[2]);
  // The prefix comes from the error kind when the message is built; the back-end supplied just
  // "decoder failed".
  EXPECT_EQ(items[2].error().message(), "libtorch error: decoder failed");
}

}  // namespace
}  // namespace music_backend_test
