/*
 * Puts the model cache behind the ModelFiles interface: the opener builds a cache for the given
 * directory option and wraps it in a shared object whose downloads run on it, and at both steps a
 * cache error is reduced to its message text.
 */
#include "llm/llamacpp/cache_model_files.hpp"

#include <asio/awaitable.hpp>

#include "model_cache/model_cache.hpp"

namespace vornek::llm::llamacpp {
namespace {

class CacheModelFiles final : public ModelFiles {
 public:
  explicit CacheModelFiles(model_cache::ModelCache cache) : cache_(std::move(cache)) {}

  // The coroutine reaches cache_ through a plain `this`, so the caller must hold the object until
  // the download ends.
  runtime::Awaitable<std::expected<std::string, std::string>> download(
      std::string repo_id, std::string file_name) override {
    auto downloading = cache_.download(std::move(repo_id), std::move(file_name));
    std::expected<std::string, model_cache::CacheError> path = co_await std::move(downloading);
    if (!path) co_return std::unexpected(path.error().message());
    co_return std::move(*path);
  }

 private:
  model_cache::ModelCache cache_;
};

}  // namespace

ModelFilesOpener model_cache_files() {
  return [](const std::optional<std::string>& cache_dir)
             -> std::expected<std::shared_ptr<ModelFiles>, std::string> {
    auto cache = model_cache::ModelCache::for_option(cache_dir);
    if (!cache) return std::unexpected(cache.error().message());
    return std::make_shared<CacheModelFiles>(std::move(*cache));
  };
}

}  // namespace vornek::llm::llamacpp
