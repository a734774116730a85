/*
 * Checks the local model cache: where its root lies, which files count as cached, how errors read,
 * and how files are put in place. Root selection and the staging layout are tested as plain path
 * computations on given values. The cached-file and placement tests work on real files in a
 * temporary directory of their own. One test lowers a limit of the whole process for a moment and
 * has to restore it before its first check on the result.
 */
#include "model_cache/model_cache.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "../temp_dir.hpp"
#include "model_cache/cache_error.hpp"
#include "model_cache/cache_placement.hpp"
#include "model_cache/hub_staging.hpp"

namespace model_cache_test {

namespace {

namespace fs = std::filesystem;
using vornek::model_cache::CacheEnvironment;
using vornek::model_cache::CacheError;
using vornek::model_cache::ModelCache;

using vornek::testing::TempDir;

using vornek::testing::write_file;

// Gives an empty string when the file cannot be opened, so a comparison with expected content
// fails rather than throws.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A row: the environment and the root it gives ("!" and the message for a failure).
struct RootCase {
  const char* label;
  // By position: VORNEK_CACHE_DIR, XDG_CACHE_HOME, the home directory.
  CacheEnvironment environment;
  const char* outcome;
};

// The first usable value wins, and the two variables differ in what is usable. An empty
// VORNEK_CACHE_DIR still counts and gives the relative root "models", while an empty or relative
// XDG_CACHE_HOME falls through to the home directory. Bytes that are not UTF-8 rule out the former
// but not the latter.
TEST(ModelCacheRoot, ChosenFromTheEnvironment) {
  const RootCase cases[] = {
      {"VORNEK_CACHE_DIR", {"/data/cache", "/x", "/home/u"}, "/data/cache/models"},
      {"VORNEK_CACHE_DIR with a trailing slash", {"/data/cache/", {}, {}}, "/data/cache/models"},
      {"VORNEK_CACHE_DIR empty: relative", {"", "/x", "/home/u"}, "models"},
      {"VORNEK_CACHE_DIR relative", {"rel/dir", {}, {}}, "rel/dir/models"},
      {"VORNEK_CACHE_DIR not UTF-8 is ignored",
       {"/data/\xff", "/x", "/home/u"},
       "/x/vornek/models"},
      {"XDG_CACHE_HOME absolute", {{}, "/x", "/home/u"}, "/x/vornek/models"},
      {"XDG_CACHE_HOME of any bytes", {{}, "/x\xff", {}}, "/x\xff/vornek/models"},
      {"XDG_CACHE_HOME relative is ignored", {{}, "x", "/home/u"}, "/home/u/.cache/vornek/models"},
      {"XDG_CACHE_HOME empty is ignored", {{}, "", "/home/u"}, "/home/u/.cache/vornek/models"},
      {"home only", {{}, {}, "/home/u"}, "/home/u/.cache/vornek/models"},
      {"nothing",
       {{}, "x", {}},
       "!cache directory error: could not determine home cache directory; set VORNEK_CACHE_DIR "
       "to override"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto root = vornek::model_cache::default_cache_root(c.environment);
    EXPECT_EQ(root ? *root : "!" + root.error().message(), c.outcome);
    if (!root) {
      EXPECT_EQ(root.error().kind_name(), "CacheDirError");
    }
  }
}

TEST(ModelCacheRoot, WithDirKeepsThePathAsGiven) {
  EXPECT_EQ(ModelCache::with_dir("rel/./cache/").cache_dir(), "rel/./cache/");
  // Looked up in the working directory: making the cache object must not create its folder.
  EXPECT_FALSE(fs::exists("rel"));
  EXPECT_EQ(*ModelCache::with_dir("rel").cache_path("org/m", "onnx/model.onnx"),
            "rel/org/m/onnx/model.onnx");
  // A bad name is refused before any path is returned, and the refusal is wrapped as a download
  // error.
  EXPECT_EQ(ModelCache::with_dir("r").cache_path("../x", "f").error().message(),
            "failed to download model: invalid repo id '../x'");
  EXPECT_EQ(ModelCache::with_dir("r").cache_path("a/b", "../f").error().message(),
            "failed to download model: invalid file name '../f'");
}

// An IO error adds "(os error N)" only when it has a system code; code 0 leaves the text alone.
TEST(ModelCacheErrors, MessagesAndKindNames) {
  const std::pair<CacheError, std::pair<const char*, const char*>> cases[] = {
      {CacheError::download("x"), {"failed to download model: x", "DownloadError"}},
      {CacheError::cache_dir("x"), {"cache directory error: x", "CacheDirError"}},
      {CacheError::io({.code = 2, .text = "No such file or directory"}),
       {"IO error: No such file or directory (os error 2)", "IoError"}},
      {CacheError::io({.code = 0, .text = "background task failed"}),
       {"IO error: background task failed", "IoError"}},
      {CacheError::unsupported("x"),
       {"model cache operation not supported on this target: x", "UnsupportedError"}},
  };
  for (const auto& [error, expected] : cases) {
    EXPECT_EQ(error.message(), expected.first);
    EXPECT_EQ(error.kind_name(), expected.second);
  }
}

// Only a regular file, reached through links or not, counts as cached.
TEST(ModelCacheIsCached, RegularFilesOnly) {
  TempDir dir("vornek-model-cache");
  const std::string root = dir.file("root");
  const ModelCache cache = ModelCache::with_dir(root);
  write_file(root + "/org/name/model.bin", "x");
  fs::create_directories(root + "/org/name/dir.bin");
  write_file(dir.file("elsewhere.bin"), "y");
  // The link's target lies outside the root and still counts, since only the kind of the file
  // reached matters.
  fs::create_symlink(dir.file("elsewhere.bin"), root + "/org/name/link.bin");
  fs::create_symlink(dir.file("gone.bin"), root + "/org/name/dangling.bin");
  write_file(root + "/model.bin", "z");  // reached only by a name that climbs out
  const std::pair<const char*, bool> cases[] = {
      {"model.bin", true},
      {"link.bin", true},
      {"dir.bin", false},
      {"dangling.bin", false},
      {"missing.bin", false},
      {"../name/model.bin", false},
      {"", false},
      {"/org/name/model.bin", false},
  };
  // "../name/model.bin" would lead to a file that exists, so its false shows that the name itself
  // is refused.
  for (const auto& [file, cached] : cases) {
    SCOPED_TRACE(file);
    EXPECT_EQ(cache.is_cached("org/name", file), cached);
  }
  // Both repository names here would lead to the model.bin at the root, which exists, so again the
  // name decides.
  EXPECT_FALSE(cache.is_cached("org/name/../..", "model.bin"));
  EXPECT_FALSE(cache.is_cached("", "model.bin"));
}

// A copy that fails half way leaves nothing at the target and no temporary file beside it. The
// write fails once the process's file size limit is reached, as it would on a full disk.
TEST(ModelCachePlacement, FailedCopyLeavesNothing) {
  TempDir dir("vornek-model-cache");
  const std::string source = dir.file("source.bin");
  // Three MiB against a limit of one, so the copy starts and then fails part way. It has to be
  // written before the limit is lowered.
  write_file(source, std::string(3 << 20, 'a'));
  const std::string target = dir.file("cache/file.bin");
  fs::create_directories(fs::path(target).parent_path());

  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit limited = before;
  // Only the soft limit changes. Lowering the hard one too could not be undone by an unprivileged
  // process.
  limited.rlim_cur = 1 << 20;
  struct sigaction ignore {
  }, saved{};
  // By default SIGXFSZ ends the process; when it is ignored, the write returns an error that the
  // copy can report.
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &saved);
  setrlimit(RLIMIT_FSIZE, &limited);
  auto copied = vornek::model_cache::copy_into_place(source, target);
  // Limit and signal handler are restored before the assertions, because a failed ASSERT leaves
  // the test at once and later tests would inherit the limit.
  setrlimit(RLIMIT_FSIZE, &before);
  sigaction(SIGXFSZ, &saved, nullptr);

  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().numbered(), "File too large (os error 27)");
  EXPECT_TRUE(fs::is_empty(fs::path(target).parent_path()));
}

TEST(ModelCachePlacement, CopyReplacesWhatIsThereAndRefusesADirectory) {
  TempDir dir("vornek-model-cache");
  const std::string source = dir.file("source.bin");
  write_file(source, "content");
  const std::string link = dir.file("dangling.bin");
  fs::create_symlink(dir.file("gone"), link);
  ASSERT_TRUE(vornek::model_cache::link_or_copy_into_place(source, link));
  // symlink_status does not follow links, so this proves the dangling link itself was replaced,
  // not written through to its target.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(link)));
  EXPECT_EQ(read_file(link), "content");

  const std::string directory = dir.file("dir.bin");
  fs::create_directories(directory);
  auto placed = vornek::model_cache::link_or_copy_into_place(source, directory);
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error().numbered(), "Is a directory (os error 21)");
  // The three entries are source.bin, dangling.bin and dir.bin; a leftover temporary file or a
  // created "gone" would make it four.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);

