#pragma once
// Adapter directories for the model manager's tests: a fresh temporary directory, removed with
// everything in it, holding files of chosen sizes.

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "../temp_dir.hpp"

namespace vornek::manager::testing {

class AdapterDir {
 public:
  //! Writes `name` with `bytes` bytes; returns this directory, for chaining.
  AdapterDir& with(std::string_view name, std::size_t bytes) {
    std::ofstream out(dir_.path() / name, std::ios::binary);
    out << std::string(bytes, 'x');
    if (!out) ADD_FAILURE() << "cannot write " << (dir_.path() / name);
    return *this;
  }
  //! A complete adapter: weights of 100 bytes and a configuration of 20.
  AdapterDir& complete() {
    return with("adapter_model.safetensors", 100).with("adapter_config.json", 20);
  }

  const std::filesystem::path& path() const { return dir_.path(); }
  std::string file(std::string_view name) const { return dir_.file(name).string(); }

 private:
  vornek::testing::TempDir dir_{"vornek-adapter"};
};

}  // namespace vornek::manager::testing
