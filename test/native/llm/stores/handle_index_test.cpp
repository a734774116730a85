// The handle index of the stores that hand out ids of their own, and the chunked read stream
// over a local file.

#include "llm/stores/handle_index.hpp"

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <stdexcept>

#include "common/blocking_file.hpp"
#include "llm/stores/local_file_byte_stream.hpp"
#include "store_test_support.hpp"

namespace handle_index_test {

namespace {

using namespace vornek::llm;
using namespace vornek::llm::store_testing;

TEST(HandleIndex, LooksUpExactlyWhatWasRecordedLast) {
  for (const char* store : {"LocalFileContentStore", "AnthropicFilesStore"}) {
    SCOPED_TRACE(store);
    HandleIndex index(store);
    auto missing = index.lookup("vornek_00");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), LlmError::Kind::Request);
    EXPECT_EQ(missing.error().message(),
              std::string("request failed: internal: ") + store + ": handle 'vornek_00' not found");

    ASSERT_TRUE(index.record("vornek_Ab", "first").has_value());
    ASSERT_TRUE(index.record("vornek_Ab", "second").has_value());
    EXPECT_EQ(index.lookup("vornek_Ab").value_or(""), "second");
    EXPECT_EQ(index.size(), 1u);
    // Ids are compared byte for byte: another letter case is another id.
    EXPECT_FALSE(index.lookup("vornek_ab").has_value());
    EXPECT_FALSE(index.lookup("VORNEK_AB").has_value());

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
  std::shared_ptr<bool> fail_copy;
  Fragile(std::string t, std::shared_ptr<bool> f) : text(std::move(t)), fail_copy(std::move(f)) {}
  Fragile(const Fragile& other) : text(other.text), fail_copy(other.fail_copy) {
    if (*fail_copy) throw std::runtime_error("copy failed");
  }
  Fragile(Fragile&&) = default;
  Fragile& operator=(const Fragile&) = default;
  Fragile& operator=(Fragile&&) = default;
};

TEST(HandleIndex, AnOperationThatThrowsUnderTheLockBreaksTheIndexForGood) {
  auto fail = std::make_shared<bool>(false);
  BasicHandleIndex<Fragile> index("LocalFileContentStore");
  ASSERT_TRUE(index.record("a", Fragile("one", fail)).has_value());
  *fail = true;
  EXPECT_THROW((void)index.lookup("a"), std::runtime_error);
  *fail = false;
  EXPECT_TRUE(index.is_poisoned());
  const std::string poisoned =
      "request failed: internal: LocalFileContentStore: index mutex poisoned";
  auto lookup = index.lookup("a");
  ASSERT_FALSE(lookup.has_value());
  EXPECT_EQ(lookup.error().message(), poisoned);
  auto record = index.record("b", Fragile("two", fail));
  ASSERT_FALSE(record.has_value());
  EXPECT_EQ(record.error().message(), poisoned);
  auto take = index.take("a");
  ASSERT_FALSE(take.has_value());
  EXPECT_EQ(take.error().message(), poisoned);
}

TEST(LocalFileByteStream, ReadsTheFileInChunksOfAtMostTheCapacity) {
  auto runtime = vornek::runtime::testing::make_runtime();
  TempDir dir;
  Bytes big(10000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  struct Case {
    const char* name;
    Bytes content;
    std::size_t capacity;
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
    ContentStream stream(std::make_unique<LocalFileByteStream>(std::move(*file), path, c.capacity));
    Drained drained = run(*runtime, drain(std::move(stream)));
    EXPECT_FALSE(drained.error.has_value()) << drained.error->message();
    EXPECT_EQ(drained.chunks.size(), c.chunks);
    for (const auto& chunk : drained.chunks) {
      EXPECT_LE(chunk.size(), c.capacity);
      EXPECT_FALSE(chunk.empty());
    }
    EXPECT_EQ(concat(drained.chunks), c.content);
  }
}

TEST(LocalFileByteStream, AReadErrorIsOneItemNamingTheFileThenTheEnd) {
  auto runtime = vornek::runtime::testing::make_runtime();
  TempDir dir;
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
  EXPECT_EQ(drained.items_after_error, 0);
}

}  // namespace

}  // namespace handle_index_test
