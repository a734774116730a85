/*
 * Checks that a `WhisperCppTranscriber` passes calls on to the back-end it was built with and
 * hands the answers back untouched. A fake back-end logs each operation with its identifying
 * arguments, then gives a fixed or scripted answer. The tests keep a shared pointer to that fake,
 * so after driving the transcriber on a test runtime they can compare both the answer and the log.
 * The log grows across calls, so it has to be cleared between phases for each comparison to cover
 * one group. The inherited `run` is tested separately, since it is built from the other
 * operations.
 */
#include "llm/compute/whisper_cpp_transcriber.hpp"

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

#include "../../runtime/async_support.hpp"

namespace whisper_cpp_transcriber_test {

namespace {

using namespace vornek::llm;
using vornek::runtime::Awaitable;
using vornek::runtime::testing::make_runtime;
using vornek::runtime::testing::value_of;

// A back-end that refuses its job operations as the synchronous speech back-end does, answers
// `transcribe` from a script, and writes down every call with what it was given.
class FakeSttBackend final : public AudioSttBackend {
 public:
  std::vector<std::string> calls;
  // The only answer a test can change. It starts as an error, so a `transcribe` without a script
  // can't pass for an empty transcript.
  std::expected<TranscriptionResult, LlmError> transcript =
      std::unexpected(LlmError::unsupported("no script"));

