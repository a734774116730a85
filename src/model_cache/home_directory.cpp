#include "model_cache/home_directory.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace vornek::model_cache {

std::optional<std::string> account_home_directory() {
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 4096);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int status = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    // An entry larger than the suggested buffer is looked up again with more room, up to a
    // bound no account entry reaches.
    if (status == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (status != 0 || !found || !found->pw_dir || *found->pw_dir == '\0') return std::nullopt;
    return std::string(found->pw_dir);
  }
}

std::optional<std::string> home_directory() {
  const char* home = std::getenv("HOME");
  if (home && *home != '\0') return std::string(home);
  return account_home_directory();
}

}  // namespace vornek::model_cache
