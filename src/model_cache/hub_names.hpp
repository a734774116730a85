#pragma once
// The names that become path components of the model cache and of the Hub's staging cache: a
// repository id and a file name from the caller (or from a repository's listing), and an entity
// tag and commit from the Hub's answer. Each is checked before any file is touched, so that
// "../../x" or "/etc" can never put a file outside the caches.
//
// Free of the runtime and of I/O, so that the fuzz target links it alone.

#include <expected>
#include <string>
#include <string_view>

namespace vornek::model_cache {

//! "name" or "owner/name": one or two components, each not empty, not "." or "..", with no "\"
//! or NUL. Else "invalid repo id '{repo_id}'".
std::expected<void, std::string> check_repo_id(std::string_view repo_id);

//! A relative path of "/"-separated components within the repository, each not empty, not "."
//! or "..", with no "\" or NUL (so no leading or doubled "/"). Else "invalid file name
//! '{file_name}'". The same check applies to each `rfilename` of a listing before it is fetched.
std::expected<void, std::string> check_repo_file_name(std::string_view file_name);

//! A revision as a download is asked for it ("main", a commit, "refs/pr/1"): the rule of a file
//! name, so that no revision reads as "." or ".." in the request's path or names another ref
//! file. Else "invalid revision '{revision}'".
std::expected<void, std::string> check_revision(std::string_view revision);

//! An entity tag (quotes already removed) or commit the Hub sent in the header `header_name`:
//! 1 to 128 of the letters, digits and "._-", and not "." or "..". Else "Header {header_name}
//! is invalid"; the value is not quoted, since it came from the network.
std::expected<void, std::string> check_hub_tag(std::string_view header_name,
                                               std::string_view value);

}  // namespace vornek::model_cache
