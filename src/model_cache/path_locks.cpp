/*
 * Keeps one shared mutex per path in a table behind a std::mutex, with separate process-wide
 * tables for cache paths and blobs.
 */
#include "model_cache/path_locks.hpp"

#include <filesystem>
#include <map>
#include <mutex>

namespace vornek::model_cache {

struct PathLocks::Table {
  std::mutex mutex;
  std::map<std::filesystem::path, std::shared_ptr<runtime::Mutex>> locks;
};

PathLocks::PathLocks() : table_(std::make_unique<Table>()) {}

PathLocks::~PathLocks() = default;

std::shared_ptr<runtime::Mutex> PathLocks::lock_for(const std::string& path) {
  std::lock_guard guard(table_->mutex);
  // A new path gets a null entry, filled while the table is still locked, so two first callers
  // receive the same mutex.
  std::shared_ptr<runtime::Mutex>& lock = table_->locks[std::filesystem::path(path)];
  if (!lock) lock = std::make_shared<runtime::Mutex>();
  return lock;
}

PathLocks& download_locks() {
  static auto* locks = new PathLocks();  // never destroyed: tasks may still use it at exit
  return *locks;
}

PathLocks& blob_locks() {
  static auto* locks = new PathLocks();
  return *locks;
}

}  // namespace vornek::model_cache
