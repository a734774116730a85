#include "llm/provider_http_details.hpp"

#include <charconv>
#include <clocale>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "common/ascii_case.hpp"
#include "common/utf8.hpp"
#include "llm/error_body.hpp"
#include "llm/llm_error.hpp"

namespace vornek::llm {

namespace {

// At most this many bytes of a reply body are kept in the details; the rest is counted.
constexpr std::size_t kRawBodyLimit = 4096;
// At most this many characters of the raw body end an error's text.
constexpr std::size_t kTailChars = 200;

// The whole text as a decimal number: optional sign, digits with an optional fraction and
// exponent, or the words for infinity and not-a-number. Nothing may surround it.
std::optional<double> parse_decimal(std::string_view text) {
  std::string_view digits = text;
  // from_chars takes a minus sign but not a plus sign.
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits.front() == '-') return std::nullopt;
  }
  if (digits.empty()) return std::nullopt;
  double value = 0;
  const char* end = digits.data() + digits.size();
  const auto parsed = std::from_chars(digits.data(), end, value, std::chars_format::general);
  if (parsed.ptr != end) return std::nullopt;
  if (parsed.ec == std::errc::result_out_of_range) {
    // The syntax is right but the value does not fit: strtod rounds it to infinity or zero
    // the way a plain conversion does. The "C" locale keeps "." the decimal point whatever
    // locale the host process set.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
    const std::string copy(digits);
    return strtod_l(copy.c_str(), nullptr, c_locale);
  }
  if (parsed.ec != std::errc{}) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::uint64_t> parse_retry_after_ms(ProviderHttpHeaders headers) {
  for (const auto& [name, value] : headers) {
    if (!common::equals_ascii_nocase(name, "retry-after")) continue;
    // Only the first such header counts, whatever it holds.
    const auto seconds = parse_decimal(value);
    if (!seconds || !(*seconds >= 0) || *seconds == std::numeric_limits<double>::infinity())
      return std::nullopt;
    const double ms = *seconds * 1000.0;
    // 2^64: the first product that no longer fits.
    if (ms >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(ms);
  }
  return std::nullopt;
}

std::optional<std::string> extract_request_id(ProviderHttpHeaders headers) {
  for (std::string_view wanted : {"x-fal-request-id", "x-request-id", "request-id"}) {
    for (const auto& [name, value] : headers) {
      if (common::equals_ascii_nocase(name, wanted)) return value;
    }
  }
  return std::nullopt;
}

std::string_view first_chars(std::string_view text, std::size_t limit) {
  std::size_t seen = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
    if (seen == limit) return text.substr(0, at);
    ++seen;
  }
  return text;
}

std::string format_provider_http_tail(const std::optional<std::string>& detail,
                                      std::string_view raw_body,
                                      const std::optional<std::string>& request_id) {
  std::string out = detail ? *detail : std::string(first_chars(raw_body, kTailChars));
  if (request_id) out += " (request-id=" + *request_id + ")";
  return out;
}

LlmError ProviderHttpDetails::from_response(std::string provider, std::string endpoint,
                                            std::uint16_t status, ProviderHttpHeaders headers,
                                            std::string_view body) {
  std::string text = common::utf8_lossy(body);
  auto detail = ProviderErrorBody::message(text);
  return LlmError::provider_http(ProviderHttpDetails{
      .provider = std::move(provider),
      .status = status,
      .endpoint = std::move(endpoint),
      .request_id = extract_request_id(headers),
      .detail = std::move(detail),
      .raw_body = truncate_reply_body(std::move(text)),
      .retry_after_ms = parse_retry_after_ms(headers),
  });
}

LlmError ProviderHttpDetails::from_status(std::string provider, std::string endpoint,
                                          std::uint16_t status, ProviderHttpHeaders headers) {
  return LlmError::provider_http(ProviderHttpDetails{
      .provider = std::move(provider),
      .status = status,
      .endpoint = std::move(endpoint),
      .request_id = extract_request_id(headers),
      .detail = std::nullopt,
      .raw_body = {},
      .retry_after_ms = parse_retry_after_ms(headers),
  });
}

std::string truncate_reply_body(std::string text) {
  if (text.size() <= kRawBodyLimit) return text;
  std::size_t cut = kRawBodyLimit;
  // Back to the start of the character that byte 4096 falls in.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  const std::size_t dropped = text.size() - cut;
  text.resize(cut);
  text += " ... [truncated " + std::to_string(dropped) + " bytes]";
  return text;
}

}  // namespace vornek::llm
