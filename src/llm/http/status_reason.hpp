/*
 * Maps numeric HTTP status codes to their reason phrases and builds the short text that log lines
 * show. The lookup is a constexpr switch over literals, so it allocates nothing and the views it
 * returns stay valid for the whole program. The text builder calls the lookup and fills in a
 * placeholder when there is no phrase, so it has a result for any 16-bit value, including ones
 * that are not HTTP statuses at all.
 */
#pragma once
// The registered reason phrases of HTTP status codes, for log lines that name a status the way
// people read it ("401 Unauthorized").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vornek::llm {

//! The standard reason phrase of `status` ("Unauthorized" for 401); none for an unregistered code.
constexpr std::optional<std::string_view> status_reason_phrase(std::uint16_t status) noexcept {
  // Only exact codes match; there is no fallback to the class of a code. 299 therefore has no
  // phrase although it counts as a success, and 306, which sits between two listed codes, has none
  // either.
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    // An empty optional rather than a placeholder text, so a caller can tell an unlisted code from
    // a listed one and choose its own wording.
    default:
      return std::nullopt;
  }
}

//! The status, a space and its reason phrase ("401 Unauthorized"); "<unknown status code>" in
//! place of the phrase for an unregistered code ("599 <unknown status code>").
inline std::string status_text(std::uint16_t status) {
  // The number is written first and without padding, so 404 becomes "404 Not Found" and a status
  // of 0, the initial value in HttpResponse, becomes "0 <unknown status code>".
  std::string out = std::to_string(status);
  out += ' ';
  out += status_reason_phrase(status).value_or("<unknown status code>");
  return out;
}

}  // namespace vornek::llm