  // Deliberately unlike the "vornek-audio-stt" expected from the transcriber, so the test can tell
  // that the id is the transcriber's own and not forwarded.
  std::string provider_id() const override { return "fake-backend"; }
  Awaitable<std::expected<JobHandle, LlmError>> submit(ComputeRequest request) override {
    // Logged before the refusal, so the log proves the call arrived even though the answer is an
    // error. The other refusing operations do the same.
    calls.push_back("submit " + request.model);
    co_return std::unexpected(LlmError::unsupported(
        "vornek-audio-stt runs synchronously and does not use the ComputeRequest job API; call "
        "`Transcription::transcribe` directly instead"));
  }
  Awaitable<std::expected<JobStatus, LlmError>> status(const JobHandle& job) override {
    calls.push_back("status " + job.id);
    co_return std::unexpected(LlmError::unsupported(
        "vornek-audio-stt does not expose a job queue -- transcription is synchronous"));
  }
  Awaitable<std::expected<ComputeResult, LlmError>> result(JobHandle job) override {
    calls.push_back("result " + job.id);
    co_return std::unexpected(LlmError::unsupported(
        "vornek-audio-stt does not expose a job queue -- transcription is synchronous"));
  }
  Awaitable<std::expected<void, LlmError>> cancel(const JobHandle& job) override {
    calls.push_back("cancel " + job.id);
    co_return std::unexpected(LlmError::unsupported(
        "vornek-audio-stt transcription is synchronous and cannot be cancelled"));
  }
  Awaitable<std::expected<TranscriptionResult, LlmError>> transcribe(
      TranscriptionRequest request) override {
    calls.push_back("transcribe " + request.audio_url + " " + request.language.value_or("-"));
    co_return transcript;
  }
  Awaitable<std::expected<void, LlmError>> load() override {
    calls.push_back("load");
    co_return std::unexpected(LlmError::provider("vornek-audio-stt", "model load failed: x"));
  }
  Awaitable<std::expected<void, LlmError>> unload() override {
    calls.push_back("unload");
    co_return std::expected<void, LlmError>();
  }
  // Answers true whatever happened before, even after the failed `load` and the `unload` in the
  // test. A transcriber that tracked the loaded state itself would give a different answer and be
  // caught.
  Awaitable<bool> is_loaded() override {
    calls.push_back("is_loaded");
    co_return true;
  }
};

TEST(WhisperCppTranscriber, ForwardsEveryOperationUnchanged) {
  auto runtime = make_runtime();
  auto backend = std::make_shared<FakeSttBackend>();
  auto transcriber = std::make_shared<WhisperCppTranscriber>(backend);
  EXPECT_EQ(transcriber->provider_id(), "vornek-audio-stt");

  const JobHandle job{.id = "j1", .provider = "vornek-audio-stt", .model = "base"};
  // Generic because the four job operations return different value types; each is reduced to "ok"
  // or its message.
  const auto error_of = [](const auto& outcome) {
    return outcome ? std::string("ok") : outcome.error().message();
  };
  // The kind's prefix "unsupported: " must appear exactly once. A transcriber that wrapped the
  // back-end's error in a new one would change this text.
  EXPECT_EQ(error_of(value_of(*runtime, transcriber->submit(ComputeRequest{.model = "base"}))),
            "unsupported: vornek-audio-stt runs synchronously and does not use the "
            "ComputeRequest job API; call `Transcription::transcribe` directly instead");
  EXPECT_EQ(error_of(value_of(*runtime, transcriber->status(job))),
            "unsupported: vornek-audio-stt does not expose a job queue -- transcription is "
            "synchronous");
  EXPECT_EQ(error_of(value_of(*runtime, transcriber->result(job))),
            "unsupported: vornek-audio-stt does not expose a job queue -- transcription is "
            "synchronous");
  EXPECT_EQ(error_of(value_of(*runtime, transcriber->cancel(job))),
            "unsupported: vornek-audio-stt transcription is synchronous and cannot be cancelled");
  // Compares the complete log, so an extra, repeated or reordered call fails as well as a missing
  // one. The ids show that the job handle reached the back-end.
  EXPECT_EQ(backend->calls,
            (std::vector<std::string>{"submit base", "status j1", "result j1", "cancel j1"}));

  // transcribe: the request reaches the back-end as given, its answer comes back as given.
  TranscriptionResult transcript{.text = "hello there",
                                 .segments = {},
                                 .language = "en",
                                 .timing = RequestTiming{.total_ms = 42},
                                 .audio_seconds = 1.5,
                                 .metadata = {}};
  backend->transcript = transcript;
  // Drops the four job entries, so the later comparison sees only the two `transcribe` calls.
  backend->calls.clear();
  auto heard = value_of(*runtime, transcriber->transcribe(TranscriptionRequest{
                                      .audio_url = "/tmp/a.wav", .language = "de"}));
  ASSERT_TRUE(heard) << heard.error().message();
  EXPECT_EQ(*heard, transcript);
  // Replaces the script to cover the failing side. The URL still shows up in the log below, so the
  // decision to refuse it is the back-end's and not the transcriber's.
  backend->transcript = std::unexpected(LlmError::unsupported("vornek-audio-stt: no URLs"));
  auto refused =
      value_of(*runtime, transcriber->transcribe(TranscriptionRequest{.audio_url = "https://x"}));
  ASSERT_FALSE(refused);
  // The kind is checked besides the text, since an error of another kind could carry a similar
  // message.
  EXPECT_EQ(refused.error().kind(), LlmError::Kind::Unsupported);
  EXPECT_EQ(refused.error().message(), "unsupported: vornek-audio-stt: no URLs");
  EXPECT_EQ(backend->calls,
            (std::vector<std::string>{"transcribe /tmp/a.wav de", "transcribe https://x -"}));
  EXPECT_EQ(transcriber->optional_accessor(), nullptr);

  // The life cycle, answers unchanged.
  backend->calls.clear();
  auto loaded = value_of(*runtime, transcriber->load());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "vornek-audio-stt error: model load failed: x");
  // `unload` answers an expected without a value, so true means it succeeded. `is_loaded` on the
  // next line yields a plain bool, so there true is the answer itself.
  EXPECT_TRUE(value_of(*runtime, transcriber->unload()));
  EXPECT_TRUE(value_of(*runtime, transcriber->is_loaded()));
  EXPECT_EQ(backend->calls, (std::vector<std::string>{"load", "unload", "is_loaded"}));
}

// run is the interface's: submit, and result only after a good submit. The back-end's submit
// refuses, so run fails with that text and asks nothing else.
TEST(WhisperCppTranscriber, RunFailsWithTheSubmitRefusal) {
  auto runtime = make_runtime();
  auto backend = std::make_shared<FakeSttBackend>();
  WhisperCppTranscriber transcriber(backend);
  auto ran = value_of(*runtime, transcriber.run(ComputeRequest{.model = "m"}));
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message(),
            "unsupported: vornek-audio-stt runs synchronously and does not use the "
            "ComputeRequest job API; call `Transcription::transcribe` directly instead");
  // A single entry shows that `run` stopped at the refusal: neither `result` nor `transcribe` was
  // tried as a fallback.
  EXPECT_EQ(backend->calls, std::vector<std::string>{"submit m"});
}

}  // namespace

}  // namespace whisper_cpp_transcriber_test
