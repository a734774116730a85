#pragma once
// The handle ids that the built-in stores draw for what they store: "vornek_" and the first 16
// of the 32 lowercase hexadecimal digits of a fresh random version-4 UUID, 23 characters in
// all. The 13th digit is the UUID's version digit, always "4".

#include <string>

namespace vornek::llm {

std::string new_store_handle_id();

}  // namespace vornek::llm
