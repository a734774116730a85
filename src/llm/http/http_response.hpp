#pragma once
// What HttpClient::send answers: the status, the response's header lines and the whole body.
// Any status the server sent is a response; deciding what a 4xx or 5xx means is the caller's.

#include <cstdint>
#include <vector>

#include "llm/http/http_headers.hpp"

namespace vornek::llm {

struct HttpResponse {
  std::uint16_t status = 0;
  //! One entry per header line, in arrival order; names in lower case. A value holding a byte
  //! other than tab or 0x20..0x7E is given as the empty string.
  HttpHeaders headers;
  std::vector<std::uint8_t> body;
};

//! Whether `status` is a success (200..299).
constexpr bool is_success_status(std::uint16_t status) noexcept {
  return status >= 200 && status <= 299;
}

//! Whether `status` is a redirect that a GET follows to its Location: 301, 302, 303, 307 or 308.
constexpr bool is_followed_redirect_status(std::uint16_t status) noexcept {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace vornek::llm
