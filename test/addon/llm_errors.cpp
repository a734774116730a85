// Exports that build each variant of the model error and hand it to JavaScript through the
// module's mapping, so that tests see exactly what a failed model call would reject with.
#include <optional>
#include <string>
#include <vector>

#include "llm/llm_error.hpp"
#include "napi/module_register.hpp"
#include "node/errors/llm_error.hpp"
#include "test_support.hpp"

namespace vornek::test {

namespace {

using llm::LlmError;
using napi::Error;

// For mistakes in the spec itself, which reach JavaScript as InvalidArg and so stay apart from the
// model error that the spec describes.
Error spec_error(std::string text) {
  return Error(napi::Status::InvalidArg, std::move(text));
}

}  // namespace

// Declared ahead because llm_error_from_spec calls it before its definition. It builds one error
// without its cause; following `cause` is left to the caller.
Result<LlmError> llm_error_of_variant(napi::Object& spec);

// A spec may name an earlier error under `cause`, itself a spec.
Result<LlmError> llm_error_from_spec(napi_env env, napi_value value) {
  napi::Object spec(env, value);
  // The outer error is built first, so a bad outer variant is reported before `cause` is looked
  // at. For {variant: "Auth", cause: {variant: "Timeout", ms: 5}} this makes the auth error, the
  // recursion makes timeout(5), and the last line joins them.
  auto error = llm_error_of_variant(spec);
  if (!error) return error;
  auto cause = spec.get_raw("cause");
  if (!cause) return std::unexpected(std::move(cause.error()));
  // Two layers: the outer result says whether the property could be read, the inner optional
  // whether it is there. Without a cause the error goes back as built.
  if (!*cause) return error;
  auto earlier = llm_error_from_spec(env, **cause);
  if (!earlier) return earlier;
  // Both errors are moved from, so neither may be used after this line.
  return std::move(*error).with_cause(std::move(*earlier));
}

// The success value of this Result is itself an error, the one described. The failure side means
// that the spec could not be read, and callers must keep the two apart.
Result<LlmError> llm_error_of_variant(napi::Object& spec) {
  auto variant = spec.get<std::string>("variant");
  if (!variant) return std::unexpected(std::move(variant.error()));
  if (!*variant) return std::unexpected(spec_error("spec.variant is required"));
  auto message = spec.get<std::string>("message");
  if (!message) return std::unexpected(std::move(message.error()));
  // Read before the variant is chosen, so a message that cannot be read fails even for variants
  // that don't use it, such as Timeout. A missing one becomes the empty string.
  const std::string text = message->value_or("");
  const std::string& kind = **variant;

  if (kind == "Auth") return LlmError::auth(text);
  if (kind == "RateLimited" || kind == "Timeout") {
    auto ms = spec.get<double>("ms");
    if (!ms) return std::unexpected(std::move(ms.error()));
    // JavaScript numbers arrive as doubles and the fraction is dropped: 1500.9 becomes 1500. A
    // missing `ms` stays empty for RateLimited, which can carry no delay, but becomes 0 for
    // Timeout, which needs a number.
    std::optional<std::uint64_t> whole;
    if (*ms) whole = static_cast<std::uint64_t>(**ms);
    if (kind == "RateLimited") return LlmError::rate_limited(whole);
    return LlmError::timeout(whole.value_or(0));
  }
  if (kind == "Provider" || kind == "ProviderHttp") {
    auto provider = spec.get<std::string>("provider");
    if (!provider) return std::unexpected(std::move(provider.error()));
    auto status = spec.get<std::uint32_t>("status");
    if (!status) return std::unexpected(std::move(status.error()));
    // Stays empty without a status, so that Provider can tell "no status" from a given one such as
    // 429. The two ProviderHttp forms below take a plain number and get 0 instead.
    std::optional<std::uint16_t> code;
    if (*status) code = static_cast<std::uint16_t>(**status);
    if (kind == "Provider") return LlmError::provider(provider->value_or(""), text, code);
    auto endpoint = spec.get<std::string>("endpoint");
    if (!endpoint) return std::unexpected(std::move(endpoint.error()));
    auto header_rows = spec.get<std::vector<std::vector<std::string>>>("headers");
    if (!header_rows) return std::unexpected(std::move(header_rows.error()));
    // A list of pairs rather than a map, so repeated header names and their order survive.
    std::vector<std::pair<std::string, std::string>> headers;
    for (auto& row : header_rows->value_or(std::vector<std::vector<std::string>>{})) {
      // One row of any other length, such as ["a"] or ["a", "b", "c"], rejects the whole spec
      // instead of being skipped.
      if (row.size() != 2) return std::unexpected(spec_error("a header is [name, value]"));
      headers.emplace_back(std::move(row[0]), std::move(row[1]));
    }
    auto body = spec.get<std::string>("body");
    if (!body) return std::unexpected(std::move(body.error()));
    // Without a body the reply is a streamed one, whose body is never read.
    if (*body) {
      // Chosen by the presence of `body`, not by its length, so an empty text still takes this
      // path.
      return llm::ProviderHttpDetails::from_response(provider->value_or(""), endpoint->value_or(""),
                                                     code.value_or(0), headers, **body);
    }
    return llm::ProviderHttpDetails::from_status(provider->value_or(""), endpoint->value_or(""),
                                                 code.value_or(0), headers);
  }
  if (kind == "InvalidInput") return LlmError::invalid_input(text);
  if (kind == "ContentPolicy") return LlmError::content_policy(text);
  if (kind == "Unsupported") return LlmError::unsupported(text);
  if (kind == "Serialization") return LlmError::serialization(text);
  if (kind == "Request") return LlmError::request(text);
  if (kind == "Completion") return LlmError::completion(llm::CompletionError::stream(text));
  // Only the message comes from the spec; the other arguments are fixed, so a test cannot vary
  // them from JavaScript.
  if (kind == "Compute") return LlmError::compute(llm::ComputeError::job_failed(text, {}, true));
  if (kind == "Media") return LlmError::media(llm::MediaError::invalid(text));
  if (kind == "Tool") return LlmError::tool(text);
  if (kind == "Caller") {
    auto context = spec.get<std::string>("context");
    if (!context) return std::unexpected(std::move(context.error()));
    // Passed on as an optional, so a missing context stays distinct from an empty one.
    return LlmError::caller(text, *context);
  }
  // Names are compared exactly, so "auth" in lower case ends here as well.
  return std::unexpected(spec_error("unknown variant " + kind));
}

namespace {

// makeLlmError(spec): the JavaScript error of the described model error, returned.
Result<napi_value> js_make_llm_error(napi_env env, napi_callback_info info) {
  auto call = args<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto error = llm_error_from_spec(env, call->args[0]);
  // A bad spec is thrown even by this export, which otherwise returns its error as a value.
  if (!error) return std::unexpected(std::move(error.error()));
  return node::errors::llm_error_to_napi(*error).to_napi_value(env);
}

// throwLlmError(spec): throws it, as a failed call of the module would.
Result<napi_value> js_throw_llm_error(napi_env env, napi_callback_info info) {
  auto call = args<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto error = llm_error_from_spec(env, call->args[0]);
  if (!error) return std::unexpected(std::move(error.error()));
  // The same mapping as in makeLlmError, but sent down the failure path. A bad spec leaves by that
  // path too, so a test has to look at which error it caught.
  return std::unexpected(node::errors::llm_error_to_napi(*error));
}

}  // namespace

void register_llm_error_exports() {
  using napi::js_callback;
  using napi::register_function_export;
  register_function_export("makeLlmError", js_callback<js_make_llm_error>);
  register_function_export("throwLlmError", js_callback<js_throw_llm_error>);
}

}  // namespace vornek::test
