#pragma once
// How the provider file stores build their request URLs: the base URL without its trailing
// slashes, and a file id as one path segment.

#include <string>
#include <string_view>

namespace vornek::llm {

//! `base_url` with every trailing "/" removed.
std::string_view trim_base_url(std::string_view base_url) noexcept;

//! `id` as one percent-encoded URL path segment: every byte outside A-Z a-z 0-9 - . _ ~ becomes
//! %XX (upper-case hex), and so does every byte of an id that is exactly "." or "..". Real file
//! ids pass unchanged; an id holding "/" or dot segments can no longer name another resource
//! (a DELETE of "../models/x" would otherwise reach the account's models).
std::string encode_path_segment(std::string_view id);

}  // namespace vornek::llm
