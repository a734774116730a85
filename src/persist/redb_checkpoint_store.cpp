#include "persist/redb_checkpoint_store.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "persist/row_cache.hpp"
#include "runtime/blocking.hpp"
#include "runtime/host_loop.hpp"
#include "runtime/oneshot.hpp"

namespace vornek::persist {

namespace {

constexpr std::string_view kAlreadyOpen = "Database already open. Cannot acquire lock.";

// A prepared statement, finalized with its owner.
struct StatementDeleter {
  void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

struct ConnectionCloser {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

PersistError sqlite_failure(sqlite3* db) { return PersistError::database(sqlite3_errmsg(db)); }

// A failure while opening: a lock held elsewhere, the system's refusal of the file, or SQLite's
// own message.
PersistError open_failure(sqlite3* db, int code) {
  if ((code & 0xff) == SQLITE_BUSY || (code & 0xff) == SQLITE_LOCKED)
    return PersistError::database(std::string(kAlreadyOpen));
  if ((code & 0xff) == SQLITE_CANTOPEN && db != nullptr) {
    const int os = sqlite3_system_errno(db);
    if (os != 0) return PersistError::database(fmt::format("I/O error: {} (os error {})",
                                                           std::strerror(os), os));
  }
  if (db == nullptr) return PersistError::database(sqlite3_errstr(code));
  return sqlite_failure(db);
}

std::expected<void, PersistError> exec_opening(sqlite3* db, const char* sql) {
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(open_failure(db, rc));
  return {};
}

std::string column_text(sqlite3_stmt* s, int column) {
  const unsigned char* text = sqlite3_column_text(s, column);
  return text ? reinterpret_cast<const char*>(text) : "";
}

// The table holds exactly the two byte-string columns "key" (the primary key) and "value".
std::expected<void, PersistError> check_table_shape(sqlite3* db) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA table_info(checkpoints)", -1, &raw, nullptr) != SQLITE_OK)
    return std::unexpected(sqlite_failure(db));
  Statement s(raw);
  std::vector<std::string> names, types;
  std::vector<int> keys;
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    names.push_back(column_text(s.get(), 1));
    types.push_back(column_text(s.get(), 2));
    keys.push_back(sqlite3_column_int(s.get(), 5));
  }
  if (rc != SQLITE_DONE) return std::unexpected(open_failure(db, rc));
  const bool fits = names.size() == 2 && names[0] == "key" && names[1] == "value" &&
                    sqlite3_stricmp(types[0].c_str(), "BLOB") == 0 &&
                    sqlite3_stricmp(types[1].c_str(), "BLOB") == 0 && keys[0] == 1 &&
                    keys[1] == 0;
  if (fits) return {};
  return std::unexpected(PersistError::database(
      fmt::format("checkpoints is of type Table<{}, {}>", types.empty() ? "" : types[0],
                  types.size() < 2 ? "" : types[1])));
}

using Key = common::Uuid::Bytes;
using WriteOutcome = std::expected<void, PersistError>;

// SQLite's default limit on one value, which the in-memory store keeps too.
constexpr std::size_t kLargestValue = 1'000'000'000;
constexpr std::string_view kValueTooBig = "string or blob too big";

// A file store keeps its recently used rows of up to 64 KiB, 16 MiB in all: a row that size
// decodes on the caller's thread in well under a millisecond.
constexpr std::size_t kRecentRowsBudget = std::size_t{16} << 20;
constexpr std::size_t kRecentRowLargest = std::size_t{64} << 10;

void bind_key(sqlite3_stmt* s, const Key& key) {
  sqlite3_bind_blob(s, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
}

std::span<const std::uint8_t> column_bytes(sqlite3_stmt* s, int column) {
  const void* data = sqlite3_column_blob(s, column);
  const int size = sqlite3_column_bytes(s, column);
  if (data == nullptr) return {};
  return {static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size)};
}

// Resets a statement (and its bindings) however the step that used it ended.
struct StatementReset {
  sqlite3_stmt* s;
  ~StatementReset() {
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  }
};

}  // namespace

// A save (its bytes) or a removal (none) waiting for a file store's writer.
struct QueuedWrite {
  Key key;
  std::optional<std::vector<std::uint8_t>> value;
  runtime::OneshotSender<WriteOutcome> done;
};

struct RedbCheckpointStore::Impl {
  std::mutex mutex;  //!< the file's one connection, or the in-memory rows: one user at a time
  // A file store's connection and statements (no connection: the store is in memory).
  Connection db;
  Statement insert, select, select_all, erase;
  // An in-memory store's rows, in byte-wise key order.
  std::map<Key, std::vector<std::uint8_t>> rows;
  // A file store's recently used rows, changed only under `mutex` (a lookup needs only the
  // cache's own lock).
  RowCache recent{kRecentRowsBudget, kRecentRowLargest};
  // A file store's writes not yet taken by its writer, in the order they were made.
  std::mutex queue_mutex;
  std::vector<QueuedWrite> queued;
  bool writing = false;  //!< a writer is running or on its way (guarded by queue_mutex)

