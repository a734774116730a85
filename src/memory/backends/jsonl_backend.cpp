#include "memory/backends/jsonl_backend.hpp"

#include <asio/awaitable.hpp>

#include "common/utf8.hpp"
#include "common/white_space.hpp"
#include "memory/backends/jsonl_file.hpp"
#include "runtime/blocking.hpp"
#include "telemetry/trace.hpp"

namespace vornek::memory {

namespace {

using telemetry::field;

// Runs file work on the blocking pool; an exception there (memory exhausted) is the failure
// of a task that could not complete.
template <class T, class Work>
MemoryOutcome<T> jsonl_on_blocking_pool(Work work) {
  auto running = runtime::run_blocking([work = std::move(work)]() -> std::expected<T, std::string> {
    try {
      return work();
    } catch (...) {
      return std::unexpected(std::string("background task failed"));
    }
  });
  std::expected<T, std::string> done = co_await std::move(running);
  if (!done) co_return std::unexpected(MemoryError::io(std::move(done.error())));
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, MemoryError>();
  } else {
    co_return std::move(*done);
  }
}

// The file's text, or none when no file stands at the path.
std::expected<std::optional<std::string>, std::string> jsonl_load_text(const std::string& path) {
  auto exists = jsonl_file_exists(path);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) return std::nullopt;
  auto text = read_jsonl_text(path);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

// The entries of the file's lines, numbered from 1 as the file counts them; the last line for
// an id wins.
EntryMap jsonl_entries_of(std::string_view text) {
  EntryMap entries;
  std::uint64_t number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++number;
    line = common::trim_unicode_white_space(line);  // takes the '\r' of "\r\n" too
    if (line.empty()) continue;
    std::expected<StoredEntry, MemoryError> entry = entry_from_json(line);
    if (!entry) {
      VORNEK_EVENT(telemetry::Level::Warn, JsonlBackend::kTarget, "skipping invalid JSONL line",
                   field("line", number), field("error", entry.error().text()));
      continue;
    }
    std::string id = entry->id;
    entries.insert_or_assign(std::move(id), std::move(*entry));
  }
  return entries;
}

std::expected<std::string, MemoryError> jsonl_rows_of(const EntryMap& entries) {
  std::string content;
  for (const auto& [id, entry] : entries) {
    auto row = entry_to_json(entry);
    if (!row) return std::unexpected(std::move(row.error()));
    content += *row;
    content += '\n';
  }
  return content;
}

}  // namespace

JsonlBackend::JsonlBackend(Opened, std::string path, EntryMap entries)
    : path_(std::move(path)), entries_(std::move(entries)) {}

MemoryOutcome<std::shared_ptr<JsonlBackend>> JsonlBackend::open(std::string path) {
  auto loading =
      jsonl_on_blocking_pool<std::optional<std::string>>([path] { return jsonl_load_text(path); });
  std::expected<std::optional<std::string>, MemoryError> text = co_await std::move(loading);
  if (!text) co_return std::unexpected(std::move(text.error()));
  EntryMap entries = *text ? jsonl_entries_of(**text) : EntryMap();
  const std::string shown = common::utf8_lossy(path);
  VORNEK_EVENT(telemetry::Level::Debug, kTarget, "JSONL backend initialized", field("path", shown),
               field("count", entries.size()));
  co_return std::make_shared<JsonlBackend>(Opened{}, std::move(path), std::move(entries));
}

MemoryOutcome<void> JsonlBackend::put(StoredEntry entry) {
  if (auto readable = check_entry_nesting(entry); !readable)
    co_return std::unexpected(std::move(readable.error()));
  std::expected<std::string, MemoryError> line = entry_to_json(entry);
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
  auto appending = jsonl_on_blocking_pool<void>(
      [path = path_, line = std::move(*line), turn] { return append_jsonl_line(path, line); });
  std::expected<void, MemoryError> appended = co_await std::move(appending);
  co_return appended;
}

MemoryOutcome<std::optional<StoredEntry>> JsonlBackend::get(std::string id) {
  auto getting = entries_.get(std::move(id));
  std::optional<StoredEntry> found = co_await std::move(getting);
  co_return found;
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

MemoryOutcome<std::vector<StoredEntry>> JsonlBackend::list() {
  auto listing = entries_.list();
  std::vector<StoredEntry> all = co_await std::move(listing);
  co_return all;
}

MemoryOutcome<std::size_t> JsonlBackend::len() {
  auto counting = entries_.len();
  std::size_t count = co_await std::move(counting);
  co_return count;
}

MemoryOutcome<std::vector<StoredEntry>> JsonlBackend::search_by_bands(
    std::vector<std::string> bands, std::size_t limit) {
  auto searching = entries_.search_by_bands(std::move(bands), limit);
  std::vector<StoredEntry> found = co_await std::move(searching);
  co_return found;
}

MemoryOutcome<void> JsonlBackend::rewrite(std::shared_ptr<runtime::MutexGuard> turn) {
  // Changes wait for the turn this caller holds, so the rows stay current once the read lock
  // is let go; readers then go on while the file is written.
  std::expected<std::string, MemoryError> content;
  {
    auto reading = entries_.read();
    EntryTable::Reading view = co_await std::move(reading);
    content = jsonl_rows_of(*view.entries);
  }
  if (!content) co_return std::unexpected(std::move(content.error()));
  auto replacing = jsonl_on_blocking_pool<void>(
      [path = path_, content = std::move(*content), turn = std::move(turn)] {
        return replace_jsonl_file(path, content);
      });
  std::expected<void, MemoryError> replaced = co_await std::move(replacing);
  co_return replaced;
}

}  // namespace vornek::memory
