#pragma once
// What the Hub client reads from the headers of the Hub's answers and of its content server's:
// a file's commit and entity tag (which become path components of the staging cache), where a
// redirect points, and the Content-Range values (the file's size, and the offset at which a
// range's bytes are stored). Every value comes from the network; each reader takes only what it
// can use exactly.
//
// Free of the runtime and of I/O, so that the fuzz target links it alone.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "llm/http/http_headers.hpp"

namespace vornek::model_cache {

//! The value of the first header named `name`, given in lower case as the transport gives them.
std::optional<std::string> hub_header(const llm::HttpHeaders& headers, std::string_view name);

//! The commit and entity tag of a file, from the Hub's answer to its metadata request.
struct HubFileTags {
  std::string commit;  //!< x-repo-commit
  std::string etag;    //!< x-linked-etag, else etag, with every double quote removed
};

//! Both read and checked (check_hub_tag), in that order. Else "Header x-repo-commit is
//! missing", "Header etag is missing" or the check's refusal.
std::expected<HubFileTags, std::string> hub_file_tags(const llm::HttpHeaders& headers);

//! The longest Location followed: signed content URLs take a few KiB; the response head's own
//! bound is far larger.
inline constexpr std::size_t kMaxHubLocationBytes = 16 * 1024;

//! Where an answer of `status` to a request for `url` redirects: its Location resolved against
//! `url`. None when the status is no redirect that a GET follows, the Location is absent, empty
//! or longer than kMaxHubLocationBytes, or either does not parse.
std::optional<std::string> hub_redirect_target(std::uint16_t status,
                                               const llm::HttpHeaders& headers,
                                               const std::string& url);

//! Whether a hop from `from` to `to` leaves https for http (the schemes in any case): the
//! transport refuses such a redirect, and so does the Hub client the ones it follows itself.
bool is_https_downgrade(std::string_view from, std::string_view to);

//! A Content-Range value of the bytes unit, read whole: the range sent and the file's size.
struct ContentRange {
  //! The first and last offset of the bytes sent, first <= last; none in an answer that sends
  //! none ("bytes */0", an empty file's answer to a range).
  std::optional<std::pair<std::uint64_t, std::uint64_t>> range;
  //! The file's size, beyond the range's last offset; none when the server does not know it.
  std::optional<std::uint64_t> size;
};

//! "bytes FIRST-LAST/SIZE", "bytes FIRST-LAST/*" or "bytes */SIZE", the unit in any case and
//! blanks at the end ignored; each number 1 to 20 decimal digits that fit 64 bits. Anything else,
//! or a range that runs backwards or past the size, is none: a number read wrong would store
//! bytes at the wrong offset.
std::optional<ContentRange> parse_content_range(std::string_view value);

}  // namespace vornek::model_cache
