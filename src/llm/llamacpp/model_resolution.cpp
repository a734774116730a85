/*
 * Settles a configured model id in a fixed order: is there an id, does it exist on disk, does it
 * have the form of a repository file, can the cache supply it. resolve_model_path drives these
 * steps and stops at the first that decides, so the opener is not called for a local file. A
 * missing or incomplete id is an invalid-options error; a missing file or a cache failure is a
 * model-load error.
 */
#include "llm/llamacpp/model_resolution.hpp"

#include <asio/awaitable.hpp>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "common/utf8.hpp"
#include "telemetry/trace.hpp"

namespace vornek::llm::llamacpp {

// A dangling link does not count: there is nothing to load behind it.
bool path_entry_exists(const std::string& path) {
  // The error_code overload does not throw: a path whose status cannot be read counts as absent,
  // and the id is then tried as a repository file.
  std::error_code error;
  return std::filesystem::exists(std::filesystem::path(path), error);
}

std::expected<RepoFile, LlamaCppError> split_repo_file(const std::string& model_id) {
  const auto slashes = std::count(model_id.begin(), model_id.end(), '/');
  if (slashes == 0) {
    return std::unexpected(LlamaCppError::model_load("model file not found: " + model_id));
  }
  if (slashes < 2) {
    return std::unexpected(LlamaCppError::invalid_options(
        "model_id \"" + model_id +
        "\" looks like a HuggingFace repo ID but no filename was specified. Use format: "
        "\"org/repo/model-file.gguf\""));
  }
  // Two or more slashes are certain here, so rfind finds one. "a/b/c/m.gguf" splits at index 5
  // into "a/b/c" and "m.gguf".
  const auto last = model_id.rfind('/');
  return RepoFile{model_id.substr(0, last), model_id.substr(last + 1)};
}

runtime::Awaitable<std::expected<std::string, LlamaCppError>> resolve_model_path(
    LlamaCppOptions options, ModelFilesOpener open_files) {
  if (!options.base.model_id) {
    co_return std::unexpected(
        LlamaCppError::invalid_options("model_id is required for llama.cpp inference"));
  }
  const std::string& model_id = *options.base.model_id;
  if (path_entry_exists(model_id)) co_return model_id;
  auto repo_file = split_repo_file(model_id);
  if (!repo_file) co_return std::unexpected(std::move(repo_file.error()));
  using telemetry::field;
  VORNEK_EVENT(telemetry::Level::Info, kLogTarget, "downloading model from HuggingFace Hub",
               field("repo_id", repo_file->repo_id), field("filename", repo_file->file_name));
  auto files = open_files(options.base.cache_dir);
  if (!files) {
    co_return std::unexpected(
        LlamaCppError::model_load("failed to init model cache: " + files.error()));
  }
  // `files` stays in the coroutine frame, so it keeps the object alive while the download is
  // suspended.
  auto downloading = (*files)->download(repo_file->repo_id, repo_file->file_name);
  auto path = co_await std::move(downloading);
  if (!path) {
    co_return std::unexpected(
        LlamaCppError::model_load("failed to download model: " + path.error()));
  }
  co_return std::move(*path);
}

std::string model_display_name(const std::string& path) {
  // "models/m.gguf" gives "m.gguf"; "models/" has an empty last component and gives the fallback.
  const std::filesystem::path name = std::filesystem::path(path).filename();
  const std::string text = name.string();
  if (text.empty() || text == "." || text == "..") return "llamacpp";
  return common::utf8_lossy(text);
}

}  // namespace vornek::llm::llamacpp
