/*
 * Drives the in-process entry store through its asynchronous operations and compares each answer
 * with what a map keyed by id should give. The fixture pairs a runtime with an empty store, and
 * its helper turns an operation into a plain value, so most tests read as straight-line calls.
 * They cover replacement by id, copies against shared metadata, band look-ups by position, the
 * order of walks and use from concurrent tasks. The last test instead runs the interface's default
 * emptiness check over a stub whose count fails.
 */
#include "memory/backends/in_memory_backend.hpp"

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <string>
#include <vector>

#include "backend_test_support.hpp"
#include "common/sip_hash.hpp"
#include "runtime/task.hpp"

namespace in_memory_backend_test {

namespace {

using namespace vornek::memory;
using namespace vornek::memory::testing;

// GoogleTest builds a new fixture for each test, so entries put by one test are never seen by
// another.
class InMemoryBackendTest : public ::testing::Test {
 protected:
  // For operations expected to succeed. A test that inspects an error calls run instead, and one
  // with its own runtime calls run_ok directly.
  template <class T>
  T ok(MemoryOutcome<T> operation) {
    return run_ok(*runtime_, std::move(operation));
  }

  std::shared_ptr<vornek::runtime::Runtime> runtime_ = vornek::runtime::testing::make_runtime();
  std::shared_ptr<InMemoryBackend> backend_ = std::make_shared<InMemoryBackend>();
};

TEST_F(InMemoryBackendTest, StoresOneEntryPerIdAndHandsOutCopies) {
  EXPECT_TRUE(ok(backend_->is_empty()));
  EXPECT_TRUE(ok(backend_->list()).empty());
  EXPECT_EQ(ok(backend_->get("a")), std::nullopt);

  ok(backend_->put(entry("a", "first")));
  ok(backend_->put(entry("b")));
  // Putting an id again replaces its entry, so three puts leave a count of 2.
  ok(backend_->put(entry("a", "second")));
  EXPECT_EQ(ok(backend_->len()), 2u);
  EXPECT_EQ(sorted(ids_of(ok(backend_->list()))), (std::vector<std::string>{"a", "b"}));

  std::optional<StoredEntry> got = ok(backend_->get("a"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->text, "second");
  // Changing a returned entry, from get or from list, must not reach the store; the two reads
  // below compare against freshly built entries to prove it.
  got->text = "changed by the caller";
  std::vector<StoredEntry> listed = ok(backend_->list());
  for (StoredEntry& e : listed) e.bands.push_back("changed");
  EXPECT_EQ(ok(backend_->get("a")), entry("a", "second"));
  EXPECT_EQ(ok(backend_->get("b")), entry("b"));

  EXPECT_FALSE(ok(backend_->remove("unknown")));
  EXPECT_EQ(ok(backend_->len()), 2u);
  EXPECT_TRUE(ok(backend_->remove("a")));
  EXPECT_FALSE(ok(backend_->remove("a")));
  EXPECT_EQ(ok(backend_->get("a")), std::nullopt);
  EXPECT_FALSE(ok(backend_->is_empty()));
}

// Every read hands out the stored metadata itself, never a copy of its tree, which is only right
// because a put replaces an entry's metadata instead of changing it where it is.
TEST_F(InMemoryBackendTest, ReadsShareTheStoredMetadataThatAPutReplaces) {
  StoredEntry first = entry("a", "text", {"k0"});
  first.metadata = nlohmann::json{{"topic", "first"}};
  // Taken before the entry is moved into the store. Equal addresses later show that the same tree
  // was passed along, where equal values would also fit a copy.
  const nlohmann::json* given = &first.metadata.get();
  ok(backend_->put(std::move(first)));

  const std::optional<StoredEntry> got = ok(backend_->get("a"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(&got->metadata.get(), given);
  EXPECT_EQ(&ok(backend_->list()).at(0).metadata.get(), given);
  EXPECT_EQ(&ok(backend_->search_by_bands({"k0"}, 1)).at(0).metadata.get(), given);
  InPlaceQuery everything;
  everything.limit = 1;
  // An in-place search yields its hits directly, with no error alternative, so ok does not fit
  // here.
  const std::vector<SearchResult> hits =
      vornek::runtime::testing::value_of(*runtime_, backend_->search_in_place(everything));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(&hits[0].metadata.get(), given);

  StoredEntry second = entry("a", "text", {"k0"});
  second.metadata = nlohmann::json{{"topic", "second"}};
  ok(backend_->put(std::move(second)));
  // Results read before the second put keep the first tree alive and unchanged; a put that edited
  // it in place would alter them here.
  EXPECT_EQ(got->metadata.get(), (nlohmann::json{{"topic", "first"}}));
  EXPECT_EQ(hits[0].metadata.get(), (nlohmann::json{{"topic", "first"}}));
  EXPECT_EQ(ok(backend_->get("a"))->metadata.get(), (nlohmann::json{{"topic", "second"}}));
}

TEST_F(InMemoryBackendTest, BandsMatchOnlyAtTheSamePosition) {
  struct Case {
    const char* name;
    std::vector<std::string> stored;
    std::vector<std::string> query;
    std::size_t limit;
    bool found;
  };
  // A match needs one index where both lists hold the same key: {x, k1, y, z} meets {k0, k1, k2,
  // k3} at index 1, while {k1, k0, k3, k2} holds the same keys but meets it nowhere.
  const Case cases[] = {
      {"equal key at the same position", {"k0", "k1", "k2", "k3"}, {"x", "k1", "y", "z"}, 5, true},
      {"last position", {"k0", "k1", "k2", "k3"}, {"a", "b", "c", "k3"}, 5, true},
      {"equal key at another position",
       {"k0", "k1", "k2", "k3"},
       {"k1", "k0", "k3", "k2"},
       5,
       false},
      {"fewer stored bands: common positions only", {"k0", "k1"}, {"a", "k1", "c", "d"}, 5, true},
      {"a key past the stored bands", {"k0"}, {"a", "k0"}, 5, false},
      {"an entry without bands", {}, {"k0", "k1"}, 5, false},
      {"an empty query", {"k0", "k1"}, {}, 5, false},
      {"limit 0", {"k0"}, {"k0"}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case, so entries of earlier cases cannot match.
    auto backend = std::make_shared<InMemoryBackend>();
    ok(backend->put(entry("e", "t", c.stored)));
    std::vector<StoredEntry> found = ok(backend->search_by_bands(c.query, c.limit));
    EXPECT_EQ(found.size(), c.found ? 1u : 0u);
    if (c.found) {
      EXPECT_EQ(found.front(), entry("e", "t", c.stored));
    }
  }
}

TEST_F(InMemoryBackendTest, SearchStopsAtTheLimitInMapOrder) {
  for (const char* id : {"m1", "m2", "m3"}) ok(backend_->put(entry(id, "t", {"x", "shared"})));
  // Holds "shared" at index 0, but the queries ask for it at index 1, so this entry must stay out
  // of the results.
  ok(backend_->put(entry("other", "t", {"shared", "x"})));

  std::vector<std::string> two = ids_of(ok(backend_->search_by_bands({"q", "shared"}, 2)));
  EXPECT_EQ(two.size(), 2u);
  std::vector<std::string> all = ids_of(ok(backend_->search_by_bands({"q", "shared"}, 10)));
  EXPECT_EQ(sorted(all), (std::vector<std::string>{"m1", "m2", "m3"}));
  // Both walks follow the map: the limited one is the start of the full one.
  EXPECT_TRUE(std::equal(two.begin(), two.end(), all.begin()));
  // list walks the same map in the same order.
  std::vector<std::string> listed = ids_of(ok(backend_->list()));
  // Erasing "other" keeps the rest in their relative order, so the list can be compared with the
  // band search directly.
  listed.erase(std::remove(listed.begin(), listed.end(), "other"), listed.end());
  EXPECT_EQ(listed, all);
}

TEST_F(InMemoryBackendTest, HoldersShareEntriesAcrossConcurrentTasks) {
  auto runtime = vornek::runtime::testing::make_runtime(4);
  std::shared_ptr<MemoryBackend> shared = backend_;
  constexpr int kTasks = 8, kEach = 50;
  std::vector<vornek::runtime::JoinHandle<int>> tasks;
  for (int t = 0; t < kTasks; ++t) {
    // The lambda captures nothing: the store and task number are parameters, which the coroutine
    // keeps in its own frame after the temporary lambda is gone.
    tasks.push_back(vornek::runtime::spawn(
        *runtime,
        [](std::shared_ptr<MemoryBackend> backend, int t) -> vornek::runtime::Awaitable<int> {
          int failures = 0;
          for (int i = 0; i < kEach; ++i) {
            // The task number makes ids distinct between tasks, as in "3-7", so each task can
            // predict its own results while the others change the same store.
            const std::string id = std::to_string(t) + "-" + std::to_string(i);
            auto putting = backend->put(entry(id));
            if (!co_await std::move(putting)) ++failures;
            auto getting = backend->get(id);
            auto got = co_await std::move(getting);
            // Counts both a failed read and a successful one that found no entry.
            if (!got || !*got) ++failures;
            if (i % 2 == 0) continue;
            auto removing = backend->remove(id);
            auto removed = co_await std::move(removing);
            if (!removed || !*removed) ++failures;
          }
          co_return failures;
        }(shared, t)));
  }
  // Every task must finish before the count below, or it could see entries still due for removal.
  for (auto& task : tasks) {
    auto failures = vornek::runtime::testing::finish(task);
    ASSERT_TRUE(failures.has_value());
    EXPECT_EQ(*failures, 0);
  }
  // Each task removes its odd i, 25 of 50, so 8 tasks leave 200 entries.
  EXPECT_EQ(run_ok(*runtime, backend_->len()), std::size_t{kTasks * kEach / 2});
}

// A back-end whose count fails: the default is_empty must pass that failure on, never answer
// false for it.
class CountFails final : public MemoryBackend {
 public:
  MemoryOutcome<std::size_t> len() override {
    co_return std::unexpected(MemoryError::backend("count refused"));
  }
  MemoryOutcome<void> put(StoredEntry) override { co_return std::expected<void, MemoryError>(); }
  // A successful answer that finds nothing. The other operations succeed too, so an error can come
  // only from the count.
  MemoryOutcome<std::optional<StoredEntry>> get(std::string) override { co_return std::nullopt; }
  MemoryOutcome<bool> remove(std::string) override { co_return false; }
  MemoryOutcome<std::vector<StoredEntry>> list() override { co_return std::vector<StoredEntry>(); }
  MemoryOutcome<std::vector<StoredEntry>> search_by_bands(std::vector<std::string>,
                                                          std::size_t) override {
    co_return std::vector<StoredEntry>();
  }
};

TEST_F(InMemoryBackendTest, IsEmptyByDefaultPassesOnAFailedCount) {
  CountFails backend;
  auto empty = run(*runtime_, backend.is_empty());
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "backend error: count refused");
}

}  // namespace

}  // namespace in_memory_backend_test
