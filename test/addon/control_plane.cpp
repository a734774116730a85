// Exports that show how control-plane and model-cache errors reach JavaScript.
#include <array>
#include <cerrno>
#include <cstdint>

#include "codec/compact_reader.hpp"
#include "codec/error.hpp"
#include "common/uuid.hpp"
#include "controlplane/control_plane_error.hpp"
#include "core/workflow_error.hpp"
#include "model_cache/cache_error.hpp"
#include "napi/module_register.hpp"
#include "node/controlplane/cache_error.hpp"
#include "node/controlplane/control_plane_error.hpp"
#include "test_support.hpp"

namespace vornek::test {

namespace {

using controlplane::ControlPlaneError;

// One error of each variant, by the variant's index; the payloads are the JavaScript test's.
ControlPlaneError sample(std::uint32_t index) {
  switch (index) {
    case 0:
      return ControlPlaneError::encode(codec::CompactError::Kind::UnexpectedEnd);
    case 1: {
      auto error = codec::CodecError::syntax(codec::CodecError::Kind::ExpectedValue);
      error.set_position({1, 2});
      return ControlPlaneError::json(std::move(error));
    }
    case 2:
      return ControlPlaneError::transport("connect: refused");
    case 3:
      return ControlPlaneError::envelope_version(4, 3);
    case 4:
      return ControlPlaneError::tls("bad pem");
    case 5:
      return ControlPlaneError::unauthenticated("");
    case 6:
      return ControlPlaneError::no_matching_worker("gpu", {"a", "b"});
    case 7:
      return ControlPlaneError::missing_vram_hint();
    case 8: {
      common::Uuid::Bytes bytes{};
      for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
      return ControlPlaneError::unknown_run(common::Uuid(bytes));
    }
    case 9:
      return ControlPlaneError::unknown_worker("w1");
    case 10:
      return ControlPlaneError::workflow(core::WorkflowError::context("[inner] broke"));
    default:
      return ControlPlaneError::rpc(14, "down");
  }
}

// One model-cache error of each kind, by the kind's index.
model_cache::CacheError cache_sample(std::uint32_t index) {
  switch (index) {
    case 0:
      return model_cache::CacheError::download("HTTP status 404");
    case 1:
      return model_cache::CacheError::cache_dir("no home directory");
    case 2:
      return model_cache::CacheError::io(common::FileError{ENOENT, "No such file or directory"});
    default:
      return model_cache::CacheError::unsupported("wasm");
  }
}

// The sample of `index` made by `sample` and converted by `convert`, as JavaScript sees it.
template <auto Sample, auto Convert>
napi::Result<napi_value> converted_sample(napi_env env, napi_callback_info info) {
  auto call = args<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto index = napi::from_napi<std::uint32_t>(env, call->args[0]);
  if (!index) return std::unexpected(std::move(index.error()));
  return Convert(Sample(*index)).to_napi_value(env);
}

}  // namespace

void register_control_plane_exports() {
  // controlPlaneError(index): the JavaScript value of a sample error of that variant.
  napi::register_function_export(
      "controlPlaneError",
      napi::js_callback<converted_sample<sample, node::controlplane::control_plane_error_to_napi>>);
  // cacheError(index): the same for the model cache's error of that kind.
  napi::register_function_export(
      "cacheError",
      napi::js_callback<converted_sample<cache_sample, node::controlplane::cache_error_to_napi>>);
}

}  // namespace vornek::test
