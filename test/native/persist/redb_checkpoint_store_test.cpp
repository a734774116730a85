#include "persist/redb_checkpoint_store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <asio/awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "../runtime/async_support.hpp"
#include "../temp_dir.hpp"

namespace redb_checkpoint_store_test {

namespace {

using vornek::codec::JsonValue;
using vornek::common::UtcTime;
using vornek::common::Uuid;
using vornek::persist::PersistError;
using vornek::persist::RedbCheckpointStore;
using vornek::persist::SerializedEvent;
using vornek::persist::WorkflowCheckpoint;
using vornek::runtime::Awaitable;
using vornek::runtime::testing::make_runtime;
using vornek::runtime::testing::value_of;
namespace fs = std::filesystem;
using vornek::testing::TempDir;

Uuid id(const char* text) { return *Uuid::parse(text); }

WorkflowCheckpoint record(const Uuid& run_id, std::int64_t seconds, std::uint32_t nanos = 0) {
  WorkflowCheckpoint c;
  c.workflow_name = "wf";
  c.run_id = run_id;
  c.timestamp = UtcTime{seconds, nanos};
  c.state.emplace("count", JsonValue(seconds));
  c.pending_events.push_back(SerializedEvent{"go", JsonValue(nullptr)});
  return c;
}

std::shared_ptr<RedbCheckpointStore> open(const std::string& path) {
  auto store = RedbCheckpointStore::open(path);
  if (!store) throw std::runtime_error(store.error().message());
  return *store;
}

std::vector<std::string> run_ids(const std::vector<WorkflowCheckpoint>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.run_id.to_string());
  return out;
}

// Runs `sql` on the file directly, with no store holding it.
void raw_sql(const std::string& path, const std::string& sql,
             const std::vector<std::uint8_t>* blob = nullptr) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  if (blob) sqlite3_bind_blob(s, 1, blob->data(), static_cast<int>(blob->size()), SQLITE_STATIC);
  EXPECT_EQ(sqlite3_step(s), SQLITE_DONE) << sqlite3_errmsg(db);
  sqlite3_finalize(s);
  sqlite3_close(db);
}

// One row of a query on the file, its columns as text.
std::vector<std::string> raw_row(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::vector<std::string> out;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  if (sqlite3_step(s) == SQLITE_ROW)
    for (int i = 0; i < sqlite3_column_count(s); ++i)
      out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, i)));
  sqlite3_finalize(s);
  sqlite3_close(db);
  return out;
}

// The transactions committed into a WAL file since it was last reset: its frames that end a
// commit (those whose header holds the database size after it).
std::size_t wal_commits(const std::string& wal) {
  std::ifstream in(wal, std::ios::binary);
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
  const auto be32 = [&](std::size_t at) {
    return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 |
           std::uint32_t{bytes[at + 2]} << 8 | std::uint32_t{bytes[at + 3]};
  };
  if (bytes.size() < 32) return 0;
  const std::size_t frame = 24 + be32(8);
  std::size_t commits = 0;
  for (std::size_t at = 32; at + frame <= bytes.size(); at += frame) commits += be32(at + 4) != 0;
  return commits;
}

const Uuid kLow = id("00000000-0000-4000-8000-000000000001");
const Uuid kHigh = id("ff000000-0000-4000-8000-000000000001");
const Uuid kMid = id("67e55044-10b1-426f-9247-bb680e5fe0c8");

}  // namespace

