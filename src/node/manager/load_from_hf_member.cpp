#include "node/manager/load_from_hf_member.hpp"

#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <utility>

#include "common/try.hpp"
#include "manager/load_from_hf.hpp"
#include "napi/async_runtime.hpp"
#include "napi/callback.hpp"
#include "napi/object_wrap.hpp"
#include "napi/values/bigint.hpp"
#include "napi/values/fields.hpp"
#include "napi/values/optional.hpp"
#include "node/manager/backend_hint.hpp"
#include "node/manager/model_manager.hpp"
#include "node/manager/pool_label.hpp"

// g++ 12 inlines Asio's coroutine-frame allocator into these coroutines and then takes the
// frame's class-specific operator delete for a mismatch with the ::operator new inside it; they
// do pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::node::manager_area {
namespace {

using napi::Result;

// The options as read on the JavaScript thread: the pool still a label, since its parse belongs
// to the body (a bad label rejects, it does not throw).
struct HfMemberOptions {
  manager::HfLoadOptions load;
  std::optional<std::string> pool_label;
};

// A byte count from JavaScript is the lowest 64-bit word of the BigInt's magnitude: the sign and
// higher words are dropped (-5n is 5).
Result<std::uint64_t> hf_member_byte_count(napi_env env, napi_value value) {
  VORNEK_TRY_VALUE(big, napi::from_napi<napi::BigInt>(env, value));
  return big->words.front();
}

// In the order of JsHfLoadOptions; the first failure ends the reading.
Result<HfMemberOptions> hf_member_read_options(napi_env env, napi_value value) {
  HfMemberOptions options;
  VORNEK_TRY_VALUE(none, napi::is_nullish(env, value));
  if (*none) return options;
  const napi::FieldReader read(env, value, "JsHfLoadOptions");
  manager::HfLoadOptions& load = options.load;
  VORNEK_TRY_VALUE(hint, read.optional<manager::BackendKind>("backendHint"));
  load.backend_hint = *hint;
  VORNEK_TRY_VALUE(revision, read.optional<std::string>("revision"));
  load.revision = std::move(*revision);
  VORNEK_TRY_VALUE(token, read.optional<std::string>("hfToken"));
  load.hf_token = std::move(*token);
  VORNEK_TRY_VALUE(cache_dir, read.optional<std::string>("cacheDir"));
  load.cache_dir = std::move(*cache_dir);
  VORNEK_TRY_VALUE(device, read.optional<std::string>("device"));
  load.device = std::move(*device);
  VORNEK_TRY_VALUE(gguf_file, read.optional<std::string>("ggufFile"));
  load.gguf_file = std::move(*gguf_file);
  VORNEK_TRY_VALUE(estimate,
                   read.optional_with<std::uint64_t>("memoryEstimateBytes", hf_member_byte_count));
  load.memory_estimate_bytes = *estimate;
  VORNEK_TRY_VALUE(pool, read.optional<std::string>("pool"));
  options.pool_label = std::move(*pool);
  return options;
}

runtime::Awaitable<Result<std::string>> hf_member_body(std::string repo, HfMemberOptions options) {
  if (options.pool_label) {
    Result<manager::Pool> pool = parse_pool_spec(*options.pool_label);
    if (!pool) co_return std::unexpected(std::move(pool.error()));
    options.load.pool = *pool;
  }
  auto loading = manager::load_from_hf(std::move(repo), std::move(options.load));
  std::expected<manager::BackendKind, llm::LlmError> kind = co_await std::move(loading);
  if (!kind) {
    co_return std::unexpected(napi::Error(napi::Status::GenericFailure, kind.error().message()));
  }
  co_return std::string(manager::backend_kind_name(*kind));
}

}  // namespace

// The model id names the registration that a build with a back-end makes; it is read (its
// failure throws) and not used otherwise.
Result<napi_value> js_manager_load_from_hf(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<3>(env, info));
  VORNEK_TRY_VALUE(self, napi::unwrap_this<JsModelManager>(env, call->this_value));
  VORNEK_TRY_VALUE(id, napi::from_napi<std::string>(env, call->args[0]));
  VORNEK_TRY_VALUE(repo, napi::from_napi<std::string>(env, call->args[1]));
  VORNEK_TRY_VALUE(options, hf_member_read_options(env, call->args[2]));
  return napi::execute_future<std::string>(env,
                                           hf_member_body(std::move(*repo), std::move(*options)));
}

}  // namespace vornek::node::manager_area
