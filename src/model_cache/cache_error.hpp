#pragma once
// CacheError: the one failure of the model cache and its downloads. Four kinds, each a fixed
// prefix before its payload's text, and each with the name under which JavaScript sees it.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/blocking_file.hpp"

namespace vornek::model_cache {

class CacheError {
 public:
  enum class Kind : std::uint8_t {
    Download,     //!< "failed to download model: {text}", "DownloadError"
    CacheDir,     //!< "cache directory error: {text}", "CacheDirError"
    Io,           //!< "IO error: {the I/O error's text}", "IoError"
    Unsupported,  //!< "model cache operation not supported on this target: {text}"
  };

  static CacheError download(std::string text) { return {Kind::Download, std::move(text), {}}; }
  static CacheError cache_dir(std::string text) { return {Kind::CacheDir, std::move(text), {}}; }
  //! The text is the error's numbered form: "No such file or directory (os error 2)" for a
  //! system failure, the text alone for one of ours.
  static CacheError io(common::FileError error) {
    std::string text = error.numbered();
    return {Kind::Io, std::move(text), std::move(error)};
  }
  static CacheError unsupported(std::string text) {
    return {Kind::Unsupported, std::move(text), {}};
  }

  Kind kind() const noexcept { return kind_; }
  //! The payload's text, without the kind's prefix.
  const std::string& text() const noexcept { return text_; }
  //! The I/O failure of an Io error (code 0 for one of ours); empty for the other kinds.
  const common::FileError& io_error() const noexcept { return io_; }
  //! The kind's prefix and the payload's text.
  std::string message() const;
  //! "DownloadError", "CacheDirError", "IoError" or "UnsupportedError".
  std::string_view kind_name() const noexcept;

 private:
  CacheError(Kind kind, std::string text, common::FileError io)
      : text_(std::move(text)), io_(std::move(io)), kind_(kind) {}

  std::string text_;
  common::FileError io_;
  Kind kind_;
};

}  // namespace vornek::model_cache
