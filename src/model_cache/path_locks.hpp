#pragma once
// Process-wide async locks keyed by path: one runtime::Mutex per path, made on first use and
// kept for the life of the process. Paths are compared component by component ("a//b" and "a/b"
// are one key). The table's own lock is held only to find or add an entry, never while a task
// waits for the path's mutex.

#include <memory>

#include "runtime/mutex.hpp"

namespace vornek::model_cache {

class PathLocks {
 public:
  PathLocks();
  ~PathLocks();
  PathLocks(const PathLocks&) = delete;
  PathLocks& operator=(const PathLocks&) = delete;

  //! The mutex of `path`, shared by every caller that names the same path.
  std::shared_ptr<runtime::Mutex> lock_for(const std::string& path);

 private:
  struct Table;
  std::unique_ptr<Table> table_;
};

//! The locks of model-cache paths: one download of a file at a time, whatever the ModelCache
//! value or root that asks for it.
PathLocks& download_locks();

//! The locks of staging-cache blobs: two downloads in this process that need the same blob (two
//! model-cache roots, say) take turns here before the file lock that keeps other processes out,
//! so that the second finds the blob instead of failing on the first one's file lock.
PathLocks& blob_locks();

}  // namespace vornek::model_cache
