/*
 * Builds the errors of the model layer and answers what wrappers ask of them. Each factory wraps
 * its arguments in one alternative of the variant, and message(), is_transient() and
 * retry_after_ms() later read that alternative back. An error's own data stays as the factory set
 * it; with_cause() adds only a link to an earlier error, which none of the three readers follows.
 */
#include "llm/llm_error.hpp"

#include <string_view>

#include "common/overloaded.hpp"

namespace vornek::llm {

// The alternative named in each factory fixes the variant index and so kind(). It has to be
// spelled out, because several alternatives hold just one string and the text alone could not tell
// them apart.
LlmError LlmError::auth(std::string message) {
  return LlmError(Auth{std::move(message)});
}
LlmError LlmError::rate_limited(std::optional<std::uint64_t> retry_after_ms) {
  return LlmError(RateLimited{retry_after_ms});
}
LlmError LlmError::timeout(std::uint64_t elapsed_ms) {
  return LlmError(Timeout{elapsed_ms});
}
LlmError LlmError::provider(std::string provider, std::string message,
                            std::optional<std::uint16_t> status) {
  return LlmError(Provider{std::move(provider), std::move(message), status});
}
LlmError LlmError::provider_http(ProviderHttpDetails details) {
  // ProviderHttp's constructor moves the details to the heap, which sets up the non-null box that
  // the readers below rely on.
  return LlmError(ProviderHttp(std::move(details)));
}
LlmError LlmError::invalid_input(std::string message) {
  return LlmError(InvalidInput{std::move(message)});
}
LlmError LlmError::content_policy(std::string message) {
  return LlmError(ContentPolicy{std::move(message)});
}
LlmError LlmError::unsupported(std::string message) {
  return LlmError(Unsupported{std::move(message)});
}
LlmError LlmError::serialization(std::string message) {
  return LlmError(Serialization{std::move(message)});
}
LlmError LlmError::request(std::string message) {
  return LlmError(Request{std::move(message)});
}
LlmError LlmError::completion(CompletionError error) {
  return LlmError(Completion{std::move(error)});
}
LlmError LlmError::compute(ComputeError error) {
  return LlmError(Compute{std::move(error)});
}
LlmError LlmError::media(MediaError error) {
  return LlmError(Media{std::move(error)});
}
LlmError LlmError::tool(std::string message) {
  return LlmError(Tool{std::move(message)});
}
LlmError LlmError::caller(std::string message, std::optional<std::string> context) {
  return LlmError(Caller{std::move(message), std::move(context)});
}

LlmError LlmError::model_not_found() {
  return completion(CompletionError::model_not_found("model not found"));
}

std::string LlmError::message() const {
  // Copies both views into an owning string, so the result stays valid even when `text` refers to
  // a temporary made for the call.
  auto prefixed = [](std::string_view prefix, std::string_view text) {
    std::string out(prefix);
    out += text;
    return out;
  };
  // There is no catch-all here: a new alternative does not compile until it is given a sentence.
  return std::visit(
      common::Overloaded{
          [&](const Auth& v) { return prefixed("authentication failed: ", v.message); },
          [](const RateLimited& v) {
            // A wait of 1500 gives "rate limited: retry after 1500ms"; without one the text ends
            // at "rate limited".
            std::string out = "rate limited";
            if (v.retry_after_ms)
              out += ": retry after " + std::to_string(*v.retry_after_ms) + "ms";
            return out;
          },
          [](const Timeout& v) { return "timed out after " + std::to_string(v.elapsed_ms) + "ms"; },
          // The status stays out of the text: the binding shows it as a property.
          [](const Provider& v) { return v.provider + " error: " + v.message; },
          [](const ProviderHttp& v) {
            // Dereferenced unchecked, so message() must not be called on an error that has been
            // moved from. The same holds for the two readers below.
            const ProviderHttpDetails& d = *v.details;
            return d.provider + " HTTP " + std::to_string(d.status) + " at " + d.endpoint + ": " +
                   format_provider_http_tail(d.detail, d.raw_body, d.request_id);
          },
          [&](const InvalidInput& v) { return prefixed("invalid input: ", v.message); },
          [&](const ContentPolicy& v) { return prefixed("content policy violation: ", v.message); },
          [&](const Unsupported& v) { return prefixed("unsupported: ", v.message); },
          [&](const Serialization& v) { return prefixed("serialization error: ", v.message); },
          [&](const Request& v) { return prefixed("request failed: ", v.message); },
          [&](const Completion& v) { return prefixed("completion error: ", v.error.message()); },
          [&](const Compute& v) { return prefixed("compute error: ", v.error.message()); },
          [&](const Media& v) { return prefixed("media error: ", v.error.message()); },
          [&](const Tool& v) { return prefixed("tool error: ", v.message); },
          [](const Caller& v) {
            // Message "boom" with context "on_token" gives "caller error in `on_token`: boom";
            // without a context it is "caller error: boom".
            std::string out = "caller error";
            if (v.context) out += " in `" + *v.context + "`";
            out += ": ";
            out += v.message;
            return out;
          },
      },
      data_);
}

bool LlmError::is_transient() const noexcept {
  // Overload resolution prefers the lambdas with an exact type to the generic one, which takes the
  // remaining kinds. A new alternative therefore compiles without a change here and counts as
  // permanent until it gets its own lambda.
  return std::visit(common::Overloaded{
                        [](const RateLimited&) { return true; },
                        [](const Timeout&) { return true; },
                        [](const Request&) { return true; },
                        // No status: the failure did not come from a reply that refused the
                        // request, so another attempt may get through.
                        [](const Provider& v) { return !v.status || *v.status >= 500; },
                        [](const ProviderHttp& v) {
                          // A status is present in every such error: 429 and 503 are worth another
                          // attempt, 404 is not.
                          return v.details->status == 429 || v.details->status >= 500;
                        },
                        [](const Compute& v) { return v.error.is_transient(); },
                        [](const auto&) { return false; },
                    },
                    data_);
}

std::optional<std::uint64_t> LlmError::retry_after_ms() const noexcept {
  // A rate limit without a stated wait gives nullopt, the same answer as a kind that carries no
  // wait, so callers need their own delay for both.
  if (const auto* v = get<RateLimited>()) return v->retry_after_ms;
  if (const auto* v = get<ProviderHttp>()) return v->details->retry_after_ms;
  return std::nullopt;
}

LlmError LlmError::with_cause(LlmError earlier) && {
  // `earlier` brings its own cause along, so chains grow by nesting: b with cause a, then c with
  // cause b, reads c, b, a through cause(). The link points to a const error, which copies of this
  // one share.
  cause_ = std::make_shared<const LlmError>(std::move(earlier));
  return std::move(*this);
}

}  // namespace vornek::llm
