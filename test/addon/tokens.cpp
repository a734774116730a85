// Exports that reach the engine's token counting, which JavaScript sees only through the
// counter classes: exact counts per encoding, compared in tests with a peer tokenizer.
#include <string>
#include <vector>

#include "llm/tokens/bpe_encoding.hpp"
#include "llm/tokens/tiktoken_counter.hpp"
#include "napi/module_register.hpp"
#include "node/errors/llm_error.hpp"
#include "test_support.hpp"

namespace vornek::test {

namespace {

using napi::from_napi;
using napi::to_napi;

// countTokens(encodingName, text): the number of tokens of the text, special tokens allowed.
Result<napi_value> js_count_tokens(napi_env env, napi_callback_info info) {
  auto call = args<2>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto name = from_napi<std::string>(env, call->args[0]);
  if (!name) return std::unexpected(std::move(name.error()));
  auto text = from_napi<std::string>(env, call->args[1]);
  if (!text) return std::unexpected(std::move(text.error()));
  const auto encoding = llm::tokens::encoding_name_from_text(*name);
  if (!encoding) {
    return std::unexpected(napi::Error(napi::Status::InvalidArg, "unknown encoding " + *name));
  }
  const auto count = llm::tokens::BpeEncoding::get(*encoding)->count(*text);
  return to_napi(env, static_cast<double>(count));
}

// modelCounter(model): [tokensPerMessage, tokensPerName, contextWindow] of the model's counter,
// or its model error thrown as the module would throw it.
Result<napi_value> js_model_counter(napi_env env, napi_callback_info info) {
  auto call = args<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto model = from_napi<std::string>(env, call->args[0]);
  if (!model) return std::unexpected(std::move(model.error()));
  const auto counter = llm::tokens::TiktokenCounter::for_model(*model);
  if (!counter) return std::unexpected(node::errors::llm_error_to_napi(counter.error()));
  return to_napi(env, std::vector<double>{static_cast<double>(counter->tokens_per_message()),
                                          static_cast<double>(counter->tokens_per_name()),
                                          static_cast<double>(counter->context_window())});
}

}  // namespace

void register_token_exports() {
  using napi::js_callback;
  using napi::register_function_export;
  register_function_export("countTokens", js_callback<js_count_tokens>);
  register_function_export("modelCounter", js_callback<js_model_counter>);
}

}  // namespace vornek::test
