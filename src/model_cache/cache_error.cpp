/*
 * Maps a CacheError's kind to its message prefix and its name through one constant table, whose
 * rows must keep the order of the Kind enumerators because the lookup does not check the index.
 */
#include "model_cache/cache_error.hpp"

namespace vornek::model_cache {

namespace {

struct CacheErrorText {
  std::string_view prefix;
  std::string_view kind_name;
};

// Indexed by Kind.
constexpr CacheErrorText kCacheErrorTexts[] = {
    {"failed to download model: ", "DownloadError"},
    {"cache directory error: ", "CacheDirError"},
    {"IO error: ", "IoError"},
    {"model cache operation not supported on this target: ", "UnsupportedError"},
};

}  // namespace

std::string CacheError::message() const {
  return std::string(kCacheErrorTexts[static_cast<std::size_t>(kind_)].prefix) + text_;
}

std::string_view CacheError::kind_name() const noexcept {
  // The view points at a string literal, so it outlives the error.
  return kCacheErrorTexts[static_cast<std::size_t>(kind_)].kind_name;
}

}  // namespace vornek::model_cache
