/*
 * Combines the system category's message with the raw number, for any code.
 */
#include "common/os_error.hpp"

#include <fmt/format.h>

#include <system_error>

namespace vornek::common {

std::string os_error_text(int code) {
  return fmt::format("{} (os error {})", std::system_category().message(code), code);
}

}  // namespace vornek::common