  bool in_memory() const { return db == nullptr; }

  // Each of these takes `mutex` itself.
  WriteOutcome write_row(const Key& key, std::optional<std::vector<std::uint8_t>> value);
  WriteOutcome write_to_file(const Key& key, std::optional<std::vector<std::uint8_t>> value);
  //! The writer: commits what is queued, batch after batch, until nothing is left.
  void write_queued();

 private:
  //! The next batch into `batch`, waiting a moment for one; false, and the writer gone, when
  //! none came.
  bool take_queued(std::vector<QueuedWrite>& batch);
  int step_write(const Key& key, const std::optional<std::vector<std::uint8_t>>& value);
  //! Mirrors a committed write in `recent`; the caller holds `mutex`.
  void note_written(const Key& key, std::optional<std::vector<std::uint8_t>>& value) noexcept;
  std::size_t commit_from(std::vector<QueuedWrite>& batch, std::size_t first,
                          std::vector<WriteOutcome>& outcomes);
  void commit_batch(std::vector<QueuedWrite>& batch);
};

RedbCheckpointStore::RedbCheckpointStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
bool RedbCheckpointStore::is_in_memory() const noexcept { return impl_->in_memory(); }
RedbCheckpointStore::~RedbCheckpointStore() {
  if (!impl_) return;
  // Statements go before the connection they belong to.
  impl_->insert.reset();
  impl_->select.reset();
  impl_->select_all.reset();
  impl_->erase.reset();
}

WriteOutcome RedbCheckpointStore::Impl::write_row(const Key& key,
                                                  std::optional<std::vector<std::uint8_t>> value) {
  if (value && value->size() > kLargestValue)
    return std::unexpected(PersistError::database(std::string(kValueTooBig)));
  std::vector<std::uint8_t> replaced;  // freed outside the lock
  std::lock_guard lock(mutex);
  if (!value) {
    rows.erase(key);
    return {};
  }
  auto [at, inserted] = rows.try_emplace(key);
  if (!inserted) replaced = std::move(at->second);
  at->second = std::move(*value);
  return {};
}

// One insert (bytes) or removal (none) on the connection, whose mutex the caller holds; its
// SQLite result code.
int RedbCheckpointStore::Impl::step_write(const Key& key,
                                          const std::optional<std::vector<std::uint8_t>>& value) {
  sqlite3_stmt* s = value ? insert.get() : erase.get();
  StatementReset reset{s};
  bind_key(s, key);
  if (value) {
    const int bound = sqlite3_bind_blob64(s, 2, value->data(), value->size(), SQLITE_STATIC);
    if (bound != SQLITE_OK) return bound;
  }
  return sqlite3_step(s);
}

// A row too large to keep stays with its write, to be freed after the connection is released.
void RedbCheckpointStore::Impl::note_written(
    const Key& key, std::optional<std::vector<std::uint8_t>>& value) noexcept {
  if (!value) return recent.erase(key);
  recent.put_bytes(key, *value);
}

WriteOutcome RedbCheckpointStore::Impl::write_to_file(
    const Key& key, std::optional<std::vector<std::uint8_t>> value) {
  std::lock_guard lock(mutex);
  if (step_write(key, value) != SQLITE_DONE) return std::unexpected(sqlite_failure(db.get()));
  note_written(key, value);
  return {};
}

// Writes batch[first..] in one transaction, until its end or a failure that ends the
// transaction; answers where the next transaction starts. A write alone is its own statement's
// transaction, as a lone save always was.
std::size_t RedbCheckpointStore::Impl::commit_from(std::vector<QueuedWrite>& batch,
                                                   std::size_t first,
                                                   std::vector<WriteOutcome>& outcomes) {
  sqlite3* c = db.get();
  const auto fail = [&](std::size_t from, std::size_t to, const PersistError& failure) {
    for (std::size_t i = from; i < to; ++i)
      if (outcomes[i]) outcomes[i] = std::unexpected(failure);
  };
  if (batch.size() - first == 1) {
    if (step_write(batch[first].key, batch[first].value) != SQLITE_DONE)
      outcomes[first] = std::unexpected(sqlite_failure(c));
    return first + 1;
  }
  if (sqlite3_exec(c, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
    fail(first, batch.size(), sqlite_failure(c));
    return batch.size();
  }
  for (std::size_t i = first; i < batch.size(); ++i) {
    if (step_write(batch[i].key, batch[i].value) == SQLITE_DONE) continue;
    const PersistError failure = sqlite_failure(c);
    // Most failures undo only their own statement; some (a full disk, an I/O error) roll the
    // whole transaction back, and every write in it is lost with it.
    if (sqlite3_get_autocommit(c)) {
      fail(first, i + 1, failure);
      return i + 1;
    }
    outcomes[i] = std::unexpected(failure);
  }
  if (sqlite3_exec(c, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    const PersistError failure = sqlite_failure(c);
    if (!sqlite3_get_autocommit(c)) sqlite3_exec(c, "ROLLBACK", nullptr, nullptr, nullptr);
    fail(first, batch.size(), failure);
  }
  return batch.size();
}

// Commits a batch and answers each write, in the order they were made, once its transaction
// is durable.
void RedbCheckpointStore::Impl::commit_batch(std::vector<QueuedWrite>& batch) {
  std::vector<WriteOutcome> outcomes(batch.size());
  {
    std::lock_guard lock(mutex);
    for (std::size_t next = 0; next < batch.size();) next = commit_from(batch, next, outcomes);
    // In the order they were made, so that a key written twice keeps its last committed row;
    // a failed write leaves the row the file still holds.
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (outcomes[i]) note_written(batch[i].key, batch[i].value);
      recent.end_write(batch[i].key);
    }
  }
  for (std::size_t i = 0; i < batch.size(); ++i) batch[i].done.send(std::move(outcomes[i]));
}

// How long a writer that emptied the queue waits for the next write before it lets go of its
// thread. A caller that saves one checkpoint at a time sends the next one within tens of
// microseconds of hearing of the last; waiting that long in a loop costs less than waking a
// sleeping thread for it, which on a virtual machine takes about as long again.
constexpr std::chrono::microseconds kWriterLinger{200};

bool RedbCheckpointStore::Impl::take_queued(std::vector<QueuedWrite>& batch) {
  const auto until = std::chrono::steady_clock::now() + kWriterLinger;
  for (;;) {
    {
      std::lock_guard lock(queue_mutex);
      if (!queued.empty()) {
        batch.swap(queued);
        return true;
      }
      if (std::chrono::steady_clock::now() >= until) {
        writing = false;
        return false;
      }
    }
    std::this_thread::yield();
  }
}

void RedbCheckpointStore::Impl::write_queued() {
  std::vector<QueuedWrite> batch;
  while (take_queued(batch)) {
    commit_batch(batch);
    batch.clear();
  }
}

namespace {

// The connection's settings, the table (created in an exclusive write transaction, which is
// also what takes the file's lock), its shape, and the prepared statements.
std::expected<std::unique_ptr<RedbCheckpointStore::Impl>, PersistError> prepare_store(
    Connection db) {
  auto impl = std::make_unique<RedbCheckpointStore::Impl>();
  sqlite3* c = db.get();
  sqlite3_extended_result_codes(c, 1);
  sqlite3_busy_timeout(c, 0);
  if (auto r = exec_opening(c, "PRAGMA locking_mode=EXCLUSIVE"); !r) return std::unexpected(r.error());
  if (auto r = exec_opening(c, "PRAGMA journal_mode=WAL"); !r) return std::unexpected(r.error());
  if (auto r = exec_opening(c, "PRAGMA synchronous=FULL"); !r) return std::unexpected(r.error());
  if (auto r = exec_opening(c, "BEGIN EXCLUSIVE"); !r) return std::unexpected(r.error());
  if (auto r = exec_opening(c,
                            "CREATE TABLE IF NOT EXISTS checkpoints (key BLOB PRIMARY KEY, "
                            "value BLOB) WITHOUT ROWID");
      !r) {
    sqlite3_exec(c, "ROLLBACK", nullptr, nullptr, nullptr);
    return std::unexpected(r.error());
  }
  if (auto r = check_table_shape(c); !r) {
    sqlite3_exec(c, "ROLLBACK", nullptr, nullptr, nullptr);
    return std::unexpected(r.error());
  }
  if (auto r = exec_opening(c, "COMMIT"); !r) {
    sqlite3_exec(c, "ROLLBACK", nullptr, nullptr, nullptr);
    return std::unexpected(r.error());
  }
  const auto prepare = [c](const char* sql, Statement& out) {
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v3(c, sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
    out.reset(raw);
    return rc == SQLITE_OK;
  };
  if (!prepare("INSERT OR REPLACE INTO checkpoints (key, value) VALUES (?1, ?2)", impl->insert) ||
      !prepare("SELECT value FROM checkpoints WHERE key = ?1", impl->select) ||
      !prepare("SELECT value FROM checkpoints ORDER BY key", impl->select_all) ||
      !prepare("DELETE FROM checkpoints WHERE key = ?1", impl->erase))
    return std::unexpected(sqlite_failure(c));
  impl->db = std::move(db);
  return impl;
}

std::expected<std::unique_ptr<RedbCheckpointStore::Impl>, PersistError> open_connection(
    const char* name, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(name, &raw, flags, nullptr);
  Connection db(raw);
  if (rc != SQLITE_OK) return std::unexpected(open_failure(raw, rc));
  return prepare_store(std::move(db));
}

}  // namespace

std::expected<std::shared_ptr<RedbCheckpointStore>, PersistError> RedbCheckpointStore::open(
    std::string_view path) {
  if (path.find('\0') != std::string_view::npos)
    return std::unexpected(
        PersistError::database("I/O error: file name contained an unexpected NUL byte"));
  const std::string name(path);
  // NOMUTEX: the store's own mutex serialises every use of its one connection. No URI names:
  // the path is a file name, whatever it looks like.
  auto impl = open_connection(name.c_str(),
                              SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  if (!impl) return std::unexpected(std::move(impl.error()));
  return std::shared_ptr<RedbCheckpointStore>(new RedbCheckpointStore(std::move(*impl)));
}

std::expected<std::shared_ptr<RedbCheckpointStore>, PersistError>
RedbCheckpointStore::in_memory() {
  return std::shared_ptr<RedbCheckpointStore>(
      new RedbCheckpointStore(std::make_unique<Impl>()));
}

std::expected<void, PersistError> RedbCheckpointStore::save_blocking(
    const WorkflowCheckpoint& checkpoint) {
  auto bytes = checkpoint.to_msgpack();
  if (!bytes) return std::unexpected(PersistError::binary_serialization(bytes.error()));
  if (impl_->in_memory()) return impl_->write_row(checkpoint.run_id.bytes(), std::move(*bytes));
  return impl_->write_to_file(checkpoint.run_id.bytes(), std::move(*bytes));
}

namespace {

std::expected<std::optional<WorkflowCheckpoint>, PersistError> decoded(
    std::span<const std::uint8_t> stored) {
  auto record = decode_stored_checkpoint(stored);
  if (!record) return std::unexpected(std::move(record.error()));
  return std::move(*record);
}

}  // namespace

std::expected<std::optional<WorkflowCheckpoint>, PersistError> RedbCheckpointStore::load_blocking(
    const common::Uuid& id) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->in_memory()) {
    const auto at = impl_->rows.find(id.bytes());
    if (at == impl_->rows.end()) return std::nullopt;
    return decoded(at->second);
  }
  sqlite3_stmt* s = impl_->select.get();
  StatementReset reset{s};
  bind_key(s, id.bytes());
  const int rc = sqlite3_step(s);
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) return std::unexpected(sqlite_failure(impl_->db.get()));
  const std::span<const std::uint8_t> stored = column_bytes(s, 0);
  impl_->recent.put_copy(id.bytes(), stored.data(), stored.size());
  return decoded(stored);
}

std::optional<std::expected<std::optional<WorkflowCheckpoint>, PersistError>>
RedbCheckpointStore::load_now(const common::Uuid& id) {
  if (impl_->in_memory()) return load_blocking(id);
  const RowCache::Row row = impl_->recent.find(id.bytes());
  if (!row) return std::nullopt;
  return decoded(*row);
}

std::expected<std::vector<WorkflowCheckpoint>, PersistError>
RedbCheckpointStore::list_blocking() {
  std::vector<WorkflowCheckpoint> out;
  const auto append = [&out](std::span<const std::uint8_t> stored) -> std::expected<void, PersistError> {
    auto record = decode_stored_checkpoint(stored);
    if (!record) return std::unexpected(std::move(record.error()));
    out.push_back(std::move(*record));
    return {};
  };
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->in_memory()) {
      out.reserve(impl_->rows.size());
      for (const auto& [key, value] : impl_->rows)
        if (auto appended = append(value); !appended) return std::unexpected(appended.error());
    } else {
      sqlite3_stmt* s = impl_->select_all.get();
      StatementReset reset{s};
      int rc;
      while ((rc = sqlite3_step(s)) == SQLITE_ROW)
        if (auto appended = append(column_bytes(s, 0)); !appended)
          return std::unexpected(appended.error());
      if (rc != SQLITE_DONE) return std::unexpected(sqlite_failure(impl_->db.get()));
    }
  }
  sort_newest_first(out);
  return out;
}

