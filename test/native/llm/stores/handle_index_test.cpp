// The handle index of the stores that hand out ids of their own, and the chunked read stream
// over a local file.

#include "llm/stores/handle_index.hpp"

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "../../open_descriptors.hpp"
#include "../../temp_dir.hpp"
#include "common/blocking_file.hpp"
#include "llm/stores/local_file_byte_stream.hpp"
#include "store_test_support.hpp"

namespace handle_index_test {

namespace {

using namespace vornek::llm;
using namespace vornek::llm::store_testing;
using vornek::testing::TempDir;

// Both store names go through the same steps on a fresh index. The name given to the constructor
// comes back in the not-found text, and a missing id is an error of kind Request rather than an
// empty value.
TEST(HandleIndex, LooksUpExactlyWhatWasRecordedLast) {
  for (const char* store : {"LocalFileContentStore", "AnthropicFilesStore"}) {
    SCOPED_TRACE(store);
    HandleIndex index(store);
    auto missing = index.lookup("vornek_00");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), LlmError::Kind::Request);
    EXPECT_EQ(missing.error().message(),
              std::string("request failed: internal: ") + store + ": handle 'vornek_00' not found");

    // Recording under an id already present succeeds and replaces the value, so the lookup gives
    // "second" and the size stays 1.
    ASSERT_TRUE(index.record("vornek_Ab", "first").has_value());
    ASSERT_TRUE(index.record("vornek_Ab", "second").has_value());
    EXPECT_EQ(index.lookup("vornek_Ab").value_or(""), "second");
    EXPECT_EQ(index.size(), 1u);
    // Ids are compared byte for byte: another letter case is another id.
    EXPECT_FALSE(index.lookup("vornek_ab").has_value());
    EXPECT_FALSE(index.lookup("VORNEK_AB").has_value());

    // take hands the value out and removes the entry in one step. Taking an absent id is a success
    // holding nullopt, while looking it up is an error; the two results must not be confused.
    auto taken = index.take("vornek_Ab");
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(*taken, std::optional<std::string>("second"));
    EXPECT_EQ(index.take("vornek_Ab").value(), std::nullopt);
    EXPECT_FALSE(index.lookup("vornek_Ab").has_value());
  }
}

// A value whose copy throws on demand: an exception while the index holds its lock.
struct Fragile {
  std::string text;
  // Shared by every copy and by the test, so the test can switch failing on after the value is
  // already inside the index.
  std::shared_ptr<bool> fail_copy;
  Fragile(std::string t, std::shared_ptr<bool> f) : text(std::move(t)), fail_copy(std::move(f)) {}
  // The members are copied before the body runs, so the flag is read through the pointer just
  // copied. Only this constructor consults it; moves and assignments go through even while the
  // flag is set.
  Fragile(const Fragile& other) : text(other.text), fail_copy(other.fail_copy) {
    if (*fail_copy) throw std::runtime_error("copy failed");
  }
  Fragile(Fragile&&) = default;
  Fragile& operator=(const Fragile&) = default;
  Fragile& operator=(Fragile&&) = default;
};

// Lookup has to copy the stored value, which gives the test a way to throw from inside the index.
// From then on lookup, record and take must all answer with the same poisoned error.
TEST(HandleIndex, AnOperationThatThrowsUnderTheLockBreaksTheIndexForGood) {
  auto fail = std::make_shared<bool>(false);
  BasicHandleIndex<Fragile> index("LocalFileContentStore");
  // The flag is still false here, so storing the value works whether it is copied or moved in.
  ASSERT_TRUE(index.record("a", Fragile("one", fail)).has_value());
  *fail = true;
  // The exception reaches the caller as it is and is not turned into an LlmError.
  EXPECT_THROW((void)index.lookup("a"), std::runtime_error);
  *fail = false;
  // The flag is off again by now, so the failures below come from the poisoned state and not from
  // another failing copy.
  EXPECT_TRUE(index.is_poisoned());
  const std::string poisoned =
      "request failed: internal: LocalFileContentStore: index mutex poisoned";
  auto lookup = index.lookup("a");
  ASSERT_FALSE(lookup.has_value());
  EXPECT_EQ(lookup.error().message(), poisoned);
  // The id "b" has no entry and its value copies without trouble, yet record fails: poisoning
  // concerns the whole index, not the entry whose copy threw.
  auto record = index.record("b", Fragile("two", fail));
  ASSERT_FALSE(record.has_value());
  EXPECT_EQ(record.error().message(), poisoned);
  auto take = index.take("a");
  ASSERT_FALSE(take.has_value());
  EXPECT_EQ(take.error().message(), poisoned);
}

