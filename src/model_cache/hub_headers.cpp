/*
 * Turns header text from the Hub into values a download can act on, and gives none or an error
 * text where the text does not hold exactly. The tag and redirect readers look their headers up
 * through hub_header, while the downgrade test and the Content-Range parser work on text the
 * caller already holds. No state is kept between calls, so their order does not matter.
 */
#include "model_cache/hub_headers.hpp"

#include <charconv>
#include <system_error>

#include "common/ascii_case.hpp"
#include "llm/http/http_response.hpp"
#include "llm/http/url_scope.hpp"
#include "model_cache/hub_names.hpp"

namespace vornek::model_cache {

namespace {

// `prefix` is in lower case; `text` is compared without regard to ASCII case, as HTTP reads
// schemes and range units.
bool has_scheme(std::string_view url, std::string_view scheme) noexcept {
  // The size test guards the index. Asking for ':' right after the prefix keeps "https:" from
  // passing as "http", since it has 's' at index 4.
  return url.size() > scheme.size() && url[scheme.size()] == ':' &&
         common::starts_with_ascii_nocase(url, scheme);
}

// 1 to 20 decimal digits and nothing else, as a number that fits 64 bits.
std::optional<std::uint64_t> decimal_u64(std::string_view digits) noexcept {
  // The largest 64-bit value, 18446744073709551615, has 20 digits, so a longer text is refused
  // even if it is only padded with zeros.
  if (digits.empty() || digits.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  const char* end = digits.data() + digits.size();
  const auto [stop, error] = std::from_chars(digits.data(), end, value);
  // A value above 64 bits sets `error`; a stray character stops the scan early, as "12x" does one
  // short of `end`. Signs are refused too, since from_chars takes none for an unsigned type.
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> hub_header(const llm::HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::expected<HubFileTags, std::string> hub_file_tags(const llm::HttpHeaders& headers) {
  std::optional<std::string> commit = hub_header(headers, "x-repo-commit");
  if (!commit) return std::unexpected("Header x-repo-commit is missing");
  if (auto valid = check_hub_tag("x-repo-commit", *commit); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  // Kept in step with the header the value came from, so that a refusal by check_hub_tag names the
  // right one.
  const char* etag_header = "x-linked-etag";
  std::optional<std::string> etag = hub_header(headers, etag_header);
  if (!etag) {
    etag_header = "etag";
    etag = hub_header(headers, etag_header);
  }
  if (!etag) return std::unexpected("Header etag is missing");
  // Must come before the check, which refuses a quote. A weak tag W/"abc" becomes W/abc and is
  // still refused, for its slash.
  std::erase(*etag, '"');
  if (auto valid = check_hub_tag(etag_header, *etag); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  return HubFileTags{.commit = std::move(*commit), .etag = std::move(*etag)};
}

std::optional<std::string> hub_redirect_target(std::uint16_t status,
                                               const llm::HttpHeaders& headers,
                                               const std::string& url) {
  if (!llm::is_followed_redirect_status(status)) return std::nullopt;
  const std::optional<std::string> location = hub_header(headers, "location");
  if (!location || location->empty() || location->size() > kMaxHubLocationBytes) {
    return std::nullopt;
  }
  return llm::resolve_url_reference(url, *location);
}

bool is_https_downgrade(std::string_view from, std::string_view to) {
  return has_scheme(from, "https") && has_scheme(to, "http");
}

std::optional<ContentRange> parse_content_range(std::string_view value) {
  constexpr std::string_view kUnit = "bytes ";
  if (!common::starts_with_ascii_nocase(value, kUnit)) return std::nullopt;
  value.remove_prefix(kUnit.size());
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  const std::size_t slash = value.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view sent = value.substr(0, slash);
  const std::string_view size_text = value.substr(slash + 1);
  ContentRange out;
  if (size_text != "*") {
    out.size = decimal_u64(size_text);
    if (!out.size) return std::nullopt;
  }
  if (sent == "*") {
    // Nothing sent: only a known size makes sense of it.
    if (!out.size) return std::nullopt;
    return out;
  }
  // Split at the first dash; a second one lands in the last offset, where decimal_u64 refuses it.
  const std::size_t dash = sent.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::optional<std::uint64_t> first = decimal_u64(sent.substr(0, dash));
  const std::optional<std::uint64_t> last = decimal_u64(sent.substr(dash + 1));
  // Offsets are inclusive, so the last must stay below the size: "bytes 0-99/100" passes and
  // "bytes 0-100/100" does not.
  if (!first || !last || *first > *last || (out.size && *last >= *out.size)) return std::nullopt;
  out.range.emplace(*first, *last);
  return out;
}

}  // namespace vornek::model_cache