std::expected<void, PersistError> RedbCheckpointStore::remove_blocking(const common::Uuid& id) {
  if (impl_->in_memory()) return impl_->write_row(id.bytes(), std::nullopt);
  return impl_->write_to_file(id.bytes(), std::nullopt);
}

namespace {

template <class T>
runtime::Awaitable<T> ready(T value) {
  co_return value;
}

// A caller on a JavaScript thread that waits for its write polls for the answer (it is due
// within the commit's time) instead of sleeping until the writer wakes it.
runtime::Awaitable<WriteOutcome> written(runtime::OneshotReceiver<WriteOutcome> receiver,
                                         runtime::HostLoop::DueSoon due) {
  std::optional<WriteOutcome> outcome = co_await receiver.recv();
  due = {};  // the answer is in: the polling ends now, not when the frame goes
  // The writer answers every write it takes; none comes only when the runtime dropped the
  // writer, unrun, at its shutdown.
  if (!outcome)
    co_return std::unexpected(PersistError::database("the store's writer stopped before the write"));
  co_return std::move(*outcome);
}

}  // namespace

runtime::Awaitable<std::expected<void, PersistError>> RedbCheckpointStore::queue_write(
    const common::Uuid& id, std::optional<std::vector<std::uint8_t>> value) {
  if (impl_->in_memory()) return ready(impl_->write_row(id.bytes(), std::move(value)));
  auto [sender, receiver] = runtime::oneshot<WriteOutcome>();
  auto due = runtime::HostLoop::expect_soon();
  {
    std::lock_guard lock(impl_->queue_mutex);
    impl_->queued.push_back(QueuedWrite{id.bytes(), std::move(value), std::move(sender)});
    impl_->recent.begin_write(id.bytes());
    if (impl_->writing) return written(std::move(receiver), std::move(due));
    impl_->writing = true;
  }
  // The writer owns the store until the queue is empty. Without a runtime to start it on, the
  // caller writes.
  auto self = shared_from_this();
  std::shared_ptr<runtime::Runtime> runtime = runtime::Runtime::current();
  if (!runtime || !runtime->spawn_blocking([self] { self->impl_->write_queued(); }))
    impl_->write_queued();
  return written(std::move(receiver), std::move(due));
}

