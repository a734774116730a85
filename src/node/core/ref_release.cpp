#include "node/core/ref_release.hpp"

#include <utility>

#include "common/fatal.hpp"
#include "napi/env_state.hpp"

namespace vornek::node::workflow_state {

RefRelease::RefRelease(std::shared_ptr<napi::EnvState> owner, std::vector<napi_ref> refs)
    : owner_(std::move(owner)), refs_(std::move(refs)) {}

RefRelease::RefRelease(RefRelease&& other) noexcept
    : owner_(std::move(other.owner_)), refs_(std::exchange(other.refs_, {})) {}

RefRelease::~RefRelease() {
  if (refs_.empty() || !owner_ || owner_->closing() || !owner_->is_current_thread()) return;
  run(owner_->env());
}

void RefRelease::run(napi_env env) {
  std::vector<napi_ref> refs = std::exchange(refs_, {});
  for (napi_ref ref : refs) {
    std::uint32_t count = 0;
    if (napi::sys::napi_reference_unref(env, ref, &count) != napi_ok ||
        napi::sys::napi_delete_reference(env, ref) != napi_ok) {
      fatal("failed to delete napi ref");
    }
  }
}

napi::Result<napi::SettleHook> pin_until_settled(napi_env env, std::span<const napi_value> values) {
  if (values.size() == 0) return napi::SettleHook();
  std::vector<napi_ref> refs;
  refs.reserve(values.size());
  // A failure part way releases the references taken before it, through `earlier`.
  auto fail = [&](napi::Error error) -> napi::Result<napi::SettleHook> {
    RefRelease earlier(napi::env_state(env), std::move(refs));
    return std::unexpected(std::move(error));
  };
  for (napi_value value : values) {
    if (value == nullptr) {
      return fail(napi::Error(napi::Status::InvalidArg, "referenced ptr is null"));
    }
    napi_ref ref = nullptr;
    napi_status status = napi::sys::napi_create_reference(env, value, 1, &ref);
    if (status != napi_ok) return fail(napi::napi_failure(status, "failed to create napi ref"));
    refs.push_back(ref);
  }
  return napi::SettleHook([release = RefRelease(napi::env_state(env), std::move(refs))](
                              napi_env settled_env) mutable { release.run(settled_env); });
}

}  // namespace vornek::node::workflow_state
