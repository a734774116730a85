/*
 * Exercises JsonlBackend, which holds entries in a map and mirrors them to a file with one JSON
 * row per line, by running it against real files in a temporary directory. A typical test opens a
 * backend through the fixture, changes it, then compares two sides: what the backend answers and
 * what stands on disk (bytes, names, modes, inodes). Opening the same path again shows what a
 * restart would read back. Failures come from real system conditions, such as symlink loops, a
 * directory in the file's place or a file-size limit, and the tests then check which side kept the
 * change.
 */
#include "memory/backends/jsonl_backend.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/awaitable.hpp>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../common/file_size_limit.hpp"
#include "../llm/event_capture.hpp"
#include "../llm/stores/store_test_support.hpp"
#include "../temp_dir.hpp"
#include "backend_test_support.hpp"
#include "runtime/task.hpp"

namespace jsonl_backend_test {

namespace {

using vornek::testing::FileSizeLimit;
using namespace vornek::memory;
using namespace vornek::memory::testing;
using vornek::llm::store_testing::entries_of;
using vornek::llm::testing::EventCapture;
using vornek::testing::TempDir;

// A file that cannot be opened reads as an empty string, just like an empty file, so a test that
// must tell the two apart also checks that the file exists.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces whatever the file held. The stream is a temporary, so it is flushed and closed at the
// end of the statement, before a backend opens the path.
void write_file(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The exact bytes expected for one entry: its JSON and a single line feed. Since the JSON comes
// from entry_to_json, comparisons with it check which rows stand where, not the JSON format
// itself.
std::string row(const StoredEntry& e) {
  return entry_to_json(e).value() + "\n";
}

// The ids of the file's rows, in file order.
std::vector<std::string> file_ids(const std::string& path) {
  std::vector<std::string> ids;
  std::istringstream lines(read_file(path));
  // The line feed that ends the last row yields no extra empty line. A row that does not parse
  // makes value() throw, so this suits files without blank or torn lines.
  for (std::string line; std::getline(lines, line);)
    ids.push_back(entry_from_json(line).value().id);
  return ids;
}

// Records the permission bits of each file created in a directory, looked up as soon as the
// kernel tells of its creation, until stopped.
class CreatedFileModes {
 public:
  explicit CreatedFileModes(const std::string& directory)
      : directory_(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
        notify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    // The watch is in place before the thread starts and before the constructor returns, so the
    // kernel queues creations that happen before the first poll.
    EXPECT_GE(::inotify_add_watch(notify_, directory.c_str(), IN_CREATE), 0);
    watcher_ = std::thread([this] { watch(); });
  }
  // The thread must be joined before the descriptors are closed, because watch() uses both of them
  // until it returns.
  ~CreatedFileModes() {
    stop();
    ::close(notify_);
    ::close(directory_);
  }
  //! The modes seen so far.
  std::vector<mode_t> seen() {
    std::lock_guard lock(mutex_);
    return modes_;
  }
  // May be called twice, as when a test stops the watcher and the destructor does so again: after
  // the first join the thread is no longer joinable.
  void stop() {
    stopping_ = true;
    if (watcher_.joinable()) watcher_.join();
  }

 private:
  void watch() {
    // The buffer is read through inotify_event pointers, so it needs that type's alignment.
    alignas(inotify_event) char buffer[4096];
    while (!stopping_) {
      pollfd ready{notify_, POLLIN, 0};
      // The wait ends after 10 ms at the latest so that stopping_ is looked at again; a timeout
      // and an error both go back to that check.
      if (::poll(&ready, 1, 10) <= 0) continue;
      const ssize_t n = ::read(notify_, buffer, sizeof buffer);
      // A failed read gives -1, and the signed comparison then skips the loop.
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        struct stat info;
        // Events without a name are passed over. A file already renamed or removed by now fails
        // the look-up and leaves no mode, so a short-lived file can be missed and callers may have
        // to try more than once.
        if (event->len > 0 && ::fstatat(directory_, event->name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
          std::lock_guard lock(mutex_);
          // Drops the file type bits and keeps the permission, set-id and sticky bits.
          modes_.push_back(info.st_mode & 07777);
        }
        // Records vary in length: a fixed header followed by len bytes of name, padding included.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

  int directory_;
  int notify_;
  std::atomic<bool> stopping_{false};
  // Guards modes_, which the watcher thread extends while the test thread copies it in seen().
  std::mutex mutex_;
  std::vector<mode_t> modes_;
  std::thread watcher_;
};

// Gives each test its own directory, file path and runtime. Steps that have to succeed go through
// ok(), while attempt() hands the error back for the test to examine.
class JsonlBackendTest : public ::testing::Test {
 protected:
  template <class T>
  T ok(MemoryOutcome<T> operation) {
    return run_ok(*runtime_, std::move(operation));
  }
  template <class T>
  std::expected<T, MemoryError> attempt(MemoryOutcome<T> operation) {
    return run(*runtime_, std::move(operation));
  }
  std::shared_ptr<JsonlBackend> open(const std::string& path) {
    return ok(JsonlBackend::open(path));
  }
  // An open that wrongly succeeds is recorded as a failure and answers an empty string, so the
  // caller's comparison of messages can still go ahead.
  std::string open_failure(const std::string& path) {
    auto opened = attempt(JsonlBackend::open(path));
    EXPECT_FALSE(opened.has_value());
    return opened ? std::string() : opened.error().message();
  }

  // A file-size limit is set only in a child process (see file_size_limit.hpp).
  void run_in_child_process(const std::function<void()>& scenario) {
    VORNEK_RUN_IN_CHILD_PROCESS(scenario, [this] {
      std::error_code ignored;
      std::filesystem::remove_all(dir_.path(), ignored);
    });
  }

  // Must stay ahead of path_, which is built from it during initialisation.
  TempDir dir_{"vornek-memory"};
  std::string path_ = dir_.file("memory.jsonl");
  std::shared_ptr<vornek::runtime::Runtime> runtime_ = vornek::runtime::testing::make_runtime();
};

TEST_F(JsonlBackendTest, AMissingFileOpensEmptyAndTheFirstPutCreatesIt) {
  // Capturing starts before the open so that the message logged while opening is caught.
  EventCapture events("debug");
  auto backend = open(path_);
  EXPECT_TRUE(ok(backend->is_empty()));
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_EQ(
      events.take(),
      (std::vector<std::string>{"DEBUG vornek_memory::backends::jsonl JSONL backend initialized "
                                "path=\"" +
                                path_ + "\" count=0"}));

  ok(backend->put(entry("a")));
  EXPECT_EQ(read_file(path_), row(entry("a")));
  struct stat info;
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  // The mask can only be read by setting one, so it is set to 0 and put back at once. With a mask
  // of 022 the new file is expected to have mode 0666 & ~022 = 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
}

TEST_F(JsonlBackendTest, OpeningSkipsBlankAndBadLinesAndKeepsTheLastRowOfAnId) {
  // Blank lines are passed over without a warning but still count in line numbers, which is why
  // the bad line is reported as 5. Of the eight lines four are blank and one is bad; the other
  // three hold two ids, hence count=2.
  write_file(path_, "\r\n" +                                               // 1: empty
                        row(entry("a", "old")) +                           // 2
                        "\r\n" +                                           // 3: empty
                        "   \t\r\n" +                                      // 4: blanks
                        "not json\r\n" +                                   // 5
                        "\xe3\x80\x80\r\n" +                               // 6: ideographic space
                        entry_to_json(entry("b")).value() + "\r\n" +       // 7
                        "  " + entry_to_json(entry("a", "new")).value());  // 8: no line end
  EventCapture events("debug");
  auto backend = open(path_);
  EXPECT_EQ(events.take(),
            (std::vector<std::string>{
                "WARN vornek_memory::backends::jsonl skipping invalid JSONL line line=5 "
                "error=\"expected ident at line 1 column 2\"",
                "DEBUG vornek_memory::backends::jsonl JSONL backend initialized path=\"" + path_ +
                    "\" count=2"}));
  EXPECT_EQ(ok(backend->get("a")), entry("a", "new"));
  EXPECT_EQ(ok(backend->get("b")), entry("b"));
}

TEST_F(JsonlBackendTest, TheWarningCarriesTheBadLinesNumber) {
  // The fourth row is valid JSON but lacks a field. Its closing brace is the tenth character,
  // which gives the column 10 in the warning.
  write_file(path_, row(entry("a")) + row(entry("b")) + row(entry("c")) + "{\"id\":\"d\"}\n");
  EventCapture events("warn");
  auto backend = open(path_);
  EXPECT_EQ(events.take(), (std::vector<std::string>{
                               "WARN vornek_memory::backends::jsonl skipping invalid JSONL line "
                               "line=4 error=\"missing field `text` at line 1 column 10\""}));
  EXPECT_EQ(ok(backend->len()), 3u);
}

TEST_F(JsonlBackendTest, OpeningFailsOnlyWhenAFileIsThereButUnreadable) {
  // Two links that point at each other make any open through them fail with ELOOP, number 40.
  const std::string loop_a = dir_.file("loop-a"), loop_b = dir_.file("loop-b");
  ASSERT_EQ(::symlink(loop_b.c_str(), loop_a.c_str()), 0);
  ASSERT_EQ(::symlink(loop_a.c_str(), loop_b.c_str()), 0);
  std::filesystem::create_directory(dir_.file("a-directory"));
  // Opening a FIFO for reading would wait for a writer: it is refused instead.
  const std::string fifo = dir_.file("a-fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  EXPECT_EQ(open_failure(loop_a), "I/O error: Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(open_failure(dir_.file("a-directory")), "I/O error: Is a directory (os error 21)");
  EXPECT_EQ(open_failure(fifo), "I/O error: " + fifo + " is not a regular file");

  // No file there: empty, and nothing is created.
  for (const std::string& absent :
       {dir_.file("missing/memory.jsonl").string(), dir_.file(std::string(300, 'n')).string(),
        dir_.file(std::string("nul\0name", 8)).string()}) {
    // The three names cannot belong to an existing file here: one has no parent directory, one is
    // longer than the 255 bytes a name may have, and one contains a NUL. The trace shows the
    // length because the NUL would cut the printed name.
    SCOPED_TRACE(absent.size());
    EXPECT_EQ(ok(open(absent)->len()), 0u);
  }
  EXPECT_EQ(entries_of(dir_.path()),
            (std::vector<std::string>{"a-directory", "a-fifo", "loop-a", "loop-b"}));
}

TEST_F(JsonlBackendTest, ALineThatIsNotUtf8IsSkippedAloneEvenARowCutInsideACharacter) {
  // A crash in the middle of an append cut the last row inside the two bytes of "é".
  const std::string torn = entry_to_json(entry("c", "caf\u00e9")).value();
  // Makes sure the JSON holds the character as its two raw bytes. Written as an escape, it could
  // not be cut in half and the test would prove nothing.
  ASSERT_NE(torn.find("\xc3\xa9"), std::string::npos);
  // Keeps the first byte, c3, and loses the second, a9.
  const std::size_t cut = torn.find("\xc3\xa9") + 1;
  write_file(path_, row(entry("a")) + "caf\xe9\n" + row(entry("b")) + torn.substr(0, cut));
  const std::vector<std::string> warnings{
      "WARN vornek_memory::backends::jsonl skipping invalid JSONL line line=2 "
      "error=\"stream did not contain valid UTF-8\"",
      "WARN vornek_memory::backends::jsonl skipping invalid JSONL line line=4 "
      "error=\"stream did not contain valid UTF-8\""};
  EventCapture events("warn");
  auto backend = open(path_);
  EXPECT_EQ(events.take(), warnings);
  EXPECT_EQ(sorted(ids_of(ok(backend->list()))), (std::vector<std::string>{"a", "b"}));

  ok(backend->put(entry("d")));
  EXPECT_TRUE(read_file(path_).ends_with(torn.substr(0, cut) + "\n" + row(entry("d"))));
  EXPECT_EQ(sorted(ids_of(ok(open(path_)->list()))), (std::vector<std::string>{"a", "b", "d"}));
  // The second open meets the same two bad lines under the same numbers, 2 and 4.
  EXPECT_EQ(events.take(), warnings);
}

TEST_F(JsonlBackendTest, ANewIdAppendsAndAKnownIdRewritesTheFileInMapOrder) {
  auto backend = open(path_);
  for (const char* id : {"a", "b", "c", "d"}) ok(backend->put(entry(id)));
  EXPECT_EQ(file_ids(path_), (std::vector<std::string>{"a", "b", "c", "d"}));

  ok(backend->put(entry("b", "again")));
  // A rewrite follows the map's own order, which list() shares, so the expected order is taken
  // from there and not spelled out.
  EXPECT_EQ(file_ids(path_), ids_of(ok(backend->list())));
  auto reopened = open(path_);
  EXPECT_EQ(ok(reopened->len()), 4u);
  EXPECT_EQ(ok(reopened->get("b")), entry("b", "again"));
}

TEST_F(JsonlBackendTest, DeleteRewritesOnlyWhenAnEntryWasRemoved) {
  auto backend = open(path_);
  ok(backend->put(entry("a")));
  ok(backend->put(entry("b")));
  const std::string before = read_file(path_);
  // An unknown id is an answer of false, not an error.
  EXPECT_FALSE(ok(backend->remove("unknown")));
  EXPECT_EQ(read_file(path_), before);

  EXPECT_TRUE(ok(backend->remove("a")));
  EXPECT_EQ(read_file(path_), row(entry("b")));
  EXPECT_TRUE(ok(backend->remove("b")));
  // Removing the last entry leaves an empty file in place instead of deleting it.
  EXPECT_TRUE(std::filesystem::exists(path_));
  EXPECT_EQ(std::filesystem::file_size(path_), 0u);
  EXPECT_EQ(entries_of(dir_.path()), (std::vector<std::string>{"memory.jsonl"}));
}

TEST_F(JsonlBackendTest, AnAppendAfterARowCutShortStartsOnALineOfItsOwn) {
  // A last line written without its line feed still counts, and keeps its row.
  const std::string unterminated = entry_to_json(entry("a")).value();
  write_file(path_, unterminated);
  auto backend = open(path_);
  ok(backend->put(entry("b")));
  EXPECT_EQ(read_file(path_), unterminated + "\n" + row(entry("b")));

  // A row torn by a crash is lost alone; the row appended after it survives.
  write_file(path_, row(entry("a")) + "{\"id\":\"tor");
  // Without a line feed first, the new row would be glued to the fragment and both would be
  // unreadable at the next open.
  ok(open(path_)->put(entry("c")));
  EXPECT_EQ(sorted(ids_of(ok(open(path_)->list()))), (std::vector<std::string>{"a", "c"}));
}

TEST_F(JsonlBackendTest, ARewriteReplacesTheFileWholeKeepingItsModeAndLinks) {
  const std::string target = dir_.file("target.jsonl"), link = dir_.file("link.jsonl");
  write_file(target, row(entry("a")));
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  struct stat before;
  ASSERT_EQ(::stat(target.c_str(), &before), 0);

  auto backend = open(link);
  ok(backend->put(entry("a", "rewritten")));
  EXPECT_EQ(read_file(target), row(entry("a", "rewritten")));
  struct stat after, link_info;
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  ASSERT_EQ(::lstat(link.c_str(), &link_info), 0);
  // A new inode shows that another file took the old one's place, so a reader that had the old
  // file open still sees it whole.
  EXPECT_NE(after.st_ino, before.st_ino) << "written in place";
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_TRUE(S_ISLNK(link_info.st_mode));
  EXPECT_EQ(entries_of(dir_.path()), (std::vector<std::string>{"link.jsonl", "target.jsonl"}));
}

// Created wider and narrowed only after the content, a private store's temporary file would be
// readable by others while the rows go in, and a descriptor opened then keeps that access.
TEST_F(JsonlBackendTest, ARewriteOfAPrivateFileNeverMakesAWiderTemporary) {
  auto backend = open(path_);
  ok(backend->put(entry("a")));
  // Narrowed after the first put has created the file, so later rewrites have to carry 0600 over
  // from the file and cannot rely on the umask.
  ASSERT_EQ(::chmod(path_.c_str(), 0600), 0);
  CreatedFileModes created(dir_.path().string());
  // Rows large enough that the temporary stands for a while: rewrite until the watcher has seen
  // one.
  for (int round = 0; round < 50 && created.seen().empty(); ++round)
    ok(backend->put(entry("a", std::string(4u << 20, static_cast<char>('a' + round % 26)))));
  created.stop();
  const std::vector<mode_t> modes = created.seen();
  // Without this the loop below would pass without having checked anything.
  ASSERT_FALSE(modes.empty());
  for (const mode_t mode : modes) EXPECT_EQ(mode, 0600u);
  struct stat info;
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(JsonlBackendTest, AFileWithTheLongestNameIsRewrittenToo) {
  // 255 bytes is the usual limit for a name on Linux, so a temporary name made by lengthening this
  // one would be refused.
  const std::string longest = dir_.file(std::string(255, 'm'));
  auto backend = open(longest);
  ok(backend->put(entry("a")));
  ok(backend->put(entry("a", "rewritten")));
  EXPECT_EQ(read_file(longest), row(entry("a", "rewritten")));
}

TEST_F(JsonlBackendTest, AFailedRewriteLeavesTheOldFileWhole) {
  run_in_child_process([&] {
    auto backend = open(path_);
    ok(backend->put(entry("a")));
    ok(backend->put(entry("b")));
    const std::string before = read_file(path_);
    const StoredEntry longer = entry("a", std::string(200, 'x'));
    {
      // The limit equals the size of the present two rows. The new content has the 200-character
      // text in place of the short one, so it cannot fit. The block lifts the limit before the
      // files are compared.
      FileSizeLimit limit(before.size());
      auto put = attempt(backend->put(longer));
      ASSERT_FALSE(put.has_value());
      EXPECT_EQ(put.error().message(), "I/O error: File too large (os error 27)");
    }
    EXPECT_EQ(read_file(path_), before);
    EXPECT_EQ(entries_of(dir_.path()), (std::vector<std::string>{"memory.jsonl"}));
    // The entry stays stored in memory, and the next rewrite brings the file up to date.
    EXPECT_EQ(ok(backend->get("a")), longer);
    EXPECT_TRUE(ok(backend->remove("b")));
    EXPECT_EQ(read_file(path_), row(longer));
  });
}

TEST_F(JsonlBackendTest, ADeleteWhoseRewriteFailsPutsTheEntryBack) {
  run_in_child_process([&] {
    auto backend = open(path_);
    for (const char* id : {"a", "b", "c"}) ok(backend->put(entry(id)));
    const std::string before = read_file(path_);
    {
      // Ten bytes are fewer than a single row, so the rewrite fails even though the file would
      // have become smaller.
      FileSizeLimit limit(10);
      auto removed = attempt(backend->remove("a"));
      ASSERT_FALSE(removed.has_value());
      EXPECT_EQ(removed.error().message(), "I/O error: File too large (os error 27)");
    }
    EXPECT_EQ(read_file(path_), before);
    // Unlike a failed put, a failed delete is undone in memory, so that map and file still agree.
    EXPECT_EQ(ok(backend->get("a")), entry("a"));
    EXPECT_EQ(ok(backend->len()), 3u);

    EXPECT_TRUE(ok(backend->remove("a")));
    EXPECT_EQ(sorted(ids_of(ok(open(path_)->list()))), (std::vector<std::string>{"b", "c"}));
  });
}

TEST_F(JsonlBackendTest, AFailedAppendKeepsTheEntryInMemory) {
  auto backend = open(path_);
  // The backend opened while nothing stood at the path, so the directory is first met by the
  // append, whose open then fails.
  std::filesystem::create_directory(path_);
  auto put = attempt(backend->put(entry("a")));
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error().message(), "I/O error: Is a directory (os error 21)");
  EXPECT_EQ(ok(backend->get("a")), entry("a"));
}

TEST_F(JsonlBackendTest, MetadataTooDeepToReadBackIsRefusedBeforeAnyChange) {
  auto backend = open(path_);
  ok(backend->put(entry("a")));
  const std::string before = read_file(path_);
  nlohmann::json deep = nlohmann::json::array();
  // Starts from one array and wraps it 126 times, giving 127 nested arrays; the object of the row
  // comes on top of that.
  for (int level = 1; level < 127; ++level) deep = nlohmann::json::array({std::move(deep)});
  // Tries both ways of writing: "new" would be appended and "a" would cause a rewrite.
  for (const char* id : {"new", "a"}) {
    SCOPED_TRACE(id);
    StoredEntry refused = entry(id);
    refused.metadata = deep;
    auto put = attempt(backend->put(refused));
    ASSERT_FALSE(put.has_value());
    EXPECT_EQ(put.error().message(), "serialization error: recursion limit exceeded");
  }
  EXPECT_EQ(read_file(path_), before);
  EXPECT_EQ(ok(backend->get("new")), std::nullopt);
  EXPECT_EQ(ok(backend->get("a")), entry("a"));
}

// Changes reach the file in the order they changed the map, so the file reopens as the map
// stood, however the tasks interleave.
TEST_F(JsonlBackendTest, TheFileFollowsTheMapUnderConcurrentChanges) {
  auto runtime = vornek::runtime::testing::make_runtime(4);
  std::shared_ptr<MemoryBackend> backend = open(path_);
  constexpr int kTasks = 6, kEach = 20;
  std::vector<vornek::runtime::JoinHandle<int>> tasks;
  for (int t = 0; t < kTasks; ++t) {
    // The lambda captures nothing and takes the backend and task number as parameters, which live
    // in the coroutine frame. Captures would be gone with the lambda object while the task still
    // runs.
    tasks.push_back(vornek::runtime::spawn(
        *runtime,
        [](std::shared_ptr<MemoryBackend> backend, int t) -> vornek::runtime::Awaitable<int> {
          int failures = 0;
          for (int i = 0; i < kEach; ++i) {
            // Ids shared between tasks race for both the map and the file.
            const std::string id = "shared-" + std::to_string(i % 5);
            auto putting = backend->put(entry(id, std::to_string(t) + "/" + std::to_string(i)));
            if (!co_await std::move(putting)) ++failures;
            // Ids of this form belong to one task and are never removed, so all 6 * 20 = 120 of
            // them must be there at the end.
            auto own = backend->put(entry(std::to_string(t) + "-" + std::to_string(i)));
            if (!co_await std::move(own)) ++failures;
            // Removes in rounds 0, 3, 6 and so on. Another task may have removed the id first;
            // that answers false, which is still a success here.
            if (i % 3 != 0) continue;
            auto removing = backend->remove(id);
            if (!co_await std::move(removing)) ++failures;
          }
          co_return failures;
        }(backend, t)));
  }
  for (auto& task : tasks) {
    auto failures = vornek::runtime::testing::finish(task, std::chrono::seconds(60));
    ASSERT_TRUE(failures.has_value());
    EXPECT_EQ(*failures, 0);
  }
  auto texts_of = [](std::vector<StoredEntry> entries) {
    std::vector<std::string> texts;
    for (const StoredEntry& e : entries) texts.push_back(e.id + "=" + e.text);
    // Sorted because the reopened map need not list its entries in the same order as the live one.
    return sorted(std::move(texts));
  };
  const std::vector<std::string> held = texts_of(ok(backend->list()));
  // The 120 private ids are certain; how many of the five shared ones remain depends on the
  // interleaving.
  EXPECT_GE(held.size(), std::size_t{kTasks * kEach});
  EXPECT_EQ(texts_of(ok(open(path_)->list())), held);
}

}  // namespace

}  // namespace jsonl_backend_test
