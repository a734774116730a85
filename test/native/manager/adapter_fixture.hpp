#pragma once
// Adapter directories for the model manager's tests: a fresh temporary directory, removed with
// everything in it, holding files of chosen sizes.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace vornek::manager::testing {

class AdapterDir {
 public:
  AdapterDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "vornek-adapter-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~AdapterDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  AdapterDir(const AdapterDir&) = delete;
  AdapterDir& operator=(const AdapterDir&) = delete;

  //! Writes `name` with `bytes` bytes; returns this directory, for chaining.
  AdapterDir& with(std::string_view name, std::size_t bytes) {
    std::ofstream out(path_ / name, std::ios::binary);
    out << std::string(bytes, 'x');
    if (!out) ADD_FAILURE() << "cannot write " << (path_ / name);
    return *this;
  }
  //! A complete adapter: weights of 100 bytes and a configuration of 20.
  AdapterDir& complete() {
    return with("adapter_model.safetensors", 100).with("adapter_config.json", 20);
  }

  const std::filesystem::path& path() const { return path_; }
  std::string file(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace vornek::manager::testing
