#pragma once
// A directory of one test's own: mkdtemp makes it fresh under the system's temporary directory,
// named by a short prefix and a unique suffix, and it goes with everything in it when the object
// does, however the test ends. Two tests, or two runs of the binary, never share one.

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace vornek::testing {

//! Writes `bytes` to the file at `path`, making the directories on the way.
inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

class TempDir {
 public:
  explicit TempDir(std::string_view prefix) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path file(std::string_view name) const { return path_ / name; }
  //! Writes `bytes` at `relative` below the directory, making the directories on the way.
  void write(const std::filesystem::path& relative, std::string_view bytes) const {
    write_file(path_ / relative, bytes);
  }

 private:
  std::filesystem::path path_;
};

}  // namespace vornek::testing
