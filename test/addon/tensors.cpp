// Exports that reach the tensor foundation, which JavaScript does not see yet: the lazy opening
// of the libtorch library (test/js/tensor_library.test.js checks that `require` maps none of
// libtorch and that the first use does), and the safetensors reader, against which the
// JavaScript fixture writers are checked, and the GGUF reader for their GGUF files.
#include <string>
#include <vector>

#include "napi/module_register.hpp"
#include "tensor/gguf_file.hpp"
#include "tensor/safetensors_file.hpp"
#include "tensor/torch_library.hpp"
#include "test_support.hpp"

namespace vornek::test {

namespace {

using napi::from_napi;
using napi::to_napi;

napi::Error tensor_failure(const std::string& text) {
  return napi::Error(napi::Status::GenericFailure, text);
}

// torchGemmGflops(n, repeats): opens the libtorch library beside this addon on the first call
// and measures its f32 matrix product.
Result<napi_value> js_torch_gemm_gflops(napi_env env, napi_callback_info info) {
  auto call = args<2>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto n = from_napi<double>(env, call->args[0]);
  if (!n) return std::unexpected(std::move(n.error()));
  auto repeats = from_napi<double>(env, call->args[1]);
  if (!repeats) return std::unexpected(std::move(repeats.error()));
  auto torch = tensor::torch_library();
  if (!torch) return std::unexpected(tensor_failure(torch.error().message()));
  auto gflops = (*torch)->gemm_gflops(static_cast<int>(*n), static_cast<int>(*repeats));
  if (!gflops) return std::unexpected(tensor_failure(gflops.error().message()));
  return to_napi(env, *gflops);
}

// torchThreads(): [intra-op, inter-op], the thread counts the library set when it opened.
Result<napi_value> js_torch_threads(napi_env env, napi_callback_info) {
  auto torch = tensor::torch_library();
  if (!torch) return std::unexpected(tensor_failure(torch.error().message()));
  const tensor::TorchThreads threads = (*torch)->threads();
  return to_napi(env, std::vector<double>{static_cast<double>(threads.intra_op),
                                          static_cast<double>(threads.inter_op)});
}

// torchVarStoreRun(seed, names, shapes, lows, highs): one new variable store, then one
// get_or_create per name (filled uniformly in [low, high), or with `low` when the two are
// equal), each answered "ok v0,v1,..." with the variable's values or "error {text}".
Result<napi_value> js_torch_var_store_run(napi_env env, napi_callback_info info) {
  auto call = args<5>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto seed = from_napi<double>(env, call->args[0]);
  if (!seed) return std::unexpected(std::move(seed.error()));
  auto names = from_napi<std::vector<std::string>>(env, call->args[1]);
  if (!names) return std::unexpected(std::move(names.error()));
  auto shapes = from_napi<std::vector<std::vector<double>>>(env, call->args[2]);
  if (!shapes) return std::unexpected(std::move(shapes.error()));
  auto lows = from_napi<std::vector<double>>(env, call->args[3]);
  if (!lows) return std::unexpected(std::move(lows.error()));
  auto highs = from_napi<std::vector<double>>(env, call->args[4]);
  if (!highs) return std::unexpected(std::move(highs.error()));
  auto torch = tensor::torch_library();
  if (!torch) return std::unexpected(tensor_failure(torch.error().message()));
  auto store = (*torch)->new_var_store(static_cast<std::uint64_t>(*seed));
  std::vector<std::string> answers;
  for (std::size_t i = 0; i < names->size(); ++i) {
    const std::vector<std::int64_t> shape((*shapes)[i].begin(), (*shapes)[i].end());
    const double low = (*lows)[i];
    const double high = (*highs)[i];
    const auto init =
        low == high ? tensor::VarInit::constant(low) : tensor::VarInit::uniform(low, high);
    auto made = store->get_or_create((*names)[i], shape, init);
    if (!made) {
      answers.push_back("error " + made.error().message());
      continue;
    }
    auto values = store->values((*names)[i]);
    std::string answer = "ok ";
    for (std::size_t k = 0; k < values->size(); ++k) {
      answer += (k > 0 ? "," : "") + std::to_string((*values)[k]);
    }
    answers.push_back(std::move(answer));
  }
  return to_napi(env, std::move(answers));
}

// safetensorsEntries(path): one "name dtype [d0,d1]" line per tensor in the file's order of
// byte ranges, then one "metadata key=value" line per metadata entry.
Result<napi_value> js_safetensors_entries(napi_env env, napi_callback_info info) {
  auto call = args<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto path = from_napi<std::string>(env, call->args[0]);
  if (!path) return std::unexpected(std::move(path.error()));
  auto file = tensor::SafetensorsFile::open(*path);
  if (!file) return std::unexpected(tensor_failure(file.error().message()));
  std::vector<std::string> lines;
  for (const tensor::SafetensorsEntry& e : file->tensors()) {
    std::string line = e.name + " " + std::string(tensor::dtype_name(e.dtype)) + " [";
    for (std::size_t i = 0; i < e.shape.size(); ++i) {
      line += (i > 0 ? "," : "") + std::to_string(e.shape[i]);
    }
    lines.push_back(line + "]");
  }
  for (const auto& [key, value] : file->metadata())
    lines.push_back("metadata " + key + "=" + value);
  return to_napi(env, std::move(lines));
}

// safetensorsFloats(path, name): the tensor's values as f32.
Result<napi_value> js_safetensors_floats(napi_env env, napi_callback_info info) {
  auto call = args<2>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto path = from_napi<std::string>(env, call->args[0]);
  if (!path) return std::unexpected(std::move(path.error()));
  auto name = from_napi<std::string>(env, call->args[1]);
  if (!name) return std::unexpected(std::move(name.error()));
  auto file = tensor::SafetensorsFile::open(*path);
  if (!file) return std::unexpected(tensor_failure(file.error().message()));
  const tensor::SafetensorsEntry* entry = file->find(*name);
  if (entry == nullptr) return std::unexpected(tensor_failure("no tensor '" + *name + "'"));
  auto values = file->floats(*entry);
  if (!values) return std::unexpected(tensor_failure(values.error().message()));
  return to_napi(env, std::vector<double>(values->begin(), values->end()));
}

// ggufFloats(path, name): the tensor dequantised to f32, then its row-major shape at the end
// as [..., d0, d1, rank].
Result<napi_value> js_gguf_floats(napi_env env, napi_callback_info info) {
  auto call = args<2>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto path = from_napi<std::string>(env, call->args[0]);
  if (!path) return std::unexpected(std::move(path.error()));
  auto name = from_napi<std::string>(env, call->args[1]);
  if (!name) return std::unexpected(std::move(name.error()));
  auto file = tensor::GgufFile::open(*path);
  if (!file) return std::unexpected(tensor_failure(file.error().message()));
  const tensor::GgufTensorInfo* entry = file->find(*name);
  if (entry == nullptr) return std::unexpected(tensor_failure("no tensor '" + *name + "'"));
  auto values = file->dequantise(*entry);
  if (!values) return std::unexpected(tensor_failure(values.error().message()));
  std::vector<double> out(values->begin(), values->end());
  for (const std::int64_t d : entry->shape) out.push_back(static_cast<double>(d));
  out.push_back(static_cast<double>(entry->shape.size()));
  return to_napi(env, std::move(out));
}

}  // namespace

void register_tensor_exports() {
  using napi::js_callback;
  using napi::register_function_export;
  register_function_export("torchGemmGflops", js_callback<js_torch_gemm_gflops>);
  register_function_export("torchThreads", js_callback<js_torch_threads>);
  register_function_export("torchVarStoreRun", js_callback<js_torch_var_store_run>);
  register_function_export("safetensorsEntries", js_callback<js_safetensors_entries>);
  register_function_export("safetensorsFloats", js_callback<js_safetensors_floats>);
  register_function_export("ggufFloats", js_callback<js_gguf_floats>);
}

}  // namespace vornek::test
