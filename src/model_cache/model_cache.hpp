#pragma once
// ModelCache: the local directory where the in-process back-ends find their model files. A file
// of a Hub repository lives at root / repository id / file name, complete or not at all; nothing
// else is kept under the root. The Hub client fetches into its own staging cache, and the file
// is then linked (or copied) into place.
//
// A ModelCache is only its root: any number of values may name the same root, and downloads of
// one cache path in this process take turns whatever value asks (download_locks).

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "model_cache/cache_error.hpp"
#include "model_cache/download_progress.hpp"
#include "runtime/asio_fwd.hpp"

namespace vornek::model_cache {

//! What the default root is chosen from; unset variables are none.
struct CacheEnvironment {
  std::optional<std::string> vornek_cache_dir;
  std::optional<std::string> xdg_cache_home;
  std::optional<std::string> home;  //!< as home_directory() finds it

  static CacheEnvironment current();
};

//! The default root: VORNEK_CACHE_DIR joined with "models" when it is set and valid UTF-8 (also
//! when relative or empty: "" gives "models"); else the user cache directory joined with
//! "vornek" and "models", the user cache directory being XDG_CACHE_HOME when it starts with "/",
//! else the home directory joined with ".cache". Without any: CacheDir "could not determine
//! home cache directory; set VORNEK_CACHE_DIR to override".
std::expected<std::string, CacheError> default_cache_root(const CacheEnvironment& environment);

class ModelCache {
 public:
  //! The default root of this process's environment. Touches no file.
  static std::expected<ModelCache, CacheError> create();
  //! `root` as given: not normalised, not made absolute, not created.
  static ModelCache with_dir(std::string root) { return ModelCache(std::move(root)); }
  //! The cache of a back-end's `cacheDir` option (the directory it downloads into; the README
  //! lists which back-ends keep this layout and which the Hub's): with_dir when the caller gave
  //! a directory, else create.
  static std::expected<ModelCache, CacheError> for_option(const std::optional<std::string>& dir);

  const std::string& cache_dir() const noexcept { return cache_dir_; }

  //! root / repo_id / file_name, once both names passed their checks (hub_names.hpp); else the
  //! Download error of the check.
  std::expected<std::string, CacheError> cache_path(std::string_view repo_id,
                                                    std::string_view file_name) const;

  //! Whether the cache path names a regular file (links followed). Invalid names, and any
  //! failure to look (missing, a directory, a dangling link, no permission), give false. Never
  //! contacts the Hub or looks at its staging cache.
  bool is_cached(std::string_view repo_id, std::string_view file_name) const;

  //! The cache path of the file, fetched from the Hub first when it is not there. `progress`,
  //! when given, hears of the transfer (download_progress.hpp). Failures: Download (the names,
  //! the Hub client's settings or its transfer), Io (the cache's directories, the copy, a file
  //! missing after placement, or "background task failed").
  runtime::Awaitable<std::expected<std::string, CacheError>> download(
      std::string repo_id, std::string file_name,
      std::shared_ptr<DownloadProgress> progress = nullptr) const;

 private:
  explicit ModelCache(std::string root) : cache_dir_(std::move(root)) {}
  std::string cache_dir_;
};

}  // namespace vornek::model_cache
