#include "memory/backends/jsonl_backend.hpp"

#include <asio/awaitable.hpp>

#include "common/utf8.hpp"
#include "common/white_space.hpp"
#include "memory/backends/jsonl_file.hpp"
#include "runtime/blocking.hpp"
#include "telemetry/trace.hpp"

// g++ 12 inlines Asio's coroutine-frame allocator into these coroutines and then takes the
// frame's class-specific operator delete for a mismatch with the ::operator new inside it; they
// do pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::memory {

namespace {

// The entries of the file's lines, numbered from 1 as the file counts them; the last line for
// an id wins.
EntryStore jsonl_entries_of(std::string_view text) {
  EntryStore entries;
  std::uint64_t number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++number;
    // A crash in the middle of an append can cut the last row inside a character: that row is
    // lost like any other unreadable one, and the rest of the file stays readable.
    if (!common::utf8_valid(line)) {
      VORNEK_EVENT(telemetry::Level::Warn, JsonlBackend::kTarget, "skipping invalid JSONL line",
                   telemetry::field("line", number),
                   telemetry::field("error", "stream did not contain valid UTF-8"));
      continue;
    }
    line = common::trim_unicode_white_space(line);  // takes the '\r' of "\r\n" too
    if (line.empty()) continue;
    std::expected<StoredEntry, MemoryError> entry = entry_from_json(line);
    if (!entry) {
      VORNEK_EVENT(telemetry::Level::Warn, JsonlBackend::kTarget, "skipping invalid JSONL line",
                   telemetry::field("line", number),
                   telemetry::field("error", entry.error().text()));
      continue;
    }
    const EntryRow row = row_of(*entry);
    entries.insert(std::move(*entry), row);
  }
  return entries;
}

std::expected<std::string, MemoryError> jsonl_rows_of(const EntryStore& entries) {
  std::string content;
  for (std::size_t slot = 0; slot < entries.size(); ++slot) {
    auto row = entry_to_json(entries.at(slot));
    if (!row) return std::unexpected(std::move(row.error()));
    content += *row;
    content += '\n';
  }
  return content;
}

// A file failure as the store reports it.
template <class T>
std::expected<T, MemoryError> jsonl_io(std::expected<T, std::string> done) {
  if (!done) return std::unexpected(MemoryError::io(std::move(done.error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*done);
  }
}

// Runs file work, and the parsing or printing of the whole file, on the blocking pool, away
// from the runtime's workers; an exception there (memory exhausted) is the failure of a task
// that could not complete.
template <class T, class Work>
MemoryOutcome<T> jsonl_on_blocking_pool(Work work) {
  auto running = runtime::run_blocking([work = std::move(work)]() -> std::expected<T, MemoryError> {
    try {
      return work();
    } catch (...) {
      return std::unexpected(MemoryError::io("background task failed"));
    }
  });
  std::expected<T, MemoryError> done = co_await std::move(running);
  co_return done;
}

// The entries of the file, none when no file stands at the path.
std::expected<EntryStore, MemoryError> jsonl_load_entries(const std::string& path) {
  auto exists = jsonl_io(jsonl_file_exists(path));
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) return EntryStore();
  auto text = jsonl_io(read_jsonl_text(path));
  if (!text) return std::unexpected(std::move(text.error()));
  return jsonl_entries_of(*text);
}

}  // namespace

JsonlBackend::JsonlBackend(Opened, std::string path, EntryStore entries)
    : TableBackedBackend(std::move(entries)), path_(std::move(path)) {}

MemoryOutcome<std::shared_ptr<JsonlBackend>> JsonlBackend::open(std::string path) {
  auto loading = jsonl_on_blocking_pool<EntryStore>([path] { return jsonl_load_entries(path); });
  std::expected<EntryStore, MemoryError> loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  EntryStore entries = std::move(*loaded);
  const std::string shown = common::utf8_lossy(path);
  VORNEK_EVENT(telemetry::Level::Debug, kTarget, "JSONL backend initialized",
               telemetry::field("path", shown), telemetry::field("count", entries.size()));
  co_return std::make_shared<JsonlBackend>(Opened{}, std::move(path), std::move(entries));
}

MemoryOutcome<void> JsonlBackend::put(StoredEntry entry) {
  std::expected<std::string, MemoryError> line = stored_text_of(entry);
  if (!line) co_return std::unexpected(std::move(line.error()));
  *line += '\n';

  auto waiting = writer_turn_.lock();
  runtime::MutexGuard guard = co_await std::move(waiting);
  auto turn = std::make_shared<runtime::MutexGuard>(std::move(guard));
  auto inserting = entries_.insert(std::move(entry));
  const bool replaced = co_await std::move(inserting);
  if (replaced) {
    auto rewriting = rewrite(turn);
    std::expected<void, MemoryError> rewritten = co_await std::move(rewriting);
    co_return rewritten;
  }
  auto appending = jsonl_on_blocking_pool<void>([path = path_, line = std::move(*line), turn] {
    return jsonl_io(append_jsonl_line(path, line));
  });
  std::expected<void, MemoryError> appended = co_await std::move(appending);
  co_return appended;
}

MemoryOutcome<bool> JsonlBackend::remove(std::string id) {
  auto waiting = writer_turn_.lock();
  runtime::MutexGuard guard = co_await std::move(waiting);
  auto turn = std::make_shared<runtime::MutexGuard>(std::move(guard));
  auto taking = entries_.take(std::move(id));
  std::optional<StoredEntry> removed = co_await std::move(taking);
  if (!removed) co_return false;
  auto rewriting = rewrite(turn);
  std::expected<void, MemoryError> rewritten = co_await std::move(rewriting);
  if (!rewritten) {
    auto restoring = entries_.insert(std::move(*removed));
    co_await std::move(restoring);
    co_return std::unexpected(std::move(rewritten.error()));
  }
  co_return true;
}

MemoryOutcome<void> JsonlBackend::rewrite(std::shared_ptr<runtime::MutexGuard> turn) {
  // Changes wait for the turn this caller holds, so the rows stay current once the read lock
  // is let go; readers then go on while the file is written. The rows are printed on the
  // blocking pool under the read lock, which is let go before the file work starts.
  auto reading = entries_.read();
  EntryTable::Reading held = co_await std::move(reading);
  auto view = std::make_shared<EntryTable::Reading>(std::move(held));
  auto replacing =
      jsonl_on_blocking_pool<void>([path = path_, view = std::move(view),
                                    turn = std::move(turn)]() -> std::expected<void, MemoryError> {
        std::expected<std::string, MemoryError> content = jsonl_rows_of(*view->entries);
        view->guard.unlock();
        if (!content) return std::unexpected(std::move(content.error()));
        return jsonl_io(replace_jsonl_file(path, *content));
      });
  std::expected<void, MemoryError> replaced = co_await std::move(replacing);
  co_return replaced;
}

}  // namespace vornek::memory
