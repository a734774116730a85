/*
 * Carries token counts and request timings into JavaScript as class instances and, for the counts,
 * also as a plain object. The table `kCounts` pairs JavaScript keys with members of
 * `llm::TokenUsage`: the constructor and the plain-object writer loop over it, while the getters
 * pick rows by index. Timings do without a table, being three optionals read by name. An absent
 * timing stays unset, whereas an absent optional count becomes 0.
 */
#include "node/types/usage.hpp"

#include "napi/class_builder.hpp"
#include "napi/values/fields.hpp"
#include "napi/values/optional.hpp"
#include "napi/values/result_object.hpp"
#include "node/types/members.hpp"

namespace vornek::node::types {
namespace {

using napi::Result;

// The counts in the order of the options object, the getters and the plain object.
struct Count {
  const char* key;
  std::uint32_t llm::TokenUsage::*field;
};
// Row positions carry meaning: rows 0 to 2 are the required counts, and `token_count<I>` addresses
// a row by number. Moving a row would make a getter return another count without a compile error,
// since the fields share one type.
constexpr Count kCounts[] = {
    {"promptTokens", &llm::TokenUsage::prompt_tokens},
    {"completionTokens", &llm::TokenUsage::completion_tokens},
    {"totalTokens", &llm::TokenUsage::total_tokens},
    {"reasoningTokens", &llm::TokenUsage::reasoning_tokens},
    {"cachedInputTokens", &llm::TokenUsage::cached_input_tokens},
    {"audioInputTokens", &llm::TokenUsage::audio_input_tokens},
    {"audioOutputTokens", &llm::TokenUsage::audio_output_tokens},
};
constexpr std::size_t kRequiredCounts = 3;

Result<napi_value> token_usage_constructor(napi_env env, napi_callback_info info) {
  // An instance made from native code, as in `token_usage_instance`, brings its own value, so no
  // options are read.
  if (napi::constructing_from_native()) return nullptr;
  auto call = read_constructor_call<JsTokenUsageClass>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  napi::FieldReader read(env, call->args[0], "TokenUsageOptions");
  llm::TokenUsage usage;
  // {promptTokens: 10, completionTokens: 5, totalTokens: 15} satisfies rows 0 to 2 and leaves rows
  // 3 to 6 at 0; without `totalTokens` the read fails at row 2.
  for (std::size_t i = 0; i < std::size(kCounts); ++i) {
    const Count& count = kCounts[i];
    if (i < kRequiredCounts) {
      auto value = read.required<std::uint32_t>(count.key);
      if (!value) return std::unexpected(std::move(value.error()));
      usage.*count.field = *value;
    } else {
      auto value = read.optional<std::uint32_t>(count.key);
      if (!value) return std::unexpected(std::move(value.error()));
      // `value` is a result around an optional: a failed conversion has returned above, while an
      // absent key is a success that yields 0. Afterwards a getter cannot tell an absent count
      // from a given 0.
      usage.*count.field = value->value_or(0);
    }
  }
  auto wrapped = napi::wrap_constructed(env, call->this_value, JsTokenUsageClass{usage});
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  return nullptr;
}

// The row is a template argument because `member_callback` needs a separate function for each
// getter; `token_count<4>`, for example, reads the cached input tokens.
template <std::size_t I>
Result<napi_value> token_count(napi_env env, const JsTokenUsageClass& self) {
  return napi::to_napi(env, self.usage.*kCounts[I].field);
}

Result<napi_value> request_timing_constructor(napi_env env, napi_callback_info info) {
  if (napi::constructing_from_native()) return nullptr;
  auto call = read_constructor_call<JsRequestTimingClass>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  napi::FieldReader read(env, call->args[0], "RequestTimingOptions");
  auto queue = read.optional<std::int64_t>("queueMs");
  if (!queue) return std::unexpected(std::move(queue.error()));
  auto execution = read.optional<std::int64_t>("executionMs");
  if (!execution) return std::unexpected(std::move(execution.error()));
  auto total = read.optional<std::int64_t>("totalMs");
  if (!total) return std::unexpected(std::move(total.error()));
  // The values go in by position, in the declaration order queue, execution, total. All three have
  // the same type, so a mix-up would compile.
  auto wrapped = napi::wrap_constructed(env, call->this_value,
                                        JsRequestTimingClass{*queue, *execution, *total});
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  return nullptr;
}

template <std::optional<std::int64_t> JsRequestTimingClass::*Field>
Result<napi_value> timing_value(napi_env env, const JsRequestTimingClass& self) {
  return napi::to_napi(env, self.*Field);
}

}  // namespace

Result<napi_value> token_usage_to_js_object(napi_env env, const llm::TokenUsage& usage) {
  napi::ResultObject out(env);
  for (std::size_t i = 0; i < kRequiredCounts; ++i)
    out.required(kCounts[i].key, usage.*kCounts[i].field);
  // The optional is built from a plain number and is therefore always set: a count of 0 is written
  // as 0 and its key is not left out.
  for (std::size_t i = kRequiredCounts; i < std::size(kCounts); ++i)
    out.optional(kCounts[i].key, std::optional<std::uint32_t>(usage.*kCounts[i].field));
  return out.finish();
}

Result<napi_value> token_usage_instance(napi_env env, const llm::TokenUsage& usage) {
  return napi::instance_from_native(env, JsTokenUsageClass{usage});
}

void register_usage_classes() {
  constexpr auto token_usage = napi::class_id_of<JsTokenUsageClass>();
  constexpr auto request_timing = napi::class_id_of<JsRequestTimingClass>();
  napi::declare_class(token_usage, JsTokenUsageClass::kJsName);
  napi::declare_class(request_timing, JsRequestTimingClass::kJsName);
  // The keys are spelled out here and must agree with the row numbers of `kCounts`. The list is
  // alphabetical, so the numbers do not ascend.
  napi::ClassBlock(token_usage, JsTokenUsageClass::kJsName)
      .getter("audioInputTokens", member_callback<JsTokenUsageClass, token_count<5>>)
      .getter("audioOutputTokens", member_callback<JsTokenUsageClass, token_count<6>>)
      .getter("cachedInputTokens", member_callback<JsTokenUsageClass, token_count<4>>)
      .getter("completionTokens", member_callback<JsTokenUsageClass, token_count<1>>)
      .constructor(napi::js_callback<token_usage_constructor>)
      .getter("promptTokens", member_callback<JsTokenUsageClass, token_count<0>>)
      .getter("reasoningTokens", member_callback<JsTokenUsageClass, token_count<3>>)
      .getter("totalTokens", member_callback<JsTokenUsageClass, token_count<2>>)
      .commit();
  napi::ClassBlock(request_timing, JsRequestTimingClass::kJsName)
      .constructor(napi::js_callback<request_timing_constructor>)
      .getter(
          "executionMs",
          member_callback<JsRequestTimingClass, timing_value<&JsRequestTimingClass::execution_ms>>)
      .getter("queueMs",
              member_callback<JsRequestTimingClass, timing_value<&JsRequestTimingClass::queue_ms>>)
      .getter("totalMs",
              member_callback<JsRequestTimingClass, timing_value<&JsRequestTimingClass::total_ms>>)
      .commit();
}

}  // namespace vornek::node::types
