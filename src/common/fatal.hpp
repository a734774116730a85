#pragma once
// The one way the process stops on a broken invariant: print the message, then abort.

#include <string_view>

namespace vornek {

// Writes `message` and a line feed to standard error and aborts the process.
[[noreturn]] void fatal(std::string_view message) noexcept;

}  // namespace vornek
