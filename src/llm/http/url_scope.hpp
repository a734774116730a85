#pragma once
// Whether a URL someone else handed us stays where the user pointed the client: used before a
// reply-chosen URL is sent a request that carries a credential. And where a reply's Location
// points.

#include <optional>
#include <string>
#include <string_view>

namespace vornek::llm {

//! True when `candidate` parses as an absolute URL with the scheme, host (any letter case) and
//! port (defaults filled in) of `base`, no user information, and a path equal to or under the
//! base URL's path (dot segments resolved). Either URL not parsing gives false.
bool url_within_base(std::string_view candidate, std::string_view base);

//! `reference` (a Location value: absolute, or relative to `base`) resolved against `base`, as
//! the transport reads both; none when either does not parse.
std::optional<std::string> resolve_url_reference(const std::string& base,
                                                 const std::string& reference);

}  // namespace vornek::llm
