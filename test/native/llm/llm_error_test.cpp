/*
 * Checks what an LlmError reports about itself: kind, exact text, transience and retry delay.
 * Factory calls build the errors, and table loops compare the answers with literals, so a change
 * of wording or of a status rule fails a row. The HTTP rows get their details from http_details,
 * which fixes provider and endpoint so that the expected text can be written out. CompletionError
 * is also checked alone, and the last test compares the details behind two copies, then overwrites
 * both in turn to show that neither follows the other.
 */
#include "llm/llm_error.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace llm_error_test {

using vornek::llm::CompletionError;
using vornek::llm::ComputeError;
using vornek::llm::LlmError;
using vornek::llm::MediaError;
using vornek::llm::ProviderHttpDetails;
using Kind = LlmError::Kind;

// The order of the arguments differs from that of the struct: status, detail, body, request id,
// delay. Those left out become an absent optional or an empty body. To reach the delay, a row has
// to fill the places before it, as in http_details(429, "slow down", "", std::nullopt, 2000).
ProviderHttpDetails http_details(std::uint16_t status, std::optional<std::string> detail = {},
                                 std::string raw_body = {},
                                 std::optional<std::string> request_id = {},
                                 std::optional<std::uint64_t> retry_after_ms = {}) {
  // Designated initializers must follow the order in which the struct declares its members, so
  // request_id has to stay before detail.
  return ProviderHttpDetails{.provider = "openai",
                             .status = status,
                             .endpoint = "https://api.example.test/v1/chat",
                             .request_id = std::move(request_id),
                             .detail = std::move(detail),
                             .raw_body = std::move(raw_body),
                             .retry_after_ms = retry_after_ms};
}

