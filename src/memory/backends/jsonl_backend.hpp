#pragma once
// JsonlBackend: entries kept in a JSON Lines file, one entry's JSON form per line, so that they
// survive the process. Reads are answered from the copy loaded at opening and never touch the
// file; a change updates the copy, then appends a line (a new id) or writes the whole file again
// (a replaced id, a delete). Changes are serialised: each holds the writer's turn from its map
// update to the end of its file work, so the file follows the map in call order. Readers are
// never held up by file work.
//
// The file is read only by open(): changes made to it by others afterwards are not seen, and
// the next rewrite overwrites them. The path is kept as given; a relative one is resolved
// against the working directory at each file operation.

#include <memory>
#include <string>

#include "memory/backends/entry_table.hpp"
#include "memory/memory_backend.hpp"
#include "runtime/mutex.hpp"

namespace vornek::memory {

class JsonlBackend final : public TableBackedBackend {
  struct Opened {};

 public:
  //! Log target of the back-end's events.
  static constexpr std::string_view kTarget = "vornek_memory::backends::jsonl";

  //! Loads the file at `path`. No file there (nothing stands at the path, or it cannot be
  //! searched, or the name cannot be given to the system) gives an empty back-end and creates
  //! nothing; any other failure to look at or read the file (not UTF-8 included) is an Io error.
  //! A line that is not an entry is skipped with the warning "skipping invalid JSONL line"
  //! {line, error}; of several lines with one id the last wins. Ends with the debug event
  //! "JSONL backend initialized" {path, count}.
  static MemoryOutcome<std::shared_ptr<JsonlBackend>> open(std::string path);

  JsonlBackend(Opened, std::string path, EntryStore entries);

  const std::string& path() const noexcept { return path_; }

  //! Refuses an entry whose metadata nests deeper than a reader accepts, before any change.
  //! When the file work fails the entry stays stored in memory, and the file catches up at the
  //! next rewrite.
  MemoryOutcome<void> put(StoredEntry entry) override;
  //! When rewriting the file fails the entry is put back, so the map and the file still agree
  //! and a retry can remove it.
  MemoryOutcome<bool> remove(std::string id) override;

 private:
  //! Writes every entry held, in map order, as the file's new content. `turn` is the writer's
  //! turn; the file work holds a share of it, so that a caller that stops waiting cannot let the
  //! next change reach the file first.
  MemoryOutcome<void> rewrite(std::shared_ptr<runtime::MutexGuard> turn);

  std::string path_;
  runtime::Mutex writer_turn_;
};

}  // namespace vornek::memory
