// Exports that reach the tokenizer.json library, which JavaScript does not see yet: for the
// benchmark against the files' own library (bench/tokenizer.js).
#include <memory>
#include <string>
#include <vector>

#include "napi/module_register.hpp"
#include "test_support.hpp"
#include "tokenizer/tokenizer.hpp"

namespace vornek::test {

namespace {

using napi::from_napi;
using napi::to_napi;

// The tokenizers loaded so far, by handle; they live as long as the process.
std::vector<std::shared_ptr<const tokenizer::Tokenizer>>& loaded() {
  // Built empty on the first call and returned by reference, so an entry added by a load is seen
  // by later lookups. Nothing removes or reorders entries, which is why an index can serve as a
  // lasting handle.
  static std::vector<std::shared_ptr<const tokenizer::Tokenizer>> tokenizers;
  return tokenizers;
}

// Turns a JavaScript number into a borrowed pointer that the caller must not delete. The pointer
// outlasts later loads: growth of the vector moves the shared pointers, not the tokenizers they
// own.
Result<const tokenizer::Tokenizer*> tokenizer_of(napi_env env, napi_value value) {
  auto handle = from_napi<double>(env, value);
  if (!handle) return std::unexpected(std::move(handle.error()));
  const auto index = static_cast<std::size_t>(*handle);
  // With two tokenizers loaded, 0 and 1 pass and 2 is refused. The sign is tested on the double
  // because -0.5 truncates to index 0 and would otherwise pass.
  if (*handle < 0 || index >= loaded().size()) {
    return std::unexpected(napi::Error(napi::Status::InvalidArg, "unknown tokenizer handle"));
  }
  return loaded()[index].get();
}

// Widens the ids to double, the number type of JavaScript, which holds whole numbers exactly up to
// 2^53.
std::vector<double> ids_of(const tokenizer::Encoding& encoding) {
  return std::vector<double>(encoding.ids.begin(), encoding.ids.end());
}

// tokenizerLoad(path): a handle to the tokenizer.json file at `path`.
Result<napi_value> js_tokenizer_load(napi_env env, napi_callback_info info) {
  auto call = args<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto path = from_napi<std::string>(env, call->args[0]);
  if (!path) return std::unexpected(std::move(path.error()));
  // A failed load returns before the list is touched, so it uses up no handle.
  auto loaded_tokenizer = tokenizer::Tokenizer::from_file(*path);
  if (!loaded_tokenizer) {
    return std::unexpected(
        napi::Error(napi::Status::GenericFailure, loaded_tokenizer.error().message()));
  }
  // Paths are not compared, so loading the same file twice gives two separate handles.
  loaded().push_back(std::make_shared<const tokenizer::Tokenizer>(std::move(*loaded_tokenizer)));
  // The handle is the index of the entry just added: after the third load the size is 3 and the
  // handle is 2.
  return to_napi(env, static_cast<double>(loaded().size() - 1));
}

// tokenizerEncode(handle, text): the ids of `text`, special tokens added.
Result<napi_value> js_tokenizer_encode(napi_env env, napi_callback_info info) {
  auto call = args<2>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  // The handle is resolved before the text is read, so a call with both wrong reports the handle.
  auto t = tokenizer_of(env, call->args[0]);
  if (!t) return std::unexpected(std::move(t.error()));
  auto text = from_napi<std::string>(env, call->args[1]);
  if (!text) return std::unexpected(std::move(text.error()));
  const auto encoding = (*t)->encode(*text, true);
  if (!encoding) {
    return std::unexpected(napi::Error(napi::Status::GenericFailure, encoding.error().message()));
  }
  return to_napi(env, ids_of(*encoding));
}

// tokenizerEncodeBatch(handle, texts): the ids of each text, special tokens added.
Result<napi_value> js_tokenizer_encode_batch(napi_env env, napi_callback_info info) {
  auto call = args<2>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto t = tokenizer_of(env, call->args[0]);
  if (!t) return std::unexpected(std::move(t.error()));
  auto texts = from_napi<std::vector<std::string>>(env, call->args[1]);
  if (!texts) return std::unexpected(std::move(texts.error()));
  const auto encodings = (*t)->encode_batch(*texts, true);
  // The batch has one result: a failure throws for the whole call and no partial list is returned.
  if (!encodings) {
    return std::unexpected(napi::Error(napi::Status::GenericFailure, encodings.error().message()));
  }
  std::vector<std::vector<double>> ids;
  ids.reserve(encodings->size());
  for (const auto& encoding : *encodings) ids.push_back(ids_of(encoding));
  return to_napi(env, std::move(ids));
}

}  // namespace

void register_tokenizer_exports() {
  using napi::js_callback;
  using napi::register_function_export;
  register_function_export("tokenizerLoad", js_callback<js_tokenizer_load>);
  register_function_export("tokenizerEncode", js_callback<js_tokenizer_encode>);
  register_function_export("tokenizerEncodeBatch", js_callback<js_tokenizer_encode_batch>);
}

}  // namespace vornek::test
