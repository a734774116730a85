#pragma once
// ProviderHttpDetails: what is known of a provider's HTTP reply outside 200..299, and the pieces
// it is made from: the retry delay and request id read from the reply headers, the readable
// message found in a JSON error body, and the tail that ends the model error's text.
//
// The inputs are plain (status, header list, body bytes), so that these functions serve every
// transport and every test without one.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace vornek::llm {

class LlmError;

//! A reply's headers as (name, value) pairs, in the order they came; names may repeat.
using ProviderHttpHeaders = std::span<const std::pair<std::string, std::string>>;

struct ProviderHttpDetails {
  std::string provider;  //!< the provider's name as users see it
  std::uint16_t status = 0;
  std::string endpoint;                   //!< the URL that was called
  std::optional<std::string> request_id;  //!< the provider's id of the request, when sent
  std::optional<std::string> detail;      //!< the readable message found in the body
  //! The body as UTF-8 text, at most 4096 bytes plus a truncation note; empty when not read.
  std::string raw_body;
  std::optional<std::uint64_t> retry_after_ms;  //!< the server's requested wait

  friend bool operator==(const ProviderHttpDetails&, const ProviderHttpDetails&) = default;

  //! The model error of a reply whose body was read: the details of `status`, `headers` and
  //! `body` (any bytes; invalid UTF-8 becomes U+FFFD), boxed into LlmError::ProviderHttp.
  static LlmError from_response(std::string provider, std::string endpoint, std::uint16_t status,
                                ProviderHttpHeaders headers, std::string_view body);
  //! As from_response for a streamed reply, whose body is never read: no detail, empty raw body.
  static LlmError from_status(std::string provider, std::string endpoint, std::uint16_t status,
                              ProviderHttpHeaders headers);
};

//! The delay of the first "retry-after" header (any letter case) in milliseconds: its whole
//! value as a non-negative decimal number of seconds, truncated, saturating at the u64 maximum.
//! None when the first such header is absent or holds anything else (blanks, an HTTP date).
std::optional<std::uint64_t> parse_retry_after_ms(ProviderHttpHeaders headers);

//! The value of the first "x-fal-request-id" header, else "x-request-id", else "request-id"
//! (names in any letter case).
std::optional<std::string> extract_request_id(ProviderHttpHeaders headers);

//! The end of a provider HTTP error's text: `detail` when present, else the first 200
//! characters of `raw_body`; then " (request-id={id})" when the id is known.
std::string format_provider_http_tail(const std::optional<std::string>& detail,
                                      std::string_view raw_body,
                                      const std::optional<std::string>& request_id);

//! UTF-8 `text` cut to at most 4096 bytes, at a character boundary, with the note
//! " ... [truncated N bytes]" when anything was cut: how a reply body is shown in a message.
std::string truncate_reply_body(std::string text);

//! The first `limit` characters (code points, not bytes) of UTF-8 `text`, as a view into it.
std::string_view first_chars(std::string_view text, std::size_t limit);

}  // namespace vornek::llm
