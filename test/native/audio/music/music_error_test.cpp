// The music back-ends' error texts, which reach JavaScript as error messages, the kind order by
// which JavaScript picks their classes, the life-cycle form of a failed load, and the format
// names.

#include "audio/music/music_error.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "audio/music/audio_format.hpp"
#include "common/blocking_file.hpp"
#include "tensor/error.hpp"

namespace music_error_test {
namespace {

using vornek::audio::AudioError;
using vornek::audio::music::AudioFormat;
using vornek::audio::music::MusicError;
using vornek::common::FileError;
using Kind = MusicError::Kind;

TEST(MusicError, TextsPutThePayloadInTheirFrame) {
  struct Case {
    const char* name;
    MusicError error;
    std::string text;
  };
  // Code 0 marks a failure that did not come from the system, and its text stands alone; a nonzero
  // code such as 2 adds "(os error 2)" to the message.
  const FileError hub_text{0, "msg"};
  const FileError missing{2, "No such file or directory"};
  // Payloads go in unchanged: the repository with a space at each end yields two spaces after
  // "for" and one before the colon. A tensor text that reads like a download failure still gets
  // the tensor prefix, since the frame follows the kind and not the wording.
  const Case cases[] = {
      {"not yet implemented", MusicError::not_yet_implemented("streaming"), "streaming"},
      {"empty not yet implemented", MusicError::not_yet_implemented(""), ""},
      {"hf-hub", MusicError::hf_hub("r", hub_text), "hf-hub fetch failed for r: msg"},
      {"hf-hub keeps the repository as given", MusicError::hf_hub(" org/Repo..x ", hub_text),
       "hf-hub fetch failed for  org/Repo..x : msg"},
      {"hf-hub with a system error", MusicError::hf_hub("a/b", missing),
       "hf-hub fetch failed for a/b: No such file or directory (os error 2)"},
      {"io", MusicError::io(missing), "io error: No such file or directory (os error 2)"},
      {"io of our own", MusicError::io(FileError{0, "short read"}), "io error: short read"},
      {"tensor", MusicError::tensor("shape mismatch"), "libtorch error: shape mismatch"},
      {"tensor quoting a download failure", MusicError::tensor("hf-hub fetch failed for x: y"),
       "libtorch error: hf-hub fetch failed for x: y"},
      {"tensor from the tensor library's error",
       MusicError::tensor(vornek::tensor::TensorError::shape("w: expected [2], got [3]")),
       "libtorch error: w: expected [2], got [3]"},
      {"invalid input", MusicError::invalid_input("prompt is empty"),
       "invalid input: prompt is empty"},
      {"other", MusicError::other("tokenizer load failed: gone"), "tokenizer load failed: gone"},
      {"empty other", MusicError::other(""), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.message(), c.text);
  }
}

TEST(MusicError, EngineNotAvailableIsOneFixedText) {
  const std::string text = MusicError::engine_not_available().message();
  EXPECT_EQ(text.size(), 190u);
  EXPECT_EQ(text,
            "vornek_audio_music was built without the engine feature for this backend; rebuild "
            "with the appropriate feature flag (e.g. MusicGen's VORNEK_TORCH) to enable "
            "on-device music or SFX generation");
  // The long sentence belongs to the kind and is produced by message(), so the payload stays
  // empty.
  EXPECT_EQ(MusicError::engine_not_available().text(), "");
}

TEST(MusicError, KindsKeepTheirPositions) {
  // JavaScript chooses MusicEngineNotAvailableError ... MusicError by these numbers.
  const std::vector<std::pair<MusicError, int>> cases = {
      {MusicError::engine_not_available(), 0},
      {MusicError::not_yet_implemented("x"), 1},
      {MusicError::hf_hub("r", {0, "m"}), 2},
      {MusicError::io({0, "m"}), 3},
      {MusicError::tensor("t"), 4},
      {MusicError::invalid_input("i"), 5},
      {MusicError::other("o"), 6},
  };
  // The numbers are written out and not taken from the enumerators, so reordering the kinds or
  // inserting one among them fails here.
  for (const auto& [error, position] : cases) {
    SCOPED_TRACE(error.message());
    EXPECT_EQ(static_cast<int>(error.kind()), position);
  }
}

// Callers can read the repository and the cause separately, without taking the joined message
// apart.
TEST(MusicError, PayloadsStayApart) {
  const MusicError hub = MusicError::hf_hub("org/model", {0, "timed out"});
  EXPECT_EQ(hub.kind(), Kind::HfHub);
  EXPECT_EQ(hub.repo(), "org/model");
  EXPECT_EQ(hub.text(), "timed out");
  // An error without a repository answers with an empty one, even when its text looks like a
  // repository id.
  EXPECT_EQ(MusicError::other("org/model").repo(), "");
  EXPECT_NE(hub, MusicError::hf_hub("org/other", {0, "timed out"}));
  // Both messages read just "x", so equality has to compare the kind as well as the texts.
  EXPECT_NE(MusicError::other("x"), MusicError::not_yet_implemented("x"));
}

// The conversion is called unqualified and found through its argument's namespace. Whatever the
// music error's kind, here invalid input and a hub failure, the result is an I/O error.
TEST(MusicError, FailedLoadReachesTheLifeCycleAsIo) {
  const AudioError invalid = to_audio_error(MusicError::invalid_input("prompt is empty"));
  EXPECT_EQ(invalid.kind(), AudioError::Kind::Io);
  // The whole music message, its own prefix included, becomes the payload; the audio error then
  // puts "io: " in front, so the two prefixes stack.
  EXPECT_EQ(invalid.text(), "invalid input: prompt is empty");
  EXPECT_EQ(invalid.message(), "io: invalid input: prompt is empty");
  const AudioError hub =
      to_audio_error(MusicError::hf_hub("a/b", {2, "No such file or directory"}));
  // The system error suffix survives the conversion, because the message is already complete when
  // it is wrapped.
  EXPECT_EQ(hub.message(),
            "io: hf-hub fetch failed for a/b: No such file or directory (os error 2)");
}

TEST(AudioFormat, TextFormsInOrder) {
  using vornek::audio::music::audio_format_name;
  // The rows must stay in the order of the enumerators, since the loop uses each row's index as
  // the expected value.
  const std::pair<AudioFormat, const char*> cases[] = {
      {AudioFormat::Wav, "wav"},   {AudioFormat::Mp3, "mp3"}, {AudioFormat::Flac, "flac"},
      {AudioFormat::Opus, "opus"}, {AudioFormat::Pcm, "pcm"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Ties each format to its number, from 0 for Wav to 4 for Pcm, so a reordered enumeration
    // fails even if the names still match.
    EXPECT_EQ(static_cast<std::size_t>(cases[i].first), i);
    EXPECT_EQ(audio_format_name(cases[i].first), cases[i].second);
  }
}

}  // namespace
}  // namespace music_error_test