TEST(RedbCheckpointStore, SavesLoadsListsAndDeletesInBothBackings) {
  TempDir dir("vornek-redb");
  auto file = open(dir.file("c.db"));
  auto memory = *RedbCheckpointStore::in_memory();
  for (auto* store : {file.get(), memory.get()}) {
    SCOPED_TRACE(store == file.get() ? "file" : "memory");
    EXPECT_EQ(store->list_blocking()->size(), 0u);
    EXPECT_EQ(store->load_blocking(kMid), std::nullopt);
    EXPECT_TRUE(store->remove_blocking(kMid));

    // Saved out of order; listed newest first; equal timestamps by ascending key.
    ASSERT_TRUE(store->save_blocking(record(kMid, 200)));
    ASSERT_TRUE(store->save_blocking(record(kHigh, 100)));
    ASSERT_TRUE(store->save_blocking(record(kLow, 100)));
    ASSERT_TRUE(store->save_blocking(record(id("11111111-0000-4000-8000-000000000000"), 100, 1)));
    EXPECT_EQ(run_ids(*store->list_blocking()),
              (std::vector<std::string>{"67e55044-10b1-426f-9247-bb680e5fe0c8",
                                        "11111111-0000-4000-8000-000000000000",
                                        "00000000-0000-4000-8000-000000000001",
                                        "ff000000-0000-4000-8000-000000000001"}));

    // A second save replaces the first.
    WorkflowCheckpoint changed = record(kMid, 300);
    changed.workflow_name = "second";
    ASSERT_TRUE(store->save_blocking(changed));
    EXPECT_EQ(store->load_blocking(kMid), changed);
    EXPECT_EQ(store->list_blocking()->size(), 4u);

    ASSERT_TRUE(store->remove_blocking(kMid));
    EXPECT_EQ(store->load_blocking(kMid), std::nullopt);
    EXPECT_EQ(store->list_blocking()->size(), 3u);
    EXPECT_TRUE(store->remove_blocking(kMid));
  }
  // In-memory stores share nothing.
  auto other = *RedbCheckpointStore::in_memory();
  EXPECT_EQ(other->list_blocking()->size(), 0u);
}

TEST(RedbCheckpointStore, KeysAreRawBytesAndValuesMessagePack) {
  TempDir dir("vornek-redb");
  const std::string path = dir.file("c.db");
  ASSERT_TRUE(open(path)->save_blocking(record(kMid, 1)));
  const auto row = raw_row(path, "SELECT hex(key), hex(substr(value, 1, 1)) FROM checkpoints");
  EXPECT_EQ(row, (std::vector<std::string>{"67E5504410B1426F9247BB680E5FE0C8", "86"}));
  // The table is ordered by its key and holds no row id.
  const auto schema = raw_row(path, "SELECT sql FROM sqlite_schema WHERE name = 'checkpoints'");
  ASSERT_EQ(schema.size(), 1u);
  EXPECT_NE(schema[0].find("WITHOUT ROWID"), std::string::npos);
  EXPECT_EQ(raw_row(path, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
}

TEST(RedbCheckpointStore, ReadsJsonValuesAndFailsOnUndecodableOnes) {
  TempDir dir("vornek-redb");
  const std::string path = dir.file("c.db");
  ASSERT_TRUE(open(path)->save_blocking(record(kLow, 1)));

  // A record under a key that is not its own run id, stored as JSON text.
  const std::string json = record(kMid, 5).to_json();
  const std::vector<std::uint8_t> json_bytes(json.begin(), json.end());
  raw_sql(path, "INSERT INTO checkpoints VALUES (x'ee000000000040008000000000000000', ?1)",
          &json_bytes);
  {
    auto store = open(path);
    EXPECT_EQ(store->load_blocking(id("ee000000-0000-4000-8000-000000000000")), record(kMid, 5));
    EXPECT_EQ(store->load_blocking(kMid), std::nullopt);
    EXPECT_EQ(run_ids(*store->list_blocking()),
              (std::vector<std::string>{kMid.to_string(), kLow.to_string()}));
  }

  const std::vector<std::uint8_t> empty;
  raw_sql(path, "INSERT INTO checkpoints VALUES (x'aa000000000040008000000000000000', ?1)",
          &empty);
  auto store = open(path);
  const std::string expected =
      "serialization error: EOF while parsing a value at line 1 column 0";
  auto load = store->load_blocking(id("aa000000-0000-4000-8000-000000000000"));
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error().kind(), PersistError::Kind::Serialization);
  EXPECT_EQ(load.error().message(), expected);
  for (int i = 0; i < 2; ++i) {
    auto list = store->list_blocking();
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().message(), expected);
  }
  // The other records still load; a save over the bad value mends the listing.
  EXPECT_TRUE(store->load_blocking(kLow).value());
  ASSERT_TRUE(store->save_blocking(record(id("aa000000-0000-4000-8000-000000000000"), 9)));
  EXPECT_EQ(store->list_blocking()->size(), 3u);
}

