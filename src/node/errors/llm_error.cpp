#include "node/errors/llm_error.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <string_view>

#include "llm/llm_error.hpp"

namespace vornek::node::errors {

namespace {

// The class of each variant, in the variants' order.
constexpr std::array<std::string_view, std::variant_size_v<llm::LlmError::Data>> kLlmErrorClasses =
    {
        "AuthError",           // Auth
        "RateLimitError",      // RateLimited
        "TimeoutError",        // Timeout
        "ProviderError",       // Provider
        "ProviderError",       // ProviderHttp
        "ValidationError",     // InvalidInput
        "ContentPolicyError",  // ContentPolicy
        "UnsupportedError",    // Unsupported
        "VornekError",         // Serialization
        "VornekError",         // Request
        "VornekError",         // Completion
        "VornekError",         // Compute
        "VornekError",         // Media
        "VornekError",         // Tool
        "VornekError",         // Caller
};

// A JavaScript property holds a signed 64-bit integer: larger delays are shown as its maximum.
std::int64_t clamp_to_int64(std::uint64_t value) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(value > kMax ? kMax : value);
}

napi::Error llm_error_to_napi_at(const llm::LlmError& error, int depth) {
  napi::Error out(napi::Status::GenericFailure, error.message());
  out.class_name = kLlmErrorClasses[static_cast<std::size_t>(error.kind())];
  if (const auto* v = error.get<llm::LlmError::Provider>()) {
    out.properties.push_back({"provider", v->provider});
    if (v->status) out.properties.push_back({"status", std::int64_t{*v->status}});
  } else if (const auto* v = error.get<llm::LlmError::ProviderHttp>()) {
    const llm::ProviderHttpDetails& d = *v->details;
    out.properties.push_back({"provider", d.provider});
    out.properties.push_back({"status", std::int64_t{d.status}});
    out.properties.push_back({"endpoint", d.endpoint});
    if (d.request_id) out.properties.push_back({"requestId", *d.request_id});
    if (d.detail) out.properties.push_back({"detail", *d.detail});
    if (d.retry_after_ms)
      out.properties.push_back({"retryAfterMs", clamp_to_int64(*d.retry_after_ms)});
  }
  // The errors of earlier attempts become the JavaScript `cause` chain, each typed as itself.
  if (const llm::LlmError* earlier = error.cause();
      earlier != nullptr && depth < napi::Error::kMaxCauseDepth) {
    out.cause = std::make_unique<napi::Error>(llm_error_to_napi_at(*earlier, depth + 1));
    out.typed_cause = true;
  }
  return out;
}

}  // namespace

napi::Error llm_error_to_napi(const llm::LlmError& error) { return llm_error_to_napi_at(error, 0); }

}  // namespace vornek::node::errors
