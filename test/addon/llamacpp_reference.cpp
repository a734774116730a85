// llama.cpp as the reference for the GGUF files the libtorch engine reads: its own quantizer
// makes the quantized files, its own forward pass gives the logits they must produce.
//
//   llamaCppQuantize(input, output, type) -> {tensorName: typeName} of the written file
//     type: "F16", "Q8_0", "Q4_0", "Q4_K" or "Q6_K". Every 2-D weight gets that one type (the
//     quantizer's "pure" mode, without the mixtures that keep some tensors finer), so that a
//     file tests one type; the answer lets the caller check no tensor fell back to another.
//   llamaCppPositionLogits(modelPath, tokens) -> one array of logits per position
//     the tokens decoded in one batch from position 0, with the logits of every position.
// Both block the JavaScript thread, for the few milliseconds a tiny model needs.
#include <llama.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/try.hpp"
#include "llm/llamacpp/llamacpp_engine.hpp"
#include "llm/llamacpp/model_resolution.hpp"
#include "napi/module_register.hpp"
#include "napi/values/json.hpp"
#include "napi/values/primitives.hpp"
#include "tensor/gguf_file.hpp"
#include "test_support.hpp"

namespace vornek::test {
namespace llamacpp_reference {

using namespace vornek::llm::llamacpp;

napi::Error failure(std::string text) {
  return napi::Error(napi::Status::GenericFailure, std::move(text));
}

struct QuantizeTarget {
  std::string_view name;
  llama_ftype ftype;
};

constexpr QuantizeTarget kQuantizeTargets[] = {
    {"F16", LLAMA_FTYPE_MOSTLY_F16},   {"Q8_0", LLAMA_FTYPE_MOSTLY_Q8_0},
    {"Q4_0", LLAMA_FTYPE_MOSTLY_Q4_0}, {"Q4_K", LLAMA_FTYPE_MOSTLY_Q4_K_M},
    {"Q6_K", LLAMA_FTYPE_MOSTLY_Q6_K},
};

void discard_log(ggml_log_level, const char*, void*) {}

napi::Result<napi_value> js_quantize(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<3>(env, info));
  VORNEK_TRY_VALUE(input, napi::from_napi<std::string>(env, call->args[0]));
  VORNEK_TRY_VALUE(output, napi::from_napi<std::string>(env, call->args[1]));
  VORNEK_TRY_VALUE(type, napi::from_napi<std::string>(env, call->args[2]));
  const auto* target = std::ranges::find(kQuantizeTargets, *type, &QuantizeTarget::name);
  if (target == std::end(kQuantizeTargets)) return std::unexpected(failure("no type " + *type));
  llama_model_quantize_params params = llama_model_quantize_default_params();
  params.nthread = 1;
  params.ftype = target->ftype;
  params.pure = true;
  // The quantizer reports every tensor on llama.cpp's log.
  llama_log_set(discard_log, nullptr);
  if (llama_model_quantize(input->c_str(), output->c_str(), &params) != 0) {
    return std::unexpected(failure("llama_model_quantize failed for " + *input));
  }
  auto file = tensor::GgufFile::open(*output);
  if (!file) return std::unexpected(failure(file.error().message()));
  napi::JsonValue types = napi::JsonValue::object();
  for (const tensor::GgufTensorInfo& tensor : file->tensors()) types[tensor.name] = tensor.type_name;
  return napi::to_napi(env, types);
}

// Plain arithmetic for the comparison: f32 keys and values in the cache (its default f16 would
// round every key and value) and no flash attention (whose kernel may convert to f16 too).
llama_context_params reference_context_params(std::uint32_t tokens) {
  llama_context_params params = llama_context_default_params();
  params.n_ctx = std::max<std::uint32_t>(tokens, 16);
  params.n_batch = params.n_ctx;
  params.n_ubatch = params.n_ctx;
  params.n_seq_max = 1;
  params.n_threads = 1;
  params.n_threads_batch = 1;
  params.type_k = GGML_TYPE_F32;
  params.type_v = GGML_TYPE_F32;
  params.flash_attn_type = LLAMA_FLASH_ATTN_TYPE_DISABLED;
  return params;
}

napi::Result<napi_value> js_position_logits(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<2>(env, info));
  VORNEK_TRY_VALUE(path, napi::from_napi<std::string>(env, call->args[0]));
  VORNEK_TRY_VALUE(ids, napi::from_napi<std::vector<std::int32_t>>(env, call->args[1]));
  if (ids->empty()) return std::unexpected(failure("no tokens"));
  auto engine = LlamaCppEngine::load({*path, model_display_name(*path), std::nullopt, {}});
  if (!engine) return std::unexpected(failure(engine.error().message()));
  const auto count = static_cast<std::int32_t>(ids->size());
  llama_context* context =
      llama_init_from_model((*engine)->model(), reference_context_params(ids->size()));
  if (context == nullptr) return std::unexpected(failure("no context"));
  llama_batch batch = llama_batch_init(count, 0, 1);
  for (std::int32_t i = 0; i < count; ++i) {
    batch.token[i] = (*ids)[i];
    batch.pos[i] = i;
    batch.n_seq_id[i] = 1;
    batch.seq_id[i][0] = 0;
    batch.logits[i] = 1;
  }
  batch.n_tokens = count;
  const std::int32_t decoded = llama_decode(context, batch);
  const std::int32_t vocab = llama_vocab_n_tokens(llama_model_get_vocab((*engine)->model()));
  napi::JsonValue out = napi::JsonValue::array();
  for (std::int32_t i = 0; decoded == 0 && i < count; ++i) {
    const float* row = llama_get_logits_ith(context, i);
    out.push_back(std::vector<float>(row, row + vocab));
  }
  llama_batch_free(batch);
  llama_free(context);
  if (decoded != 0) return std::unexpected(failure("decode failed: " + std::to_string(decoded)));
  return napi::to_napi(env, out);
}

}  // namespace llamacpp_reference

void register_llamacpp_reference_exports() {
  using namespace llamacpp_reference;
  napi::register_function_export("llamaCppQuantize", napi::js_callback<js_quantize>);
  napi::register_function_export("llamaCppPositionLogits",
                                 napi::js_callback<js_position_logits>);
}

}  // namespace vornek::test
