#pragma once
// Files for the training writers' tests: a whole file read back as text.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vornek::train::testing {

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace vornek::train::testing
