#pragma once
// Files for the training writers' tests: a path of the test's own that does not exist yet (the
// writers create their directories), below a directory that mkdtemp makes unique and that is
// removed with everything in it when the test ends; and a whole file read back as text.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

namespace vornek::train::testing {

class TempDir {
 public:
  explicit TempDir(std::string_view name = "out") {
    std::string pattern = (std::filesystem::temp_directory_path() / "vornek-train-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed for " << pattern;
    root_ = pattern;
    path = root_ / std::string(name);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  //! Inside the unique directory, not made.
  std::filesystem::path path;

 private:
  std::filesystem::path root_;
};

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace vornek::train::testing
