#pragma once
// RedbCheckpointStore: checkpoints in an embedded database, a file or a private in-memory one.
// One table "checkpoints" maps the run id's 16 raw bytes to the record's MessagePack bytes (a
// value holding the record's JSON text is read too), kept in byte-wise key order.
//
// The file engine is SQLite: WAL with synchronous=FULL (a committed save survives a crash), the
// exclusive locking mode with no busy wait (a second opener of a live store's file, in this
// process or another, is refused at once), one connection per store used under a mutex. The
// lock is SQLite's own; the store takes none on the file itself, since closing any other
// descriptor of the file would drop every POSIX lock the process holds on it.
//
// A file store's saves and removals are queued when they are made and written by one writer on
// the blocking pool: the writes that wait while it commits go into its next transaction
// together (one sync of the log for all of them). Each is answered only once its transaction is
// committed, in the order they were made; a write that fails alone fails alone, and a
// transaction that fails fails the writes in it.
//
// The in-memory store is a sorted map under a short lock: its operations do their work on the
// calling thread when they are made, with no hand-over to the blocking pool.
//
// A file store also keeps the stored bytes of its recently used rows (those it saved or read
// last, up to 64 KiB each and 16 MiB in all), so that loading one of them waits for neither the
// disk nor the blocking pool. The file stays the truth: a row enters the cache only once it is
// committed or read, a committed removal takes it out, and a row with a write still queued is
// read from the file, behind the writer, as it would be without the cache.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/uuid.hpp"
#include "persist/persist_error.hpp"
#include "persist/workflow_checkpoint.hpp"
#include "runtime/asio_fwd.hpp"

namespace vornek::persist {

class RedbCheckpointStore : public std::enable_shared_from_this<RedbCheckpointStore> {
 public:
  //! Opens (or creates) the database file at `path` and its table; blocks the caller. Fails
  //! with Database: "Database already open. Cannot acquire lock." for a file another live store
  //! holds, "I/O error: {strerror} (os error {n})" when the system refuses the file, "I/O
  //! error: file name contained an unexpected NUL byte", "checkpoints is of type Table<{key},
  //! {value}>" for a table of another shape, else SQLite's own message.
  static std::expected<std::shared_ptr<RedbCheckpointStore>, PersistError> open(
      std::string_view path);
  //! A new, empty database in memory, private to this store; never fails.
  static std::expected<std::shared_ptr<RedbCheckpointStore>, PersistError> in_memory();

  //! True for a store made by in_memory(): its operations complete at the call, so a caller may
  //! use the *_blocking forms on any thread without blocking it for long.
  bool is_in_memory() const noexcept;

  ~RedbCheckpointStore();
  RedbCheckpointStore(const RedbCheckpointStore&) = delete;
  RedbCheckpointStore& operator=(const RedbCheckpointStore&) = delete;

  // The operations. A file store's reads, each one read transaction, run on the blocking pool
  // (the store stays alive until they end); its saves and removals are queued at the call,
  // before the returned awaitable is awaited, and committed by the writer.

  //! Replaces whatever the run id held; the record is encoded at the call. BinarySerialization
  //! when encoding fails (the database is not touched), Database when a database step fails.
  runtime::Awaitable<std::expected<void, PersistError>> save(const WorkflowCheckpoint& checkpoint);
  //! None when the run id has no entry; the record is not checked against the run id.
  runtime::Awaitable<std::expected<std::optional<WorkflowCheckpoint>, PersistError>> load(common::Uuid id);
  //! load's outcome on the calling thread when it needs no wait: always in memory, and for a
  //! file store when the row is among its recent ones; none when the file must be read.
  std::optional<std::expected<std::optional<WorkflowCheckpoint>, PersistError>> load_now(
      const common::Uuid& id);
  //! Every record, newest first; equal timestamps in ascending key order. The first value that
  //! decodes neither as MessagePack nor as JSON fails the whole listing with Serialization.
  runtime::Awaitable<std::expected<std::vector<WorkflowCheckpoint>, PersistError>> list();
  //! Succeeds whether or not the run id had an entry.
  runtime::Awaitable<std::expected<void, PersistError>> remove(const common::Uuid& id);

  // The same on the calling thread, which they block.
  std::expected<void, PersistError> save_blocking(const WorkflowCheckpoint& checkpoint);
  std::expected<std::optional<WorkflowCheckpoint>, PersistError> load_blocking(
      const common::Uuid& id);
  std::expected<std::vector<WorkflowCheckpoint>, PersistError> list_blocking();
  std::expected<void, PersistError> remove_blocking(const common::Uuid& id);

  struct Impl;

 private:
  explicit RedbCheckpointStore(std::unique_ptr<Impl> impl);
  //! Queues a save (bytes) or a removal (none) for the file's writer, starting it when idle.
  runtime::Awaitable<std::expected<void, PersistError>> queue_write(
      const common::Uuid& id, std::optional<std::vector<std::uint8_t>> value);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vornek::persist
