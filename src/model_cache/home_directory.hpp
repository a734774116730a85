#pragma once
// The user's home directory, as both caches find it: HOME when it is set and not empty, else the
// home field of the account entry of the real user id, when that is not empty.

#include <optional>
#include <string>

namespace vornek::model_cache {

//! The account entry's home directory (getpwuid_r), or none.
std::optional<std::string> account_home_directory();

//! HOME if set and not empty, else account_home_directory().
std::optional<std::string> home_directory();

}  // namespace vornek::model_cache
