#pragma once
// Names put into URL paths: every byte outside the unreserved set (A-Z a-z 0-9 - . _ ~) becomes
// %XX (upper-case hex), so that a name cannot end its segment, start a query or a fragment, or
// name another resource. "." and ".." are encoded whole: the URL parsers on the way (curl among
// them) would otherwise resolve them as steps up the path.

#include <string>
#include <string_view>

namespace vornek::common {

//! `text` as one path segment: a "/" in it is encoded too.
std::string percent_encode_segment(std::string_view text);

//! `text` as a run of segments: each part between "/" encoded as one segment, the "/" kept.
std::string percent_encode_path(std::string_view text);

//! `text` with each %XX turned into its byte. A '%' without two hex digits after it stays as it
//! is, as the decoders of headers and environment values are asked to keep such text.
std::string percent_decode_lenient(std::string_view text);

}  // namespace vornek::common