runtime::Awaitable<std::expected<void, PersistError>> RedbCheckpointStore::save(
    const WorkflowCheckpoint& checkpoint) {
  auto bytes = checkpoint.to_msgpack();
  if (!bytes)
    return ready<WriteOutcome>(
        std::unexpected(PersistError::binary_serialization(std::move(bytes.error()))));
  return queue_write(checkpoint.run_id, std::move(*bytes));
}

runtime::Awaitable<std::expected<void, PersistError>> RedbCheckpointStore::remove(
    const common::Uuid& id) {
  return queue_write(id, std::nullopt);
}

runtime::Awaitable<std::expected<std::optional<WorkflowCheckpoint>, PersistError>>
RedbCheckpointStore::load(common::Uuid id) {
  if (auto now = load_now(id)) co_return std::move(*now);
  auto self = shared_from_this();
  auto loading = runtime::run_blocking([self, id] { return self->load_blocking(id); });
  co_return co_await std::move(loading);
}

runtime::Awaitable<std::expected<std::vector<WorkflowCheckpoint>, PersistError>>
RedbCheckpointStore::list() {
  if (impl_->in_memory()) co_return list_blocking();
  auto self = shared_from_this();
  auto listing = runtime::run_blocking([self] { return self->list_blocking(); });
  co_return co_await std::move(listing);
}

}  // namespace vornek::persist