TEST(RedbCheckpointStore, OpeningFailures) {
  TempDir dir("vornek-redb");
  const std::string path = dir.file("c.db");
  {
    auto first = open(path);
    ASSERT_TRUE(first->save_blocking(record(kMid, 1)));
    auto second = RedbCheckpointStore::open(path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(),
              "database error: Database already open. Cannot acquire lock.");
    // The refused opener left the live store working.
    EXPECT_TRUE(first->save_blocking(record(kLow, 2)));
  }
  // Once released, the file opens again with everything saved before.
  EXPECT_EQ(open(path)->list_blocking()->size(), 2u);

  struct Case {
    const char* label;
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {"a missing directory", dir.file("missing/c.db"),
       "database error: I/O error: No such file or directory (os error 2)"},
      {"a NUL in the name", dir.file("a").string() + std::string(1, '\0') + "b",
       "database error: I/O error: file name contained an unexpected NUL byte"},
      {"a directory", dir.path().string(),
       "database error: I/O error: Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto store = RedbCheckpointStore::open(c.path);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind(), PersistError::Kind::Database);
    EXPECT_EQ(store.error().message(), c.message);
  }
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
  EXPECT_FALSE(fs::exists(dir.file("a")));

  const std::string other = dir.file("other.db");
  raw_sql(other, "CREATE TABLE checkpoints (key TEXT PRIMARY KEY, value BLOB)");
  auto shaped = RedbCheckpointStore::open(other);
  ASSERT_FALSE(shaped);
  EXPECT_EQ(shaped.error().message(), "database error: checkpoints is of type Table<TEXT, BLOB>");

  const std::string junk = dir.file("junk.db");
  {
    std::FILE* f = std::fopen(junk.c_str(), "wb");
    std::fputs(std::string(4096, 'x').c_str(), f);
    std::fclose(f);
  }
  auto not_db = RedbCheckpointStore::open(junk);
  ASSERT_FALSE(not_db);
  EXPECT_EQ(not_db.error().message(), "database error: file is not a database");
}

// load_now answers without the file what the file holds: rows saved or read lately, never a
// removed one or one too large to keep; an in-memory store answers every load at once.
TEST(RedbCheckpointStore, RecentRowsAnswerAtOnceAsTheFileWould) {
  TempDir dir("vornek-redb");
  const std::string path = dir.file("c.db");
  WorkflowCheckpoint large = record(kHigh, 3);
  large.state.emplace("text", JsonValue(std::string(70'000, 'x')));
  {
    auto store = open(path);
    EXPECT_EQ(store->load_now(kMid), std::nullopt);  // not known: the file must say
    ASSERT_TRUE(store->save_blocking(record(kMid, 1)));
    EXPECT_EQ(store->load_now(kMid), record(kMid, 1));
    WorkflowCheckpoint changed = record(kMid, 2);
    changed.workflow_name = "second";
    ASSERT_TRUE(store->save_blocking(changed));
    EXPECT_EQ(store->load_now(kMid), changed);
    ASSERT_TRUE(store->remove_blocking(kMid));
    EXPECT_EQ(store->load_now(kMid), std::nullopt);
    EXPECT_EQ(store->load_blocking(kMid), std::nullopt);

    // A row too large to keep replaces a kept one: neither answers at once.
    ASSERT_TRUE(store->save_blocking(record(kHigh, 3)));
    EXPECT_EQ(store->load_now(kHigh), record(kHigh, 3));
    ASSERT_TRUE(store->save_blocking(large));
    EXPECT_EQ(store->load_now(kHigh), std::nullopt);
    EXPECT_EQ(store->load_blocking(kHigh), large);
    EXPECT_EQ(store->load_now(kHigh), std::nullopt);
    ASSERT_TRUE(store->save_blocking(record(kLow, 4)));
  }
  // A reopened store knows no row until it reads it.
  auto store = open(path);
  EXPECT_EQ(store->load_now(kLow), std::nullopt);
  EXPECT_EQ(store->load_blocking(kLow), record(kLow, 4));
  EXPECT_EQ(store->load_now(kLow), record(kLow, 4));

  auto memory = *RedbCheckpointStore::in_memory();
  ASSERT_TRUE(memory->save_blocking(large));
  EXPECT_EQ(memory->load_now(kHigh), large);
  const auto missing = memory->load_now(kMid);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, std::nullopt);
}

// Writes that fail leave the recent rows as the file holds them: a lone save the database
// refuses, a statement that fails inside a batch (only it is undone), and a batch whose
// transaction rolls back (all of it is undone). Triggers in the file refuse the saves of records
// whose workflow name says so.
TEST(RedbCheckpointStore, RecentRowsFollowOnlyCommittedWrites) {
  TempDir dir("vornek-redb");
  const std::string path = dir.file("c.db");
  raw_sql(path,
          "CREATE TABLE checkpoints (key BLOB PRIMARY KEY, value BLOB) WITHOUT ROWID");
  raw_sql(path,
          "CREATE TRIGGER refuse BEFORE INSERT ON checkpoints WHEN instr(NEW.value, "
          "CAST('refuse-me' AS BLOB)) > 0 BEGIN SELECT RAISE(ABORT, 'refused'); END");
  raw_sql(path,
          "CREATE TRIGGER undo BEFORE INSERT ON checkpoints WHEN instr(NEW.value, "
          "CAST('undo-all' AS BLOB)) > 0 BEGIN SELECT RAISE(ROLLBACK, 'undone'); END");
  const auto named = [](const Uuid& id, std::int64_t seconds, const char* name) {
    WorkflowCheckpoint c = record(id, seconds);
    c.workflow_name = name;
    return c;
  };
  vornek::runtime::RuntimeOptions options;
  options.max_blocking_threads = 1;
  auto rt = *vornek::runtime::Runtime::create(options);
  auto store = open(path);
  const auto agree = [&](const Uuid& id, const WorkflowCheckpoint& expected) {
    SCOPED_TRACE(id.to_string());
    EXPECT_EQ(store->load_now(id), expected);
    EXPECT_EQ(store->load_blocking(id), expected);
  };
  for (const Uuid& id : {kLow, kMid, kHigh}) ASSERT_TRUE(store->save_blocking(record(id, 1)));

  EXPECT_FALSE(store->save_blocking(named(kMid, 2, "refuse-me")));
  agree(kMid, record(kMid, 1));

  // Writes queued while the one blocking thread is held share one batch. The thread is held
  // once the gate's task runs on it: the writer of the batch before, which waits a moment for
  // more writes before it lets go of the thread, is gone by then.
  const auto batch = [&](std::vector<WorkflowCheckpoint> records) {
    std::promise<void> gate, holding;
    rt->spawn_blocking([held = gate.get_future().share(), &holding] {
      holding.set_value();
      held.wait();
    });
    holding.get_future().wait();
    auto body = [&]() -> Awaitable<std::vector<bool>> {
      std::vector<Awaitable<std::expected<void, PersistError>>> writes;
      for (const auto& r : records) writes.push_back(store->save(r));
      gate.set_value();
      std::vector<bool> saved;
      for (auto& write : writes) saved.push_back((co_await std::move(write)).has_value());
      co_return saved;
    };
    return value_of(*rt, body());
  };
  EXPECT_EQ(batch({record(kLow, 3), named(kMid, 3, "refuse-me"), record(kHigh, 3)}),
            (std::vector<bool>{true, false, true}));
  agree(kLow, record(kLow, 3));
  agree(kMid, record(kMid, 1));
  agree(kHigh, record(kHigh, 3));

  EXPECT_EQ(batch({record(kLow, 4), record(kMid, 4), named(kHigh, 4, "undo-all")}),
            (std::vector<bool>{false, false, false}));
  agree(kLow, record(kLow, 3));
  agree(kMid, record(kMid, 1));
  agree(kHigh, record(kHigh, 3));
}

TEST(RedbCheckpointStore, AsyncOperationsResumeTheirTask) {
  auto rt = make_runtime(1);
  auto store = *RedbCheckpointStore::in_memory();
  const auto saved = record(kMid, 7);
  auto body = [](std::shared_ptr<RedbCheckpointStore> s, WorkflowCheckpoint c)
      -> vornek::runtime::Awaitable<std::string> {
    const auto worker = std::this_thread::get_id();
    auto r = co_await s->save(c);
    if (!r) co_return r.error().message();
    auto loaded = co_await s->load(c.run_id);
    if (!loaded || *loaded != c) co_return std::string("load differs");
    auto listed = co_await s->list();
    if (!listed || listed->size() != 1) co_return std::string("list differs");
    auto removed = co_await s->remove(c.run_id);
    if (!removed) co_return removed.error().message();
    auto gone = co_await s->load(c.run_id);
    if (!gone || gone->has_value()) co_return std::string("not removed");
    // Resumed on the task's own worker after the pool did the work.
    co_return std::this_thread::get_id() == worker ? "ok" : "resumed elsewhere";
  };
  EXPECT_EQ(value_of(*rt, body(store, saved)), "ok");
}

// Writes made while the writer is busy wait for it and then share one transaction; each is
// answered, in order, and what was acknowledged is there after a reopen. The runtime's one
// blocking thread is held until all writes are queued, so the grouping does not depend on timing.
TEST(RedbCheckpointStore, QueuedWritesShareOneTransaction) {
  TempDir dir("vornek-redb");
  const std::string path = dir.file("c.db");
  vornek::runtime::RuntimeOptions options;
  options.max_blocking_threads = 1;
  auto rt = *vornek::runtime::Runtime::create(options);
  auto store = open(path);
  ASSERT_TRUE(store->save_blocking(record(kMid, 0)));
  const std::size_t commits_before = wal_commits(path + "-wal");

  std::vector<WorkflowCheckpoint> records;
  for (int i = 0; i < 32; ++i) records.push_back(record(Uuid::new_v4(), i));
  WorkflowCheckpoint first = record(kMid, 1), last = record(kMid, 2);
  last.workflow_name = "last";

  std::promise<void> gate;
  rt->spawn_blocking([held = gate.get_future().share()] { held.wait(); });
  auto body = [&]() -> Awaitable<std::vector<std::string>> {
    std::vector<Awaitable<std::expected<void, PersistError>>> writes;
    writes.push_back(store->save(first));
    for (const auto& r : records) writes.push_back(store->save(r));
    writes.push_back(store->remove(kMid));
    writes.push_back(store->save(records[0]));
    writes.push_back(store->save(last));
    writes.push_back(store->remove(records[1].run_id));
    // Queued, not committed: the row kept for kMid is not the answer any more.
    EXPECT_EQ(store->load_now(kMid), std::nullopt);
    gate.set_value();
    std::vector<std::string> failures;
    for (auto& write : writes)
      if (auto done = co_await std::move(write); !done) failures.push_back(done.error().message());
    co_return failures;
  };
  EXPECT_EQ(value_of(*rt, body()), std::vector<std::string>{});
  EXPECT_EQ(wal_commits(path + "-wal") - commits_before, 1u);
  // The recent rows follow the batch in order: the last save of a key, nothing for a removed one.
  EXPECT_EQ(store->load_now(kMid), last);
  EXPECT_EQ(store->load_now(records[0].run_id), records[0]);
  EXPECT_EQ(store->load_now(records[1].run_id), std::nullopt);
  EXPECT_EQ(store->load_now(records[2].run_id), records[2]);

  // The writer lets the store go just after its last answer. The test then holds the last
  // reference, and the store closes its file here, before the file is opened again: a weak
  // reference that has expired says only that the writer let go, not that the closing the
  // writer's thread then runs has ended (a reopen could still find the file locked).
  ASSERT_TRUE(vornek::runtime::testing::eventually([&] { return store.use_count() == 1; }));
  store.reset();
  auto reopened = open(path);
  EXPECT_EQ(reopened->list_blocking()->size(), 32u);
  EXPECT_EQ(reopened->load_blocking(kMid), last);
  EXPECT_EQ(reopened->load_blocking(records[1].run_id), std::nullopt);
  for (std::size_t i = 2; i < records.size(); ++i)
    EXPECT_EQ(reopened->load_blocking(records[i].run_id), records[i]);
}

}  // namespace redb_checkpoint_store_test
