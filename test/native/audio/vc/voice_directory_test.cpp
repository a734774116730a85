/*
 * Checks how a voice is located on disk, from the environment down to its metadata. voice_dir
 * picks the root directory, find_voice_files turns one identifier under a root into the paths of
 * its files, and scan_voice_directory lists the directories under a root with the sample rate from
 * their meta.toml, which read_voice_meta reads for a single path. The file tests build their trees
 * in a TempDir and pass the root explicitly, so they do not depend on the environment. Only the
 * first test changes environment variables, and it does so in a child process.
 */
#include "audio/vc/voice_directory.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "../../temp_dir.hpp"

namespace vornek::audio::vc::testing {
namespace {

namespace fs = std::filesystem;
using vornek::testing::TempDir;

using vornek::testing::write_file;

// The variables are changed only inside a child process: threads left by other tests in this
// binary may read the environment, and setenv beside a reader is a data race.
struct EnvironmentCase {
  const char* name;
  // No value unsets the variable and an empty string sets it to empty. The two are separate
  // inputs, though both lead to the fallback.
  std::optional<std::string> voice_dir_variable;
  std::optional<std::string> home;
  std::string expected;
};

// One process goes through every row with a different environment, so a result cached from the
// first call would fail in the rows after it.
TEST(VoiceDir, FollowsTheEnvironmentOnEachCall) {
  const EnvironmentCase cases[] = {
      {"set variable taken unchanged", "/srv/voices/../voices/", "/home/u", "/srv/voices/../voices/"},
      {"relative variable", "my voices", std::nullopt, "my voices"},
      {"empty variable falls back to the home cache", "", "/home/u",
       "/home/u/.cache/vornek/rvc/voices"},
      {"variable that is not UTF-8", "/srv/\xFF", "/home/u", "/home/u/.cache/vornek/rvc/voices"},
      {"no variable", std::nullopt, "/home/u/", "/home/u/.cache/vornek/rvc/voices"},
      {"empty home", std::nullopt, "", "vornek-rvc-voices"},
      {"home that is not UTF-8", std::nullopt, "/home/\xC3", "vornek-rvc-voices"},
      {"neither", std::nullopt, std::nullopt, "vornek-rvc-voices"},
  };
  // The block runs in a child process whose failed expectations the parent would not see, so it
  // reports through stderr and its exit code. _Exit skips the usual cleanup at exit, which is why
  // stderr is flushed just before it.
  EXPECT_EXIT(
      {
        bool all_match = true;
        for (const EnvironmentCase& row : cases) {
          const auto set = [](const char* name, const std::optional<std::string>& value) {
            // Tests for presence, not for text: an empty string still goes to setenv. The
            // overwrite flag of 1 is needed because the row before may have left a value.
            if (value) {
              ::setenv(name, value->c_str(), 1);
            } else {
              ::unsetenv(name);
            }
          };
          set("VORNEK_RVC_VOICE_DIR", row.voice_dir_variable);
          set("HOME", row.home);
          // Compares the exact spelling. Comparing paths would go by component and would let a
          // doubled separator pass.
          const std::string got = voice_dir().native();
          if (got != row.expected) {
            std::fprintf(stderr, "%s: got '%s', expected '%s'\n", row.name, got.c_str(),
                         row.expected.c_str());
            // Goes on to the next row, so one run prints every mismatch.
            all_match = false;
          }
        }
        std::fflush(stderr);
        std::_Exit(all_match ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Layout: <scratch>/voices is the voice directory; <scratch> itself holds a complete voice's
// files, so an identifier that climbs out of the voice directory would find them.
class VoiceFilesTest : public ::testing::Test {
 protected:
  // Most directories here are one step away from a complete voice, so a refusal can have just the
  // cause its test is about.
  void SetUp() override {
    write_file(scratch_.path() / "model.pth", "weights");
    write_file(scratch_.path() / "index.bin", "index");
    write_file(root() / "complete" / "model.pth", "weights");
    write_file(root() / "complete" / "index.bin", "index");
    // Complete on purpose: "a/b" must be refused for its separator, not because files are missing.
    write_file(root() / "a" / "b" / "model.pth", "weights");
    write_file(root() / "a" / "b" / "index.bin", "index");
    // Also complete: an identifier "a" followed by a NUL byte would find this voice if it were cut
    // at the NUL on its way to the file system.
    write_file(root() / "a" / "model.pth", "weights");
    write_file(root() / "a" / "index.bin", "index");
    write_file(root() / "no-index" / "model.pth", "weights");
    write_file(root() / "only-index" / "index.bin", "index");
    // A directory with the right name, so checking only that the path exists would wrongly accept
    // this voice.
    fs::create_directories(root() / "model-is-dir" / "model.pth");
    write_file(root() / "model-is-dir" / "index.bin", "index");
    // Comes after the files because the voices directory has to exist before a link can be made in
    // it.
    fs::create_directory_symlink(root() / "complete", root() / "linked");
  }
  fs::path root() const { return scratch_.path() / "voices"; }

  // Each test gets its own fixture object and so its own fresh tree.
  TempDir scratch_{"vornek-voices"};
};

// A malformed identifier gets the same text as an absent voice, even where the directory exists,
// as for ".." and "a/b". Only "ghost" is well formed and really absent.
TEST_F(VoiceFilesTest, RefusesIdentifiersThatAreNotOneComponent) {
  const std::string r = root().native();
  const struct {
    // A std::string, so that an identifier can hold a NUL byte. The lengths 14 and 18 in that row
    // count the NUL; without them the literals would end at it.
    std::string id;
    std::string expected;
  } cases[] = {
      {"", ": directory " + r + "/ does not exist (see $VORNEK_RVC_VOICE_DIR)"},
      {".", ".: directory " + r + "/. does not exist (see $VORNEK_RVC_VOICE_DIR)"},
      {"..", "..: directory " + r + "/.. does not exist (see $VORNEK_RVC_VOICE_DIR)"},
      {"a/b", "a/b: directory " + r + "/a/b does not exist (see $VORNEK_RVC_VOICE_DIR)"},
      {std::string("a\0", 2),
       std::string("a\0: directory ", 14) + r + std::string("/a\0 does not exist", 18) +
           " (see $VORNEK_RVC_VOICE_DIR)"},
      {"ghost", "ghost: directory " + r + "/ghost does not exist (see $VORNEK_RVC_VOICE_DIR)"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.id);
    const auto files = find_voice_files(root(), row.id);
    ASSERT_FALSE(files.has_value());
    EXPECT_EQ(files.error(), row.expected);
  }
}

// Each voice here lacks one usable file, so the message has to carry that file's name and full
// path.
TEST_F(VoiceFilesTest, NamesTheFirstMissingFile) {
  const std::string r = root().native();
  const struct {
    const char* id;
    std::string expected;
  } cases[] = {
      {"no-index", "no-index: missing index.bin at " + r + "/no-index/index.bin"},
      {"only-index", "only-index: missing model.pth at " + r + "/only-index/model.pth"},
      {"model-is-dir", "model-is-dir: missing model.pth at " + r + "/model-is-dir/model.pth"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.id);
    const auto files = find_voice_files(root(), row.id);
    ASSERT_FALSE(files.has_value());
    EXPECT_EQ(files.error(), row.expected);
  }
}

TEST_F(VoiceFilesTest, FindsCompleteVoicesThroughLinks) {
  for (const char* id : {"complete", "linked"}) {
    SCOPED_TRACE(id);
    const auto files = find_voice_files(root(), id);
    ASSERT_TRUE(files.has_value()) << files.error();
    // The path keeps the name that was asked for; a link is followed to check the files but not
    // resolved in the result.
    EXPECT_EQ(files->directory, root() / id);
    EXPECT_EQ(files->model, root() / id / "model.pth");
    EXPECT_EQ(files->index, root() / id / "index.bin");
    // Neither voice has a meta.toml. The path is filled in all the same, and its absence does not
    // make a voice incomplete.
    EXPECT_EQ(files->meta, root() / id / "meta.toml");
  }
}

// "id@rate", with a mark when a label is present (the scan never sets one); sorted, since the
// listing's order is the file system's.
std::vector<std::string> described(const std::vector<TargetVoice>& voices) {
  std::vector<std::string> out;
  for (const TargetVoice& voice : voices) {
    out.push_back(voice.id + "@" + std::to_string(voice.sample_rate_hz) +
                  (voice.label ? " labelled" : ""));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A directory is listed whether or not its model files are there. Missing metadata, a malformed
// rate and a rate of zero all give 40000 instead of dropping the voice.
TEST(VoiceDirectoryScan, ListsEveryVoiceDirectoryWithItsRate) {
  TempDir scratch("vornek-voices");
  const fs::path root = scratch.path();
  write_file(root / "studio" / "meta.toml", "sample_rate_hz = \"48000\"\nlabel = \"Studio\"\n");
  fs::create_directory(root / "bare");
  write_file(root / "bad-number" / "meta.toml", "sample_rate_hz = -5\n");
  write_file(root / "zero-rate" / "meta.toml", "sample_rate_hz = 0\n");
  write_file(root / "no-index" / "model.pth", "weights");
  // Here meta.toml is itself a directory; the voice still gets the default rate and the scan goes
  // on.
  fs::create_directories(root / "meta-is-dir" / "meta.toml");
  write_file(root / "plain-file", "not a voice");
  // Nested one level down, so the scan shows "elsewhere" with the default rate and not "rate"
  // itself. The 22050 appears only through the link made next.
  write_file(root / "elsewhere" / "rate" / "meta.toml", "sample_rate_hz = 22050");
  fs::create_directory_symlink(root / "elsewhere" / "rate", root / "linked");
  // The target does not exist, so the link is left out of the listing, as are the plain file and
  // the name that is not UTF-8.
  fs::create_directory_symlink(root / "missing", root / "dangling");
  fs::create_directory(root / "\xFF\xFE");

  auto voices = scan_voice_directory(root);
  ASSERT_TRUE(voices.has_value()) << voices.error().numbered();
  const std::vector<std::string> expected = {
      "bad-number@40000", "bare@40000",     "elsewhere@40000", "linked@22050",
      "meta-is-dir@40000", "no-index@40000", "studio@48000",    "zero-rate@40000",
  };
  EXPECT_EQ(described(*voices), expected);
}

// An absent root and a root that is a plain file both count as an empty listing, not as an error.
TEST(VoiceDirectoryScan, MissingDirectoryHasNoVoices) {
  TempDir scratch("vornek-voices");
  write_file(scratch.path() / "file", "x");
  for (const fs::path& root : {scratch.path() / "absent", scratch.path() / "file"}) {
    SCOPED_TRACE(root.native());
    const auto voices = scan_voice_directory(root);
    ASSERT_TRUE(voices.has_value());
    EXPECT_TRUE(voices->empty());
  }
}

TEST(VoiceDirectoryScan, UnreadableMetadataFailsTheWholeListing) {
  TempDir scratch("vornek-voices");
  fs::create_directory(scratch.path() / "fine");
  // A lone E9 byte is not valid UTF-8. Unlike a bad number, which only costs a voice its rate,
  // this makes the scan fail, and the good directory beside it is not returned.
  write_file(scratch.path() / "latin1" / "meta.toml", "rvc_version = \"v\xE9\"\n");
  const auto voices = scan_voice_directory(scratch.path());
  ASSERT_FALSE(voices.has_value());
  EXPECT_EQ(voices.error().text, "stream did not contain valid UTF-8");
}

// The result has two layers: the outer one tells whether the file could be read, the inner one
// whether its text parsed. An absent file passes both and yields the defaults.
TEST(VoiceMetaFile, ReadsDefaultsParseErrorsAndFailures) {
  TempDir scratch("vornek-voices");
  write_file(scratch.path() / "good.toml", "speaker_id = 3\n");
  write_file(scratch.path() / "bad.toml", "speaker_id = three\n");

  const auto good = read_voice_meta(scratch.path() / "good.toml");
  // The outer result is checked first because the inner one exists only when the outer holds a
  // value.
  ASSERT_TRUE(good.has_value() && good->has_value());
  EXPECT_EQ((*good)->speaker_id, 3u);

  const auto absent = read_voice_meta(scratch.path() / "absent.toml");
  ASSERT_TRUE(absent.has_value() && absent->has_value());
  EXPECT_EQ((*absent)->sample_rate_hz, 40000u);

  const auto bad = read_voice_meta(scratch.path() / "bad.toml");
  // A parse error is still a successful read, so the outer layer holds a value and the message is
  // in the inner one.
  ASSERT_TRUE(bad.has_value());
  ASSERT_FALSE(bad->has_value());
  EXPECT_EQ(bad->error(), "speaker_id must be u32");
}

}  // namespace
}  // namespace vornek::audio::vc::testing
