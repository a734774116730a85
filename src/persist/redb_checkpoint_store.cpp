#include "persist/redb_checkpoint_store.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <asio/awaitable.hpp>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "runtime/blocking.hpp"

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

void bind_key(sqlite3_stmt* s, const common::Uuid& id) {
  sqlite3_bind_blob(s, 1, id.bytes().data(), 16, SQLITE_TRANSIENT);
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

struct RedbCheckpointStore::Impl {
  std::mutex mutex;  //!< one connection, one user at a time
  Connection db;
  Statement insert, select, select_all, erase;
};

RedbCheckpointStore::RedbCheckpointStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RedbCheckpointStore::~RedbCheckpointStore() {
  if (!impl_) return;
  // Statements go before the connection they belong to.
  impl_->insert.reset();
  impl_->select.reset();
  impl_->select_all.reset();
  impl_->erase.reset();
}

namespace {

// The connection's settings, the table (created in an exclusive write transaction, which is
// also what takes the file's lock), its shape, and the prepared statements.
std::expected<std::unique_ptr<RedbCheckpointStore::Impl>, PersistError> prepare_store(
    Connection db, bool file) {
  auto impl = std::make_unique<RedbCheckpointStore::Impl>();
  sqlite3* c = db.get();
  sqlite3_extended_result_codes(c, 1);
  sqlite3_busy_timeout(c, 0);
  if (file) {
    if (auto r = exec_opening(c, "PRAGMA locking_mode=EXCLUSIVE"); !r) return std::unexpected(r.error());
    if (auto r = exec_opening(c, "PRAGMA journal_mode=WAL"); !r) return std::unexpected(r.error());
    if (auto r = exec_opening(c, "PRAGMA synchronous=FULL"); !r) return std::unexpected(r.error());
  }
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
    const char* name, int flags, bool file) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(name, &raw, flags, nullptr);
  Connection db(raw);
  if (rc != SQLITE_OK) return std::unexpected(open_failure(raw, rc));
  return prepare_store(std::move(db), file);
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
                              SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                              true);
  if (!impl) return std::unexpected(std::move(impl.error()));
  return std::shared_ptr<RedbCheckpointStore>(new RedbCheckpointStore(std::move(*impl)));
}

std::expected<std::shared_ptr<RedbCheckpointStore>, PersistError>
RedbCheckpointStore::in_memory() {
  auto impl = open_connection(
      ":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, false);
  if (!impl) return std::unexpected(std::move(impl.error()));
  return std::shared_ptr<RedbCheckpointStore>(new RedbCheckpointStore(std::move(*impl)));
}

std::expected<void, PersistError> RedbCheckpointStore::save_blocking(
    const WorkflowCheckpoint& checkpoint) {
  auto bytes = checkpoint.to_msgpack();
  if (!bytes) return std::unexpected(PersistError::binary_serialization(bytes.error()));
  std::lock_guard lock(impl_->mutex);
  sqlite3_stmt* s = impl_->insert.get();
  StatementReset reset{s};
  bind_key(s, checkpoint.run_id);
  sqlite3_bind_blob64(s, 2, bytes->data(), bytes->size(), SQLITE_STATIC);
  if (sqlite3_step(s) != SQLITE_DONE) return std::unexpected(sqlite_failure(impl_->db.get()));
  return {};
}

std::expected<std::optional<WorkflowCheckpoint>, PersistError> RedbCheckpointStore::load_blocking(
    const common::Uuid& id) {
  std::lock_guard lock(impl_->mutex);
  sqlite3_stmt* s = impl_->select.get();
  StatementReset reset{s};
  bind_key(s, id);
  const int rc = sqlite3_step(s);
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) return std::unexpected(sqlite_failure(impl_->db.get()));
  auto record = decode_stored_checkpoint(column_bytes(s, 0));
  if (!record) return std::unexpected(std::move(record.error()));
  return std::move(*record);
}

std::expected<std::vector<WorkflowCheckpoint>, PersistError>
RedbCheckpointStore::list_blocking() {
  std::vector<WorkflowCheckpoint> out;
  {
    std::lock_guard lock(impl_->mutex);
    sqlite3_stmt* s = impl_->select_all.get();
    StatementReset reset{s};
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      auto record = decode_stored_checkpoint(column_bytes(s, 0));
      if (!record) return std::unexpected(std::move(record.error()));
      out.push_back(std::move(*record));
    }
    if (rc != SQLITE_DONE) return std::unexpected(sqlite_failure(impl_->db.get()));
  }
  sort_newest_first(out);
  return out;
}

std::expected<void, PersistError> RedbCheckpointStore::remove_blocking(const common::Uuid& id) {
  std::lock_guard lock(impl_->mutex);
  sqlite3_stmt* s = impl_->erase.get();
  StatementReset reset{s};
  bind_key(s, id);
  if (sqlite3_step(s) != SQLITE_DONE) return std::unexpected(sqlite_failure(impl_->db.get()));
  return {};
}

runtime::Awaitable<std::expected<void, PersistError>> RedbCheckpointStore::save(
    WorkflowCheckpoint checkpoint) {
  auto self = shared_from_this();
  // The work owns what it touches: a cancelled caller abandons the wait, not the work.
  auto saving = runtime::run_blocking(
      [self, checkpoint = std::move(checkpoint)] { return self->save_blocking(checkpoint); });
  co_return co_await std::move(saving);
}

runtime::Awaitable<std::expected<std::optional<WorkflowCheckpoint>, PersistError>>
RedbCheckpointStore::load(common::Uuid id) {
  auto self = shared_from_this();
  auto loading = runtime::run_blocking([self, id] { return self->load_blocking(id); });
  co_return co_await std::move(loading);
}

runtime::Awaitable<std::expected<std::vector<WorkflowCheckpoint>, PersistError>>
RedbCheckpointStore::list() {
  auto self = shared_from_this();
  auto listing = runtime::run_blocking([self] { return self->list_blocking(); });
  co_return co_await std::move(listing);
}

runtime::Awaitable<std::expected<void, PersistError>> RedbCheckpointStore::remove(
    common::Uuid id) {
  auto self = shared_from_this();
  auto removing = runtime::run_blocking([self, id] { return self->remove_blocking(id); });
  co_return co_await std::move(removing);
}

}  // namespace vornek::persist
