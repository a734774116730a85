#pragma once
// How a llama.cpp model identifier becomes a local GGUF file: an entry that exists at the
// identifier taken as a path is used as it is; otherwise "org/repo/model-file.gguf" names a file
// of a Hub repository (split at the last "/"), fetched through the model files.

#include <expected>
#include <string>

#include "llm/llamacpp/llamacpp_error.hpp"
#include "llm/llamacpp/llamacpp_options.hpp"
#include "llm/llamacpp/model_files.hpp"
#include "runtime/asio_fwd.hpp"

namespace vornek::llm::llamacpp {

//! The target of the back-end's log events.
inline constexpr const char* kLogTarget = "vornek_llm_llamacpp::provider";

//! Whether a file-system entry of any kind exists at `path` (it is not opened).
bool path_entry_exists(const std::string& path);

//! A repository file named by an identifier that is not a local path.
struct RepoFile {
  std::string repo_id;
  std::string file_name;
};

//! The repository and file an identifier names, or the error of an identifier that names none
//! (no "/": a missing local file; one "/": a repository without a file).
std::expected<RepoFile, LlamaCppError> split_repo_file(const std::string& model_id);

//! The local path of the options' model, downloading it when needed. Reads the model id and
//! the cache directory.
runtime::Awaitable<std::expected<std::string, LlamaCppError>> resolve_model_path(
    LlamaCppOptions options, ModelFilesOpener open_files);

//! The name a loaded model reports: the path's last component when it is a normal name (invalid
//! UTF-8 replaced), else "llamacpp".
std::string model_display_name(const std::string& path);

}  // namespace vornek::llm::llamacpp
