// The WAV reader's chunk walk and the speech-to-text adapter over a scripted back-end: what a
// transcript becomes, which requests never reach the back-end, and how life-cycle failures read.
// The whisper.cpp back-end itself is exercised from JavaScript on a tiny model.

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../runtime/async_support.hpp"
#include "wav_bytes.hpp"
#include "audio/wav_reader.hpp"
#include "audio/whisper_options.hpp"
#include "llm/compute/stt_adapter.hpp"

namespace speech_to_text_test {
namespace {

using namespace vornek;
using runtime::Awaitable;
using runtime::testing::make_runtime;
using runtime::testing::value_of;

using Bytes = std::vector<std::uint8_t>;

using audio::testing::fmt_body;
using audio::testing::put_u16;
using audio::testing::put_u32;

// Copies exactly four characters and no terminator, so a shorter tag needs its trailing space, as
// in "fmt ".
void put_tag(Bytes& out, const char* tag) {
  out.insert(out.end(), tag, tag + 4);
}

// Writes tag, size and body, then a zero byte if the body is odd, which the size does not count: a
// 7-byte body makes 4 + 4 + 7 + 1 = 16 bytes. Passing size makes the header claim a length other
// than the body's, for the cases with untrue sizes.
Bytes chunk(const char* tag, const Bytes& body, std::optional<std::uint32_t> size = {}) {
  Bytes out;
  put_tag(out, tag);
  put_u32(out, size.value_or(static_cast<std::uint32_t>(body.size())));
  out.insert(out.end(), body.begin(), body.end());
  if (body.size() % 2) out.push_back(0);
  return out;
}

// The RIFF size counts the WAVE tag and the chunks but not the eight bytes before them. It is
// taken from the real bytes, so a chunk with an untrue size does not alter it.
Bytes riff(std::vector<Bytes> chunks) {
  Bytes body;
  put_tag(body, "WAVE");
  for (const Bytes& c : chunks) body.insert(body.end(), c.begin(), c.end());
  Bytes out;
  put_tag(out, "RIFF");
  put_u32(out, static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The cast keeps the bit pattern, so -32768 is written as 0x8000.
Bytes pcm(std::vector<std::int16_t> samples) {
  Bytes out;
  for (std::int16_t s : samples) put_u16(out, static_cast<std::uint16_t>(s));
  return out;
}

TEST(WavReader, WalksTheChunksAndRefusesWhatItCannotTake) {
  // Samples are divided by 32768, so these four decode to 0, 0.5, -1 and just under 1, covering
  // both ends of the range.
  const Bytes mono = pcm({0, 16384, -32768, 32767});
  const Bytes fmt_mono = chunk("fmt ", fmt_body(1, 1, 16000, 16));
  struct Case {
    const char* name;
    Bytes bytes;
    std::vector<float> samples;  // when accepted
    std::string error;           // when refused
  };
  // Nine bytes are four samples and half of another. The chunk's size says 9, so the reader itself
  // has to drop the stray byte.
  Bytes odd_data = mono;
  odd_data.push_back(0x7F);
  Bytes bad_header = riff({fmt_mono, chunk("data", mono)});
  // Offset 8 is past the RIFF tag and its size, where the WAVE tag stands.
  std::memcpy(bad_header.data() + 8, "WAVX", 4);
  // In the stereo case, 100 and 300 average to 200, and the last 5 has no partner and is dropped;
  // the 7-byte LIST before it makes the reader skip a pad byte to find fmt. The 43-byte case is
  // one short of the 44 that a plain header with empty data takes. The float case differs from an
  // accepted file in its format code alone, which is why its message lists values that look
  // supported.
  const Case cases[] = {
      {"canonical",
       riff({fmt_mono, chunk("data", mono)}),
       {0.0f, 0.5f, -1.0f, 32767 / 32768.0f},
       ""},
      {"odd trailing byte dropped",
       riff({fmt_mono, chunk("data", odd_data)}),
       {0.0f, 0.5f, -1.0f, 32767 / 32768.0f},
       ""},
      {"LIST before fmt, stereo averaged",
       riff({chunk("LIST", Bytes(7, 'x')), chunk("fmt ", fmt_body(1, 2, 16000, 16)),
             chunk("data", pcm({100, 300, -32768, -32768, 5}))}),
       {200 / 32768.0f, -1.0f},
       ""},
      {"extensible PCM",
       riff({chunk("fmt ", fmt_body(1, 1, 16000, 16, true)), chunk("data", mono)}),
       {0.0f, 0.5f, -1.0f, 32767 / 32768.0f},
       ""},
      {"data size past the end is clamped",
       riff({fmt_mono, chunk("data", pcm({8, 16}), 0xFFFFFFF0u)}),
       {8 / 32768.0f, 16 / 32768.0f},
       ""},
      {"empty data", riff({fmt_mono, chunk("data", {})}), {}, ""},
      {"43 bytes", Bytes(43, 0), {}, "audio file too small to be a valid WAV"},
      {"not WAVE", bad_header, {}, "audio file is not a valid WAV (missing RIFF/WAVE header)"},
      {"no data chunk",
       riff({fmt_mono, chunk("junk", Bytes(20, 1))}),
       {},
       "audio file is not a valid WAV (missing fmt or data chunk)"},
      {"fmt after a chunk that claims the rest",
       riff({chunk("junk", Bytes(4, 1), 0x7FFFFFFFu), fmt_mono, chunk("data", mono)}),
       {},
       "audio file is not a valid WAV (missing fmt or data chunk)"},
      {"48 kHz 8-bit",
       riff({chunk("fmt ", fmt_body(1, 1, 48000, 8)), chunk("data", mono)}),
       {},
       "unsupported WAV format: 1 channel(s), 48000 Hz, 8-bit (need 16-bit PCM at 16000 Hz)"},
      {"six channels",
       riff({chunk("fmt ", fmt_body(1, 6, 16000, 16)), chunk("data", mono)}),
       {},
       "unsupported WAV format: 6 channel(s), 16000 Hz, 16-bit (need 16-bit PCM at 16000 Hz)"},
      {"float samples",
       riff({chunk("fmt ", fmt_body(3, 1, 16000, 16)), chunk("data", mono)}),
       {},
       "unsupported WAV format: 1 channel(s), 16000 Hz, 16-bit (need 16-bit PCM at 16000 Hz)"},
  };
  for (const Case& c : cases) {
    auto decoded = audio::decode_wav(c.bytes);
    // The error text decides which outcome is expected, not the samples, since the empty data case
    // is accepted with none.
    if (c.error.empty()) {
      ASSERT_TRUE(decoded) << c.name << ": " << decoded.error();
      // Exact equality holds because a 16-bit value divided by a power of two has no rounding in a
      // float.
      EXPECT_EQ(*decoded, c.samples) << c.name;
    } else {
      ASSERT_FALSE(decoded) << c.name;
      EXPECT_EQ(decoded.error(), c.error) << c.name;
    }
  }
}

// A back-end that answers from a script and writes down what reached it.
class ScriptedStt final : public audio::SttBackend {
 public:
  // One entry per call in order, so a test can show both what reached the back-end and that
  // nothing did.
  std::vector<std::string> calls;
  // Fails until a test sets it, so a forgotten script shows up as an error. It is copied out on
  // each call and can serve several requests.
  std::expected<audio::Transcript, audio::SttError> transcript =
      std::unexpected(audio::SttError::transcription("no script"));
  // Makes load and unload both fail, each with its own kind of error, so their messages can be
  // told apart.
  bool fail_lifecycle = false;

  std::string_view id() const override { return "scripted"; }
  Awaitable<std::expected<void, audio::AudioError>> load() override {
    calls.push_back("load");
    if (fail_lifecycle) co_return std::unexpected(audio::AudioError::backend("disk full"));
    co_return std::expected<void, audio::AudioError>();
  }
  Awaitable<std::expected<void, audio::AudioError>> unload() override {
    calls.push_back("unload");
    if (fail_lifecycle) co_return std::unexpected(audio::AudioError::backend_not_loaded("never was"));
    co_return std::expected<void, audio::AudioError>();
  }
  Awaitable<std::expected<audio::Transcript, audio::SttError>> transcribe(
      std::string path, std::optional<std::string> language) override {
    // A missing language is written as "-", which keeps it distinct from an empty one.
    calls.push_back("transcribe " + path + " " + language.value_or("-"));
    co_return transcript;
  }
};

TEST(SttAdapter, TurnsTheTranscriptIntoTheResult) {
  auto runtime = make_runtime();
  auto owned = std::make_unique<ScriptedStt>();
  // Taken before the pointer is moved into the adapter. The move hands over ownership and leaves
  // the object in place, so the reference holds as long as the adapter lives.
  ScriptedStt& backend = *owned;
  llm::SttAdapter adapter(std::move(owned));
  // Segment times are in milliseconds, and the second segment starts and ends before the first, so
  // that the order of the list cannot pass for the order in time.
  backend.transcript =
      audio::Transcript{"a b", {{" a", 1500, 4000}, {" b", 500, 2500}}, std::string("de")};
  auto heard = value_of(*runtime, adapter.transcribe(llm::TranscriptionRequest{
                                      .audio_url = "/x.wav", .language = "de"}));
  ASSERT_TRUE(heard) << heard.error().message();
  EXPECT_EQ(heard->text, "a b");
  EXPECT_EQ(heard->language, "de");
  ASSERT_EQ(heard->segments.size(), 2u);
  EXPECT_EQ(heard->segments[0],
            (llm::TranscriptionSegment{.start = 1.5, .end = 4.0, .text = " a"}));
  EXPECT_EQ(heard->segments[1],
            (llm::TranscriptionSegment{.start = 0.5, .end = 2.5, .text = " b"}));
  // The latest end minus the earliest start, 4.0 - 0.5, taken from different segments. Last end
  // minus first start would give 1.0, and summing the lengths would give 4.5.
  EXPECT_EQ(heard->audio_seconds, 3.5);
  // A direct call has no queue time to report, and its execution time is also its total.
  EXPECT_FALSE(heard->timing.queue_ms);
  EXPECT_TRUE(heard->timing.execution_ms);
  EXPECT_EQ(heard->timing.execution_ms, heard->timing.total_ms);
  EXPECT_FALSE(heard->cost);
  EXPECT_FALSE(heard->usage);
  EXPECT_TRUE(heard->metadata.get().is_null());

  EXPECT_EQ(llm::SttAdapter::audio_seconds_of({}), 0.0);
  const double nan = std::nan("");
  // A NaN bound is passed over while the other bound of its segment still counts: the end 2.0 and
  // the start 1.0 remain, giving 1.0.
  EXPECT_EQ(llm::SttAdapter::audio_seconds_of(
                {{.start = nan, .end = 2.0, .text = ""}, {.start = 1.0, .end = nan, .text = ""}}),
            1.0);

  // The same adapter serves a second request, now with a failing script, so the failure is shown
  // not to depend on a fresh one.
  backend.transcript =
      std::unexpected(audio::SttError::transcription("Failed to run the encoder."));
  auto failed =
      value_of(*runtime, adapter.transcribe(llm::TranscriptionRequest{.audio_url = "/y"}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "vornek-audio-stt error: transcription failed: Failed to run the encoder.");
  // The URL text arrives unchanged as the path, and the failed request is logged as well, since
  // its error came from the back-end.
  EXPECT_EQ(backend.calls, (std::vector<std::string>{"transcribe /x.wav de", "transcribe /y -"}));
}

TEST(SttAdapter, RefusesWhatTheBackendCannotTranscribe) {
  auto runtime = make_runtime();
  auto owned = std::make_unique<ScriptedStt>();
  ScriptedStt& backend = *owned;
  llm::SttAdapter adapter(std::move(owned));
  // The script would succeed, so a refusal below has to come from the adapter.
  backend.transcript = audio::Transcript{};
  struct Case {
    llm::TranscriptionRequest request;
    std::string error;
  };
  // The first request has both a remote URL and diarization, and its message shows that
  // diarization is checked first. The requests with a source leave the URL empty, so each is
  // refused for the kind of its source.
  const Case cases[] = {
      {{.audio_url = "http://x", .diarize = true},
       "unsupported: speaker diarization is not yet supported by vornek-audio-stt backends"},
      {{.audio_url = ""},
       "vornek-audio-stt error: transcription request has neither `audio_source` nor `audio_url`"},
      {{.audio_url = "http://x/a.wav"},
       "unsupported: vornek-audio-stt does not support remote URLs -- download the audio first "
       "and pass a local path via `TranscriptionRequest::from_file`"},
      {{.audio_url = "", .audio_source = llm::ImageSource(llm::UrlSource{"file:///a"})},
       "unsupported: vornek-audio-stt does not support URL audio sources -- provide a local file "
       "via `TranscriptionRequest::from_file` or set `audio_source` to `MediaSource::File`"},
      {{.audio_url = "", .audio_source = llm::ImageSource(llm::Base64Source{"AAAA"})},
       "unsupported: vornek-audio-stt does not support base64 audio sources -- write the audio "
       "to a temporary file and use `MediaSource::File`"},
      {{.audio_url = "",
        .audio_source = llm::ImageSource(llm::ProviderFileSource{llm::ProviderId::Fal, "f1"})},
       "unsupported: vornek-audio-stt: ProviderFile audio sources require a content store to "
       "materialize bytes; fetch and supply as File first (provider=fal, id=f1)"},
  };
  for (const Case& c : cases) {
    auto refused = value_of(*runtime, adapter.transcribe(c.request));
    ASSERT_FALSE(refused) << c.error;
    EXPECT_EQ(refused.error().message(), c.error);
  }
  // The refusals must come before the back-end is called, not after a wasted transcription.
  EXPECT_TRUE(backend.calls.empty());
  // A file source wins over a remote URL; an empty path reaches the back-end as it is.
  auto heard = value_of(*runtime, adapter.transcribe(llm::TranscriptionRequest{
                                      .audio_url = "https://x",
                                      .audio_source = llm::ImageSource(llm::FileSource{""})}));
  EXPECT_TRUE(heard);
  // The empty path leaves two spaces in a row in the log entry.
  EXPECT_EQ(backend.calls, std::vector<std::string>{"transcribe  -"});
}

TEST(SttAdapter, LifeCycleFailuresReadAsModelLoadFailures) {
  auto runtime = make_runtime();
  auto owned = std::make_unique<ScriptedStt>();
  ScriptedStt& backend = *owned;
  llm::SttAdapter adapter(std::move(owned));
  // Load succeeds first, so the failures that follow are due to the flag and not to the adapter's
  // setup.
  EXPECT_TRUE(value_of(*runtime, adapter.load()));
  backend.fail_lifecycle = true;
  auto loaded = value_of(*runtime, adapter.load());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(),
            "vornek-audio-stt error: model load failed: backend error: disk full");
  auto unloaded = value_of(*runtime, adapter.unload());
  ASSERT_FALSE(unloaded);
  // An unload failure carries the same "model load failed" prefix as a load failure; the
  // back-end's own text after it tells the two apart.
  EXPECT_EQ(unloaded.error().message(),
            "vornek-audio-stt error: model load failed: backend not loaded: never was");
  // Holds even though the last load failed, because the scripted back-end does not override it and
  // keeps no loaded state.
  EXPECT_TRUE(value_of(*runtime, adapter.is_loaded()));  // the interface's default
  // Asked of the back-end directly, not through the adapter. The script does not override
  // streaming or kind, so both answers come from the base interface.
  auto streamed = value_of(*runtime, backend.transcribe_stream("/x", std::nullopt));
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().message(), "capability not supported: streaming transcription");
  EXPECT_EQ(backend.kind(), "stt");
}

}  // namespace
}  // namespace speech_to_text_test
