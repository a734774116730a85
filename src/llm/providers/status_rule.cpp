/*
 * Maps an HTTP status to an LlmError, once for replies read whole and once for streams, testing
 * the statuses in the same order in both. Neither function recognises success: a 200 would reach
 * the default case and become a provider error, so callers must rule out 2xx first.
 */
#include "llm/providers/status_rule.hpp"

#include "common/utf8.hpp"
#include "llm/llm_error.hpp"

namespace vornek::llm {

LlmError reply_status_error(std::string provider, std::string endpoint,
                            const HttpResponse& response, const StatusRule& rule) {
  // A view of the response's own bytes, not a copy, so it is good only while the response lives.
  const std::string_view body(reinterpret_cast<const char*>(response.body.data()),
                              response.body.size());
  // Tested ahead of the switch because it depends on the rule; with the flag off, 403 reaches the
  // default case.
  if (response.status == 403 && rule.forbidden_is_auth) {
    return LlmError::auth(std::string(rule.auth_text));
  }
  switch (response.status) {
    case 401:
      return LlmError::auth(std::string(rule.auth_text));
    case 404:
      return LlmError::completion(CompletionError::model_not_found(common::utf8_lossy(body)));
    case 429:
      return LlmError::rate_limited(parse_retry_after_ms(response.headers));
    default:
      return ProviderHttpDetails::from_response(std::move(provider), std::move(endpoint),
                                                response.status, response.headers, body);
  }
}

LlmError stream_status_error(std::string provider, std::string endpoint, std::uint16_t status,
                             const HttpHeaders& headers, const StatusRule& rule) {
  if (status == 403 && rule.forbidden_is_auth) return LlmError::auth(std::string(rule.auth_text));
  switch (status) {
    case 401:
      return LlmError::auth(std::string(rule.auth_text));
    case 404:
      return LlmError::completion(
          CompletionError::model_not_found(std::string(rule.stream_not_found)));
    case 429:
      return LlmError::rate_limited(parse_retry_after_ms(headers));
    default:
      return ProviderHttpDetails::from_status(std::move(provider), std::move(endpoint), status,
                                              headers);
  }
}

}  // namespace vornek::llm