TEST(LocalFileByteStream, ReadsTheFileInChunksOfAtMostTheCapacity) {
  auto runtime = vornek::runtime::testing::make_runtime();
  TempDir dir("vornek-stores");
  Bytes big(10000);
  // The cast keeps the low eight bits, so neighbouring bytes differ and a lost or doubled byte
  // changes the content.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  struct Case {
    const char* name;
    Bytes content;
    std::size_t capacity;
    // Number of non-empty reads expected. 10000 bytes at a capacity of 4096 come as 4096, 4096 and
    // 1808, hence 3. Four bytes at a capacity of 4 are a single chunk, and an empty file gives
    // none.
    std::size_t chunks;
  };
  Case cases[] = {
      {"empty file", Bytes{}, 4096, 0},
      {"larger than one chunk", big, 4096, 3},
      {"exactly one chunk", bytes_of("abcd"), 4, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    write_file(path, c.content);
    auto file = vornek::common::BlockingFile::open_read(path);
    ASSERT_TRUE(file.has_value());
    // The stream takes over the open file. The path goes along as text, and the read error in the
    // next test names it.
    ContentStream stream(std::make_unique<LocalFileByteStream>(std::move(*file), path, c.capacity));
    Drained drained = run(*runtime, drain(std::move(stream)));
    EXPECT_FALSE(drained.error.has_value()) << drained.error->message();
    EXPECT_EQ(drained.chunks.size(), c.chunks);
    for (const auto& chunk : drained.chunks) {
      EXPECT_LE(chunk.size(), c.capacity);
      // The end of the file ends the stream; it does not show up as an empty chunk, not even when
      // the content fills the last chunk exactly.
      EXPECT_FALSE(chunk.empty());
    }
    EXPECT_EQ(concat(drained.chunks), c.content);
  }
}

TEST(LocalFileByteStream, AReadErrorIsOneItemNamingTheFileThenTheEnd) {
  auto runtime = vornek::runtime::testing::make_runtime();
  TempDir dir("vornek-stores");
  // A directory opens for reading, and then every read of it fails.
  const std::string path = dir.file("a-directory");
  std::filesystem::create_directory(path);
  auto file = vornek::common::BlockingFile::open_read(path);
  ASSERT_TRUE(file.has_value());
  ContentStream stream(std::make_unique<LocalFileByteStream>(std::move(*file), path, 4096));
  Drained drained = run(*runtime, drain(std::move(stream)));
  EXPECT_TRUE(drained.chunks.empty());
  ASSERT_TRUE(drained.error.has_value());
  EXPECT_EQ(drained.error->kind(), LlmError::Kind::Request);
  EXPECT_EQ(drained.error->message(),
            "request failed: LocalFileContentStore: read error for '" + path + "': Is a directory");
  // After its error the stream is at its end. A reader that goes on asking gets no second error
  // and no further chunk.
  EXPECT_EQ(drained.items_after_error, 0);
}

