/*
 * Exposes token counting to JavaScript as two functions and three classes, and registers the chat
 * message class and role export along with them. TokenCounter refuses every count, EstimateCounter
 * divides the work between its own ratio and the shared estimators, and TiktokenCounter asks an
 * encoding chosen by model. Members follow one path: read the call, unwrap `this`, convert the
 * argument, compute, and narrow the count for JavaScript. Errors travel as Results until
 * js_callback or member_callback hands them over.
 */
#include "node/types/token_counters.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "llm/tokens/tiktoken_counter.hpp"
#include "llm/tokens/token_estimate.hpp"
#include "napi/class_builder.hpp"
#include "napi/member_call.hpp"
#include "napi/module_register.hpp"
#include "napi/values/optional.hpp"
#include "node/errors/llm_error.hpp"
#include "node/types/chat_message.hpp"
#include "node/types/members.hpp"
#include "node/types/message_lists.hpp"

namespace vornek::node::types {
namespace {

using napi::Result;

//! `TokenCounter`: a base for counters written in JavaScript; it counts nothing itself.
struct JsTokenCounter {
  static constexpr std::string_view kJsName = "TokenCounter";
  static constexpr std::string_view kNativePath = "vornek_node::types::tokens::JsTokenCounter";
};

// Each instance carries its own ratio and context size. The values here are what the constructor
// starts from; withRatio replaces both.
struct JsEstimateCounter {
  static constexpr std::string_view kJsName = "EstimateCounter";
  static constexpr std::string_view kNativePath = "vornek_node::types::tokens::JsEstimateCounter";
  double chars_per_token = llm::tokens::kDefaultCharsPerToken;
  std::uint32_t context_size = 128000;
};

// Members dereference the pointer without testing it, so an instance must have its counter set
// before it is wrapped, as forModel does.
struct JsTiktokenCounter {
  static constexpr std::string_view kJsName = "TiktokenCounter";
  static constexpr std::string_view kNativePath = "vornek_node::types::tokens::JsTiktokenCounter";
  //! Immutable and shared: its encoding tables are the process's one copy.
  std::shared_ptr<const llm::tokens::TiktokenCounter> counter;
};

// Every count crosses as the low 32 bits of the native count.
Result<napi_value> token_count_to_js(napi_env env, std::uint64_t count) {
  // Wraps rather than saturates: 4294967301 (2^32 + 5) arrives as 5. Do any arithmetic on the
  // 64-bit count before calling this.
  return napi::to_napi(env, static_cast<std::uint32_t>(count));
}

// The comparison comes first because the unsigned subtraction would wrap below zero. With a
// context of 128000, 1000 used leaves 127000, while 128000 or 130000 used leaves 0.
std::uint64_t tokens_left(std::uint64_t context_size, std::uint64_t used) {
  return used < context_size ? context_size - used : 0;
}

// The functions: the optional second argument must convert when given; it changes nothing.

Result<napi_value> js_estimate_tokens(napi_env env, napi_callback_info info) {
  auto call = napi::read_call_info<2>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  // Arguments convert left to right, so when both are bad the error is about the text.
  auto text = napi::from_napi<std::string>(env, call->args[0]);
  if (!text) return std::unexpected(std::move(text.error()));
  auto ignored = napi::from_napi<std::optional<std::uint32_t>>(env, call->args[1]);
  if (!ignored) return std::unexpected(std::move(ignored.error()));
  // Uses the same estimator and ratio as countTokens on an EstimateCounter built with its
  // constructor, so the two agree for the same text.
  return token_count_to_js(
      env, llm::tokens::estimate_text_tokens(*text, llm::tokens::kDefaultCharsPerToken));
}

Result<napi_value> js_count_message_tokens(napi_env env, napi_callback_info info) {
  auto call = napi::read_call_info<2>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto messages = chat_messages_from_js(env, call->args[0]);
  if (!messages) return std::unexpected(std::move(messages.error()));
  auto ignored = napi::from_napi<std::optional<std::uint32_t>>(env, call->args[1]);
  if (!ignored) return std::unexpected(std::move(ignored.error()));
  return token_count_to_js(
      env, llm::tokens::estimate_message_tokens(*messages, llm::tokens::kDefaultCharsPerToken));
}

// TokenCounter: each member unwraps `this` and converts its argument before it refuses.

napi::Error override_required(std::string_view member) {
  // For countTokens the message reads "subclass must override countTokens()".
  return napi::Error(napi::Status::GenericFailure,
                     std::string("subclass must override ") + std::string(member) + "()");
}

Result<napi_value> token_counter_context_size(napi_env, JsTokenCounter&) {
  return std::unexpected(override_required("contextSize"));
}

// Shared body of the refusing members; it has no successful outcome. The converted argument is
// dropped, and converting it only decides which error the caller sees: a bad argument gives the
// conversion error, a good one the override error. No refusal calls another member, so a subclass
// that overrides countMessageTokens alone still gets the error from remainingTokens.
template <auto Convert>
Result<napi_value> token_counter_refusal(napi_env env, napi_callback_info info,
                                         std::string_view member) {
  auto call = napi::read_call_info<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto self = napi::unwrap_this<JsTokenCounter>(env, call->this_value);
  if (!self) return std::unexpected(std::move(self.error()));
  auto argument = Convert(env, call->args[0]);
  if (!argument) return std::unexpected(std::move(argument.error()));
  return std::unexpected(override_required(member));
}

Result<napi_value> token_counter_count_tokens(napi_env env, napi_callback_info info) {
  return token_counter_refusal<&napi::from_napi<std::string>>(env, info, "countTokens");
}
Result<napi_value> token_counter_count_message_tokens(napi_env env, napi_callback_info info) {
  return token_counter_refusal<read_chat_message_list>(env, info, "countMessageTokens");
}
Result<napi_value> token_counter_remaining_tokens(napi_env env, napi_callback_info info) {
  return token_counter_refusal<read_chat_message_list>(env, info, "remainingTokens");
}

// EstimateCounter.

Result<napi_value> estimate_counter_constructor(napi_env env, napi_callback_info info) {
  // When native code is making the instance, this returns before reading arguments or wrapping a
  // counter. Without it, an instance from withRatio would be given a default counter here, not the
  // one the factory was handed.
  if (napi::constructing_from_native()) return nullptr;
  auto call = read_constructor_call<JsEstimateCounter>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto context_size = napi::from_napi<std::optional<std::uint32_t>>(env, call->args[0]);
  if (!context_size) return std::unexpected(std::move(context_size.error()));
  JsEstimateCounter counter;
  // This tests whether a size was given, not its value, so an explicit 0 is kept and
  // remainingTokens then always answers 0.
  if (*context_size) counter.context_size = **context_size;
  auto wrapped = napi::wrap_constructed(env, call->this_value, counter);
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  // A null handle reads as undefined in JavaScript, so `new` yields the constructed `this`.
  return nullptr;
}

// withRatio(contextSize, charsPerToken): the ratio is taken as given, zero and negatives too.
Result<napi_value> estimate_counter_with_ratio(napi_env env, napi_callback_info info) {
  auto call = napi::read_call_info<2>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  // Both arguments are required here, while the constructor lets the size be absent.
  auto context_size = napi::from_napi<std::uint32_t>(env, call->args[0]);
  if (!context_size) return std::unexpected(std::move(context_size.error()));
  auto ratio = napi::from_napi<double>(env, call->args[1]);
  if (!ratio) return std::unexpected(std::move(ratio.error()));
  return napi::factory_instance(
      *call, JsEstimateCounter{.chars_per_token = *ratio, .context_size = *context_size});
}

Result<napi_value> estimate_counter_context_size(napi_env env, JsEstimateCounter& self) {
  return napi::to_napi(env, self.context_size);
}

// The members that take one argument: `this`, then the argument, then the answer.
template <class T, class Argument, auto Convert, auto Answer>
Result<napi_value> counter_member(napi_env env, napi_callback_info info) {
  // The converter and the answer are template arguments, so each combination becomes its own plain
  // function, as a Node-API callback needs. A wrong `this` is reported before a bad argument. The
  // argument lives in this frame and is lent to Answer by reference, so an answer must not keep
  // it.
  auto call = napi::read_call_info<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto self = napi::unwrap_this<T>(env, call->this_value);
  if (!self) return std::unexpected(std::move(self.error()));
  Result<Argument> argument = Convert(env, call->args[0]);
  if (!argument) return std::unexpected(std::move(argument.error()));
  return Answer(env, **self, *argument);
}

Result<napi_value> estimate_counter_count_tokens(napi_env env, const JsEstimateCounter& self,
                                                 const std::string& text) {
  return token_count_to_js(env, llm::tokens::estimate_text_tokens(text, self.chars_per_token));
}
Result<napi_value> estimate_counter_count_messages(napi_env env, const JsEstimateCounter& self,
                                                   const std::vector<llm::ChatMessage>& messages) {
  return token_count_to_js(env,
                           llm::tokens::estimate_message_tokens(messages, self.chars_per_token));
}
Result<napi_value> estimate_counter_remaining(napi_env env, const JsEstimateCounter& self,
                                              const std::vector<llm::ChatMessage>& messages) {
  // The subtraction uses the full 64-bit count, and only the remainder is narrowed. Narrowed
  // first, a count of 4294967297 would become 1 and a full context would look almost empty.
  const std::uint64_t used = llm::tokens::estimate_message_tokens(messages, self.chars_per_token);
  return token_count_to_js(env, tokens_left(self.context_size, used));
}

// TiktokenCounter: only forModel makes instances.

Result<napi_value> tiktoken_counter_for_model(napi_env env, napi_callback_info info) {
  auto call = napi::read_call_info<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto model = napi::from_napi<std::string>(env, call->args[0]);
  if (!model) return std::unexpected(std::move(model.error()));
  // An error from the model lookup is an llm error, not a napi one, so it is translated before it
  // can be returned.
  auto counter = llm::tokens::TiktokenCounter::for_model(*model);
  if (!counter) return std::unexpected(errors::llm_error_to_napi(counter.error()));
  // The counter is moved into shared const storage, so copying the wrapper copies a pointer and
  // not the counter.
  return napi::factory_instance(
      *call,
      JsTiktokenCounter{std::make_shared<const llm::tokens::TiktokenCounter>(std::move(*counter))});
}

Result<napi_value> tiktoken_counter_context_size(napi_env env, JsTiktokenCounter& self) {
  return napi::to_napi(env, self.counter->context_window());
}

Result<napi_value> tiktoken_counter_count_tokens(napi_env env, const JsTiktokenCounter& self,
                                                 const std::string& text) {
  return token_count_to_js(env, self.counter->count_tokens(text));
}

// The encoding's count is never negative.
std::uint64_t tiktoken_message_count(const JsTiktokenCounter& self,
                                     const std::vector<llm::ChatMessage>& messages) {
  // The unsigned type matters to tokens_left: a negative value cast here would turn into a huge
  // count and always leave 0.
  return static_cast<std::uint64_t>(self.counter->count_message_tokens(messages));
}
Result<napi_value> tiktoken_counter_count_messages(napi_env env, const JsTiktokenCounter& self,
                                                   const std::vector<llm::ChatMessage>& messages) {
  return token_count_to_js(env, tiktoken_message_count(self, messages));
}
Result<napi_value> tiktoken_counter_remaining(napi_env env, const JsTiktokenCounter& self,
                                              const std::vector<llm::ChatMessage>& messages) {
  // As with EstimateCounter, the remainder is taken at full width and bottoms out at 0 once the
  // messages fill the window.
  return token_count_to_js(
      env, tokens_left(self.counter->context_window(), tiktoken_message_count(self, messages)));
}

// Builds the callback for a member that takes a string. The answer must accept the instance as
// const T& and the text as const std::string&; a mismatch fails at compile time.
template <class T, auto Answer>
constexpr napi_callback text_member =
    napi::js_callback<counter_member<T, std::string, &napi::from_napi<std::string>, Answer>>;
// The same for members that take a message list, so countMessageTokens and remainingTokens convert
// their argument identically in both working counters.
template <class T, auto Answer>
constexpr napi_callback messages_member = napi::js_callback<
    counter_member<T, std::vector<llm::ChatMessage>, chat_messages_from_js, Answer>>;

// Takes the id and the name from the same type, so a declaration cannot pair one counter's id with
// another's name.
template <napi::JsClass T>
void declare_counter_class() {
  napi::declare_class(napi::class_id_of<T>(), T::kJsName);
}

}  // namespace

// Declares the three counter classes, then commits their members and the two functions. Each
// ClassBlock must use the same class id and name as its declaration. The chat message class
// follows the same pattern, declared first and given its members last, with the role export
// between.
void register_token_counting_and_messages() {
  using napi::js_callback;
  declare_counter_class<JsTokenCounter>();
  declare_counter_class<JsEstimateCounter>();
  declare_counter_class<JsTiktokenCounter>();
  // The base has a constructor, though it counts nothing, because a JavaScript subclass must be
  // able to run super() before it touches `this`.
  napi::ClassBlock(napi::class_id_of<JsTokenCounter>(), JsTokenCounter::kJsName)
      .constructor(js_callback<types::empty_constructor<JsTokenCounter>>)
      .method("contextSize", member_callback<JsTokenCounter, token_counter_context_size>)
      .method("countMessageTokens", js_callback<token_counter_count_message_tokens>)
      .method("countTokens", js_callback<token_counter_count_tokens>)
      .method("remainingTokens", js_callback<token_counter_remaining_tokens>)
      .commit();
  napi::register_function_export("estimateTokens", js_callback<js_estimate_tokens>,
                                 "estimate_tokens");
  // Instances come from two places: the constructor, which keeps the default ratio, and the static
  // withRatio, which sets it.
  napi::ClassBlock(napi::class_id_of<JsEstimateCounter>(), JsEstimateCounter::kJsName)
      .constructor(js_callback<estimate_counter_constructor>)
      .method("contextSize", member_callback<JsEstimateCounter, estimate_counter_context_size>)
      .method("countMessageTokens",
              messages_member<JsEstimateCounter, estimate_counter_count_messages>)
      .method("countTokens", text_member<JsEstimateCounter, estimate_counter_count_tokens>)
      .method("remainingTokens", messages_member<JsEstimateCounter, estimate_counter_remaining>)
      .static_method("withRatio", js_callback<estimate_counter_with_ratio>)
      .commit();
  // No constructor is passed for this class, unlike the other two; the static forModel supplies
  // the counter that the members rely on.
  napi::ClassBlock(napi::class_id_of<JsTiktokenCounter>(), JsTiktokenCounter::kJsName)
      .method("contextSize", member_callback<JsTiktokenCounter, tiktoken_counter_context_size>)
      .method("countMessageTokens",
              messages_member<JsTiktokenCounter, tiktoken_counter_count_messages>)
      .method("countTokens", text_member<JsTiktokenCounter, tiktoken_counter_count_tokens>)
      .static_method("forModel", js_callback<tiktoken_counter_for_model>)
      .method("remainingTokens", messages_member<JsTiktokenCounter, tiktoken_counter_remaining>)
      .commit();
  napi::register_function_export("countMessageTokens", js_callback<js_count_message_tokens>,
                                 "count_message_tokens");
  declare_chat_message_class();
  register_js_role_export();
  commit_chat_message_members();
}

}  // namespace vornek::node::types