  const std::string linked = dir.file("linked.bin");
  ASSERT_TRUE(vornek::model_cache::link_or_copy_into_place(source, linked));
  // Both names reach the same file, so nothing was copied here.
  EXPECT_TRUE(fs::equivalent(source, linked));
}

// The snapshot link climbs back to the repository folder from however deep the file lies.
TEST(ModelCacheStaging, LayoutOfARepository) {
  const auto paths =
      vornek::model_cache::staging_paths("/s", "org/m", "main", "e1", "c1", "onnx/deep/model.onnx");
  EXPECT_EQ(paths.blob, "/s/models--org--m/blobs/e1");
  EXPECT_EQ(paths.partial, "/s/models--org--m/blobs/e1.sync.part");
  EXPECT_EQ(paths.lock, "/s/models--org--m/blobs/e1.lock");
  EXPECT_EQ(paths.snapshot, "/s/models--org--m/snapshots/c1/onnx/deep/model.onnx");
  // Four steps up leave deep, onnx, c1 and snapshots, which ends in models--org--m, where blobs
  // lies.
  EXPECT_EQ(paths.snapshot_target, "../../../../blobs/e1");
  EXPECT_EQ(paths.ref, "/s/models--org--m/refs/main");
  EXPECT_EQ(fs::path("/s/models--org--m/snapshots/c1/onnx/deep")
                .append(paths.snapshot_target)
                .lexically_normal(),
            fs::path(paths.blob));
  // No ref file when the revision already is the commit, nor, below, when its name would climb out
  // of refs.
  EXPECT_EQ(vornek::model_cache::staging_paths("/s", "m", "c1", "e", "c1", "f").ref, std::nullopt);
  EXPECT_EQ(vornek::model_cache::staging_paths("/s", "m", "../x", "e", "c1", "f").ref,
            std::nullopt);
}

}  // namespace

}  // namespace model_cache_test
