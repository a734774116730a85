/*
 * Checks an outgoing request and prepares the text forms that curl takes. build_curl_request tests
 * the headers first, then the URL, and stops at the first problem with a text for the caller. It
 * keeps the headers as pairs; curl_header_lines later turns them into lines without checking them
 * again, so it counts on those tests having passed.
 */
#include "llm/http/curl_request.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string_view>

#include "common/ascii_case.hpp"
#include "common/debug_quote.hpp"
#include "llm/http/header_rules.hpp"
#include "llm/http/http_request.hpp"

namespace vornek::llm {

namespace {

struct CurlUrlDeleter {
  void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};
// Strings from curl_url_get belong to the caller and have to be released with curl_free.
struct CurlTextDeleter {
  void operator()(char* text) const noexcept { curl_free(text); }
};

// Case is ignored, so a caller's "accept" counts as "Accept".
bool request_names_header(const HttpHeaders& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& header) {
    return common::equals_ascii_nocase(header.first, name);
  });
}

// An empty value counts as blank too, since all_of is true for an empty range.
bool is_blank_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) { return c == ' ' || c == '\t'; });
}

std::string invalid_url_text(CURLUcode code) {
  return fmt::format("invalid URL: {}", curl_url_strerror(code));
}

}  // namespace

std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative and the shift below would index
    // before kHex.
    const auto b = static_cast<unsigned char>(c);
    if ((b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b == '*' ||
        b == '-' || b == '.' || b == '_') {
      out += c;
    } else if (b == ' ') {
      out += '+';
    } else {
      out += '%';
      // High half first: '&' is 0x26, so it becomes %26.
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
  return out;
}

std::vector<std::string> curl_header_lines(const HttpHeaders& headers) {
  std::vector<std::string> lines;
  // The three extra places are for the suppressing lines added at the end.
  lines.reserve(headers.size() + 3);
  for (const auto& [name, value] : headers) {
    // curl drops a header whose value is blank after "Name:"; "Name;" is its way to send one
    // with an empty value.
    lines.push_back(is_blank_header_value(value) ? name + ";" : fmt::format("{}: {}", name, value));
  }
  // "Name:" with nothing after it keeps curl from adding its own header of that name.
  for (std::string_view own : {"Accept", "Content-Type", "Expect"}) {
    // A caller who sends only "content-type" gets "Accept:" and "Expect:" added here.
    if (!request_names_header(headers, own)) lines.push_back(fmt::format("{}:", own));
  }
  return lines;
}

std::expected<CurlRequest, std::string> build_curl_request(HttpRequest request) {
  for (const auto& [name, value] : request.headers) {
    if (!is_valid_header_name(name)) {
      return std::unexpected(fmt::format("invalid header name {}", common::debug_quote(name)));
    }
    if (!is_valid_header_value(value)) {
      return std::unexpected(fmt::format("invalid value of header {}", common::debug_quote(name)));
    }
  }

  std::unique_ptr<CURLU, CurlUrlDeleter> url(curl_url());
  if (!url) return std::unexpected(invalid_url_text(CURLUE_OUT_OF_MEMORY));
  // CURLUE_OK is 0, so the branch runs only on an error. With no flags set curl does not guess a
  // scheme, and "example.com/x" is refused.
  if (CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0)) {
    return std::unexpected(invalid_url_text(code));
  }
  char* scheme_text = nullptr;
  if (CURLUcode code = curl_url_get(url.get(), CURLUPART_SCHEME, &scheme_text, 0)) {
    return std::unexpected(invalid_url_text(code));
  }
  std::unique_ptr<char, CurlTextDeleter> scheme(scheme_text);
  // curl can also parse schemes such as ftp, so passing the parser is not enough.
  if (std::string_view(scheme.get()) != "http" && std::string_view(scheme.get()) != "https") {
    return std::unexpected(
        fmt::format("unsupported URL scheme {}", common::debug_quote(scheme.get())));
  }
  // The parsed handle serves only the checks; what is sent is the caller's own URL text plus the
  // query pairs. The move has to come after curl_url_set has read that text.
  std::string full = url_with_query(std::move(request.url), request.query_params);

  CurlRequest out;
  out.method = request.method;
  out.url = std::move(full);
  out.headers = std::move(request.headers);
  out.body = std::move(request.body);
  out.follow_redirects = request.follow_redirects;
  return out;
}

}  // namespace vornek::llm
