/*
 * Prints with an explicit length, since a string_view need not end in a null.
 */
#include "common/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace vornek {

void fatal(std::string_view message) noexcept {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace vornek