// Appends whole pieces, so a multi-byte character is not split; zero times gives an empty string.
// A two-byte character repeated 300 times is 600 bytes long, which the row on the shortened body
// relies on.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// One row per variant and per branch of its text, its transience and its retry-after.
TEST(LlmError, MessageTransienceAndRetryAfter) {
  constexpr auto kMaxU64 = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* label;
    LlmError error;
    Kind kind;
    std::string message;
    // Where a status is known, the border lies between 499 and 500: provider and HTTP errors are
    // final at 499 and transient at 500, with HTTP 429 as a transient case below it. A provider
    // error without a status is transient, and a failed compute job follows the flag given to
    // job_failed, false if left out.
    bool transient;
    // Absent and zero are different answers: rate_limited() has no delay, rate_limited(0) has one
    // of 0 ms. The delay does not depend on transience either: the HTTP 404 row keeps its 5 ms
    // although it is final, and a timeout is transient but reports none.
    std::optional<std::uint64_t> retry_after_ms;
  };
  // An HTTP error shows its detail if it has one, otherwise the raw body, cut by characters and
  // not by bytes. The row with 300 two-byte characters expects 200 of them, which is 400 bytes; a
  // cut after 200 bytes would show 100. A request id follows in brackets after either text.
  const Case cases[] = {
      {"auth", LlmError::auth("invalid key"), Kind::Auth, "authentication failed: invalid key",
       false, std::nullopt},
      {"auth, empty text keeps the blank", LlmError::auth(""), Kind::Auth,
       "authentication failed: ", false, std::nullopt},
      {"rate limited without a delay", LlmError::rate_limited(), Kind::RateLimited, "rate limited",
       true, std::nullopt},
      {"rate limited with a delay", LlmError::rate_limited(1500), Kind::RateLimited,
       "rate limited: retry after 1500ms", true, 1500},
      {"rate limited with a zero delay", LlmError::rate_limited(0), Kind::RateLimited,
       "rate limited: retry after 0ms", true, 0},
      {"rate limited with the largest delay", LlmError::rate_limited(kMaxU64), Kind::RateLimited,
       "rate limited: retry after 18446744073709551615ms", true, kMaxU64},
      {"timeout", LlmError::timeout(30000), Kind::Timeout, "timed out after 30000ms", true,
       std::nullopt},
      {"provider without status", LlmError::provider("ollama", "connection reset"), Kind::Provider,
       "ollama error: connection reset", true, std::nullopt},
      {"provider 404: the status is not shown", LlmError::provider("ollama", "no such model", 404),
       Kind::Provider, "ollama error: no such model", false, std::nullopt},
      {"provider 499", LlmError::provider("p", "m", 499), Kind::Provider, "p error: m", false,
       std::nullopt},
      {"provider 500", LlmError::provider("p", "m", 500), Kind::Provider, "p error: m", true,
       std::nullopt},
      {"provider 502", LlmError::provider("p", "m", 502), Kind::Provider, "p error: m", true,
       std::nullopt},
      {"http with detail ignores the body",
       LlmError::provider_http(http_details(400, "bad request", "{\"detail\":\"bad request\"}")),
       Kind::ProviderHttp, "openai HTTP 400 at https://api.example.test/v1/chat: bad request",
       false, std::nullopt},
      {"http with detail and request id",
       LlmError::provider_http(http_details(400, "bad request", "ignored", "req-7")),
       Kind::ProviderHttp,
       "openai HTTP 400 at https://api.example.test/v1/chat: bad request (request-id=req-7)", false,
       std::nullopt},
      {"http 503, empty body, no id", LlmError::provider_http(http_details(503)),
       Kind::ProviderHttp, "openai HTTP 503 at https://api.example.test/v1/chat: ", true,
       std::nullopt},
      {"http 503, body shown up to 200 characters",
       LlmError::provider_http(http_details(503, std::nullopt, repeat("\xC3\xA9", 300))),
       Kind::ProviderHttp,
       "openai HTTP 503 at https://api.example.test/v1/chat: " + repeat("\xC3\xA9", 200), true,
       std::nullopt},
      {"http 500, short body with request id",
       LlmError::provider_http(http_details(500, std::nullopt, "upstream down", "r1")),
       Kind::ProviderHttp,
       "openai HTTP 500 at https://api.example.test/v1/chat: upstream down (request-id=r1)", true,
       std::nullopt},
      {"http 429 carries its delay",
       LlmError::provider_http(http_details(429, "slow down", "", std::nullopt, 2000)),
       Kind::ProviderHttp, "openai HTTP 429 at https://api.example.test/v1/chat: slow down", true,
       2000},
      {"http 404 is final, delay or not",
       LlmError::provider_http(http_details(404, "gone", "", std::nullopt, 5)), Kind::ProviderHttp,
       "openai HTTP 404 at https://api.example.test/v1/chat: gone", false, 5},
      {"http 403", LlmError::provider_http(http_details(403, "forbidden")), Kind::ProviderHttp,
       "openai HTTP 403 at https://api.example.test/v1/chat: forbidden", false, std::nullopt},
      {"http 499", LlmError::provider_http(http_details(499, "x")), Kind::ProviderHttp,
       "openai HTTP 499 at https://api.example.test/v1/chat: x", false, std::nullopt},
      {"invalid input", LlmError::invalid_input("no messages"), Kind::InvalidInput,
       "invalid input: no messages", false, std::nullopt},
      {"content policy", LlmError::content_policy("flagged"), Kind::ContentPolicy,
       "content policy violation: flagged", false, std::nullopt},
      {"unsupported", LlmError::unsupported("audio input"), Kind::Unsupported,
       "unsupported: audio input", false, std::nullopt},
      {"serialization", LlmError::serialization("expected value at line 1 column 1"),
       Kind::Serialization, "serialization error: expected value at line 1 column 1", false,
       std::nullopt},
      {"request", LlmError::request("connection refused"), Kind::Request,
       "request failed: connection refused", true, std::nullopt},
      {"completion: empty response", LlmError::completion(CompletionError::empty_response()),
       Kind::Completion, "completion error: model returned no content", false, std::nullopt},
      {"completion: model not found",
       LlmError::completion(CompletionError::model_not_found("gpt-9")), Kind::Completion,
       "completion error: model not found: gpt-9", false, std::nullopt},
      {"completion: invalid response",
       LlmError::completion(CompletionError::invalid_response("no choices")), Kind::Completion,
       "completion error: invalid response: no choices", false, std::nullopt},
      {"completion: stream", LlmError::completion(CompletionError::stream("closed early")),
       Kind::Completion, "completion error: stream error: closed early", false, std::nullopt},
      {"compute: failed job, retryable",
       LlmError::compute(ComputeError::job_failed("worker lost", std::nullopt, true)),
       Kind::Compute, "compute error: job failed: worker lost", true, std::nullopt},
      {"compute: failed job, final", LlmError::compute(ComputeError::job_failed("bad prompt")),
       Kind::Compute, "compute error: job failed: bad prompt", false, std::nullopt},
      {"compute: cancelled", LlmError::compute(ComputeError::cancelled()), Kind::Compute,
       "compute error: job cancelled", false, std::nullopt},
      {"compute: quota", LlmError::compute(ComputeError::quota_exceeded("GPU minutes")),
       Kind::Compute, "compute error: quota exceeded: GPU minutes", false, std::nullopt},
      {"media: too large", LlmError::media(MediaError::too_large(30, 20)), Kind::Media,
       "media error: media too large: 30 bytes (max 20)", false, std::nullopt},
      {"media: invalid", LlmError::media(MediaError::invalid("not a PNG")), Kind::Media,
       "media error: invalid media: not a PNG", false, std::nullopt},
      {"tool", LlmError::tool("weather service down"), Kind::Tool,
       "tool error: weather service down", false, std::nullopt},
      {"caller with context", LlmError::caller("boom", "onToken"), Kind::Caller,
       "caller error in `onToken`: boom", false, std::nullopt},
      {"caller without context", LlmError::caller("boom"), Kind::Caller, "caller error: boom",
       false, std::nullopt},
      {"caller with an empty context", LlmError::caller("boom", ""), Kind::Caller,
       "caller error in ``: boom", false, std::nullopt},
  };
  for (const auto& c : cases) {
    // EXPECT does not end the test on a mismatch, so one run reports every failing row; the label
    // tells them apart, as the rows share the same checks.
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.is_transient(), c.transient);
    // An expected std::nullopt does not match a reported 0, since two optionals are equal when
    // both are empty or both hold equal values.
    EXPECT_EQ(c.error.retry_after_ms(), c.retry_after_ms);
  }
}

