#pragma once
// ModelFiles: where the llama.cpp back-end gets the file of a Hub repository from. The model
// cache answers it in the product; tests answer it with a fake. Failures are the display text
// of the underlying error, which the back-end puts into its own.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "runtime/asio_fwd.hpp"

namespace vornek::llm::llamacpp {

class ModelFiles {
 public:
  virtual ~ModelFiles() = default;
  //! The local path of `file_name` of repository `repo_id`, fetched first when it is not there.
  virtual runtime::Awaitable<std::expected<std::string, std::string>> download(
      std::string repo_id, std::string file_name) = 0;
};

//! Opens the files rooted at the given cache directory, or at the default root when none is
//! given (which may fail: no root can be determined).
using ModelFilesOpener = std::function<std::expected<std::shared_ptr<ModelFiles>, std::string>(
    const std::optional<std::string>& cache_dir)>;

}  // namespace vornek::llm::llamacpp