// The chunks of `stream`, taken at hand where ready_item() has one and by next() otherwise.
vornek::runtime::Awaitable<std::vector<Bytes>> drain_taking_ready(ContentStream stream) {
  std::vector<Bytes> chunks;
  for (;;) {
    // An empty answer from ready_item() only means that nothing is at hand yet. The end of the
    // stream is known only when next() gives nothing, so the loop must ask next() before it stops.
    std::optional<ContentStreamItem> item = stream.ready_item();
    if (!item) item = co_await stream.next();
    if (!item) break;
    EXPECT_TRUE(item->has_value());
    // The three stars open the optional, then the expected, then what the item holds its bytes
    // through. An error item fails the expectation above and is skipped.
    if (*item) chunks.push_back(***item);
  }
  co_return chunks;
}

TEST(LocalFileByteStream, ChunksAtHandAreTheSameReadsInTheSameOrder) {
  auto runtime = vornek::runtime::testing::make_runtime();
  TempDir dir("vornek-stores");
  // 300 * 1024 + 17 is 307217 bytes, which is 75 chunks of 4096 and a rest of 17: the 76 chunks
  // expected below.
  Bytes content(300 * 1024 + 17);
  // Each byte holds the number of its chunk, 0 to 75, so a chunk that is swapped, repeated or
  // missing shows in the comparison.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i / 4096);
  const std::string path = dir.file("content");
  write_file(path, content);
  auto file = vornek::common::BlockingFile::open_read(path);
  ASSERT_TRUE(file.has_value());
  ContentStream stream(std::make_unique<LocalFileByteStream>(std::move(*file), path, 4096));
  std::vector<Bytes> chunks = run(*runtime, drain_taking_ready(std::move(stream)));
  ASSERT_EQ(chunks.size(), 76u);
  for (std::size_t i = 0; i + 1 < chunks.size(); ++i) ASSERT_EQ(chunks[i].size(), 4096u) << i;
  EXPECT_EQ(chunks.back().size(), 17u);
  EXPECT_EQ(concat(chunks), content);
}

// Where the descriptor open on `path` stands, or nothing when none is open.
std::optional<long> open_position(const std::string& path) {
  // Goes through the process's own descriptors and takes the first whose target is the path. This
  // needs /proc, and a path spelled just as the descriptor's target is.
  for (const int fd : vornek::testing::open_descriptors()) {
    if (vornek::testing::target_of(fd) != path) continue;
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
    std::string key;
    long position = 0;
    info >> key >> position;  // "pos: N" comes first
    return position;
  }
  return std::nullopt;
}

TEST(LocalFileByteStream, ReadsAheadABoundedStretchAndClosesTheFileWhenDropped) {
  auto runtime = vornek::runtime::testing::make_runtime();
  TempDir dir("vornek-stores");
  const std::string path = dir.file("big");
  // 4 MiB is eight times the upper bound checked below, so a stop within that bound cannot be the
  // end of the file.
  write_file(path, Bytes(4 << 20, 7));
  auto file = vornek::common::BlockingFile::open_read(path);
  ASSERT_TRUE(file.has_value());
  // Shared so that the coroutine can hold the stream while the test keeps it alive afterwards and
  // decides when to drop it.
  auto stream = std::make_shared<ContentStream>(
      std::make_unique<LocalFileByteStream>(std::move(*file), path, 4096));
  auto first = run(*runtime,
                   [](std::shared_ptr<ContentStream> s)
                       -> vornek::runtime::Awaitable<std::optional<ContentStreamItem>> {
                     // The stream comes in as a parameter because parameters are copied into the
                     // coroutine's frame, while captures would stay in the lambda object.
                     co_return co_await s->next();
                   }(stream));
  ASSERT_TRUE(first && *first);
  // The reads run ahead of the reader, but only so far, however long it leaves them.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::optional<long> position = open_position(path);
  ASSERT_TRUE(position.has_value());
  // One chunk of 4096 bytes was asked for, so a position beyond 4096 shows that more was read
  // without a second call of next().
  EXPECT_GT(*position, 4096);
  EXPECT_LE(*position, 512 * 1024);

  stream.reset();
  // The descriptor may be closed a little after the stream is dropped, so the test polls for up to
  // five seconds instead of checking once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (open_position(path) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_FALSE(open_position(path).has_value());
}

}  // namespace

}  // namespace handle_index_test
