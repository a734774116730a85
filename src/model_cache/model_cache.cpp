/*
 * Works out where a repository file lives under a cache root and, when it is not there, brings it
 * in through the Hub client's staging cache. A download builds the target path first, waits for
 * that path's mutex, looks for the file again, and only then creates directories, fetches, and
 * links or copies the staged file to the target. Directory creation and placement go through
 * blocking_step, while the regular-file checks run in the calling coroutine. Failures travel as
 * CacheError values, and the mutex is held until the outcome is known.
 */
#include "model_cache/model_cache.hpp"

#include <sys/stat.h>

#include <asio/awaitable.hpp>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "common/utf8.hpp"
#include "model_cache/blocking_step.hpp"
#include "model_cache/cache_placement.hpp"
#include "model_cache/home_directory.hpp"
#include "model_cache/hub_client.hpp"
#include "model_cache/hub_names.hpp"
#include "model_cache/hub_staging.hpp"
#include "model_cache/path_locks.hpp"

namespace vornek::model_cache {

namespace {

using detail::blocking_step;
using detail::kBackgroundTaskFailed;

// A variable set to nothing gives "" and not none, a difference default_cache_root relies on. The
// copy matters because a later change of the environment may invalidate getenv's pointer.
std::optional<std::string> cache_environment_value(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// Parts must be relative, since appending an absolute one would discard everything before it.
std::string joined_path(const std::string& base, std::initializer_list<const char*> parts) {
  std::filesystem::path path(base);
  for (const char* part : parts) path /= part;
  return path.string();
}

// stat follows links, so a link to a regular file counts. The NUL test comes first because c_str()
// would end at the NUL and stat would examine a shorter path.
bool names_regular_file(const std::string& path) {
  struct stat info {};
  return !common::path_has_nul(path) && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

CacheError background_failure() {
  return CacheError::io(common::FileError{.code = 0, .text = kBackgroundTaskFailed});
}

// The file the Hub client answered, as a canonical path (links resolved), or as answered when it
// does not resolve.
std::string resolved_or_given(const std::string& path) {
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::canonical(path, error);
  return error ? path : resolved.string();
}

// The caller must hold the target's mutex. Parameters are taken by value because the coroutine
// uses them after its first suspension, when a caller's references could be gone.
runtime::Awaitable<std::expected<std::string, CacheError>> fetch_into_cache(
    std::string target, std::string repo_id, std::string file_name,
    std::shared_ptr<DownloadProgress> callback) {
  const std::string parent = std::filesystem::path(target).parent_path().string();
  if (!parent.empty()) {
    auto making = blocking_step([parent] { return make_directories(parent); });
    // Two layers of failure: an empty optional means the background step itself failed, while an
    // inner error comes from the file work.
    std::optional<common::FileResult<void>> made = co_await std::move(making);
    if (!made) co_return std::unexpected(background_failure());
    if (!*made) co_return std::unexpected(CacheError::io(std::move(made->error())));
  }

  auto opening = HubClient::open();
  std::expected<HubClient, HubOpenError> client = co_await std::move(opening);
  if (!client) {
    // A pool failure is reported as Io, like the other background failures; any other reason
    // becomes Download with the client's text.
    if (client.error().pool_failed) co_return std::unexpected(background_failure());
    co_return std::unexpected(CacheError::download(std::move(client.error().text)));
  }

  std::shared_ptr<HubProgress> progress;
  if (callback) {
    progress = std::make_shared<CallbackProgress>(std::move(callback));
  } else {
    progress = std::make_shared<NoProgress>();
  }
  // The cache path carries no revision, so a file already in place stays as it is when "main"
  // moves on.
  auto downloading = client->download(repo_id, "main", file_name, progress);
  std::expected<std::string, std::string> staged = co_await std::move(downloading);
  if (!staged) co_return std::unexpected(CacheError::download(std::move(staged.error())));

  auto placing = blocking_step([staged = *staged, target]() -> common::FileResult<void> {
    // A staging snapshot is a relative link such as "../../blobs/<etag>", which means something
    // only from its own directory, so the real file behind it is what gets placed.
    const std::string source = resolved_or_given(staged);
    if (std::filesystem::path(source) == std::filesystem::path(target)) return {};
    return link_or_copy_into_place(source, target);
  });
  std::optional<common::FileResult<void>> placed = co_await std::move(placing);
  if (!placed) co_return std::unexpected(background_failure());
  if (!*placed) co_return std::unexpected(CacheError::io(std::move(placed->error())));

  if (!names_regular_file(target)) {
    co_return std::unexpected(CacheError::io(common::FileError{
        .code = 0, .text = "download completed but cache path is missing: " + target}));
  }
  co_return target;
}

// Takes the target as an expected so that a rejected name reaches the caller through the
// awaitable, before any lock is taken.
runtime::Awaitable<std::expected<std::string, CacheError>> run_cache_download(
    std::expected<std::string, CacheError> target, std::string repo_id, std::string file_name,
    std::shared_ptr<DownloadProgress> progress) {
  if (!target) co_return target;
  // Declared before the guard, so the guard is destroyed first and unlocks a mutex that still
  // exists.
  std::shared_ptr<runtime::Mutex> mutex = download_locks().lock_for(*target);
  runtime::MutexGuard guard = co_await mutex->lock();
  // If tasks A and B want the same path, B waits here, finds A's file and returns without asking
  // the Hub. If A failed, B makes its own attempt.
  if (names_regular_file(*target)) co_return target;
  auto fetching =
      fetch_into_cache(*target, std::move(repo_id), std::move(file_name), std::move(progress));
  std::expected<std::string, CacheError> fetched = co_await std::move(fetching);
  co_return fetched;
}

}  // namespace

CacheEnvironment CacheEnvironment::current() {
  return CacheEnvironment{.vornek_cache_dir = cache_environment_value("VORNEK_CACHE_DIR"),
                          .xdg_cache_home = cache_environment_value("XDG_CACHE_HOME"),
                          .home = home_directory()};
}

// With XDG_CACHE_HOME "cache" (relative, so skipped) and home "/home/u", the root is
// "/home/u/.cache/vornek/models".
std::expected<std::string, CacheError> default_cache_root(const CacheEnvironment& environment) {
  if (environment.vornek_cache_dir && common::utf8_valid(*environment.vornek_cache_dir)) {
    return joined_path(*environment.vornek_cache_dir, {"models"});
  }
  if (environment.xdg_cache_home && environment.xdg_cache_home->starts_with('/')) {
    return joined_path(*environment.xdg_cache_home, {"vornek", "models"});
  }
  if (environment.home) return joined_path(*environment.home, {".cache", "vornek", "models"});
  return std::unexpected(CacheError::cache_dir(
      "could not determine home cache directory; set VORNEK_CACHE_DIR to override"));
}

std::expected<ModelCache, CacheError> ModelCache::for_option(
    const std::optional<std::string>& dir) {
  if (dir) return with_dir(*dir);
  return create();
}

std::expected<ModelCache, CacheError> ModelCache::create() {
  auto root = default_cache_root(CacheEnvironment::current());
  if (!root) return std::unexpected(std::move(root.error()));
  return ModelCache(std::move(*root));
}

// Both checks must precede the join, because an absolute name would replace the root. Root "/m",
// repository "a/b" and file "x.gguf" give "/m/a/b/x.gguf".
std::expected<std::string, CacheError> ModelCache::cache_path(std::string_view repo_id,
                                                              std::string_view file_name) const {
  if (auto valid = check_repo_id(repo_id); !valid) {
    return std::unexpected(CacheError::download(std::move(valid.error())));
  }
  if (auto valid = check_repo_file_name(file_name); !valid) {
    return std::unexpected(CacheError::download(std::move(valid.error())));
  }
  return (std::filesystem::path(cache_dir_) / repo_id / file_name).string();
}

// Takes no lock, so the answer may be outdated at once; download looks again for itself.
bool ModelCache::is_cached(std::string_view repo_id, std::string_view file_name) const {
  auto path = cache_path(repo_id, file_name);
  return path && names_regular_file(*path);
}

// Not a coroutine: the path is computed during the call, so the awaitable keeps no reference to
// this ModelCache, which may be gone before it is awaited.
runtime::Awaitable<std::expected<std::string, CacheError>> ModelCache::download(
    std::string repo_id, std::string file_name, std::shared_ptr<DownloadProgress> progress) const {
  auto target = cache_path(repo_id, file_name);
  return run_cache_download(std::move(target), std::move(repo_id), std::move(file_name),
                            std::move(progress));
}

}  // namespace vornek::model_cache
