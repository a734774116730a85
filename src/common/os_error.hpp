#pragma once
// The text of an operating-system failure as the system's users read it: its own message and
// its number, "No such file or directory (os error 2)".

#include <string>

namespace vornek::common {

//! strerror's text of `code` (an errno value) followed by " (os error {code})".
std::string os_error_text(int code);

}  // namespace vornek::common