// Without the wrapper the text starts at the reason: model_not_found("m") gives "model not found:
// m", and LlmError puts "completion error: " in front of that.
TEST(LlmError, CompletionErrorMessages) {
  struct Case {
    CompletionError error;
    CompletionError::Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {CompletionError::empty_response(), CompletionError::Kind::EmptyResponse,
       "model returned no content"},
      {CompletionError::model_not_found("m"), CompletionError::Kind::ModelNotFound,
       "model not found: m"},
      {CompletionError::invalid_response(""), CompletionError::Kind::InvalidResponse,
       "invalid response: "},
      {CompletionError::stream("a\nb"), CompletionError::Kind::Stream, "stream error: a\nb"},
  };
  for (const auto& c : cases) {
    // The expected text doubles as the row's label, which works as long as no two rows expect the
    // same text.
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.message(), c.message);
  }
}

// The details live in a box of their own: a copy must not share it.
TEST(LlmError, CopiesOwnTheirDetails) {
  LlmError original = LlmError::provider_http(http_details(500, "first"));
  LlmError copy = original;
  const auto* a = original.get<LlmError::ProviderHttp>();
  const auto* b = copy.get<LlmError::ProviderHttp>();
  // ASSERT and not EXPECT, because the checks below dereference both pointers and the test has to
  // stop at a null one.
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Both checks are needed: different addresses alone would also pass for a copy that lost its
  // contents, and equal contents alone for a shared box.
  EXPECT_NE(a->details.get(), b->details.get());
  EXPECT_EQ(*a->details, *b->details);

  // Puts another kind in place of the copied HTTP details, so b is not read from here on. The
  // original must still give its old text.
  copy = LlmError::rate_limited(7);
  EXPECT_EQ(original.message(), "openai HTTP 500 at https://api.example.test/v1/chat: first");
  // The same in the other direction. The HTTP error was built without a delay, so the 7 can come
  // from the assignment alone.
  original = copy;
  EXPECT_EQ(original.retry_after_ms(), 7u);
}

}  // namespace llm_error_test
