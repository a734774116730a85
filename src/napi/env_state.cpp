#include "napi/env_state.hpp"

namespace vornek::napi {
namespace {

thread_local std::shared_ptr<EnvState> tls_env_state;

void delete_instance_data(napi_env, void* data, void*) {
  delete static_cast<std::shared_ptr<EnvState>*>(data);
}

}  // namespace

EnvState::EnvState(napi_env env) : env_(env), js_thread_(std::this_thread::get_id()) {}

bool EnvState::is_current_thread() const { return std::this_thread::get_id() == js_thread_; }

EnvState* current_env_state() { return tls_env_state.get(); }
std::shared_ptr<EnvState> current_env_state_shared() { return tls_env_state; }

std::shared_ptr<EnvState> env_state(napi_env env) {
  if (tls_env_state && tls_env_state->env() == env) return tls_env_state;
  void* data = nullptr;
  if (sys::napi_get_instance_data(env, &data) == napi_ok && data != nullptr) {
    return *static_cast<std::shared_ptr<EnvState>*>(data);
  }
  auto state = std::make_shared<EnvState>(env);
  auto* holder = new std::shared_ptr<EnvState>(state);
  if (sys::napi_set_instance_data(env, holder, delete_instance_data, nullptr) != napi_ok) {
    delete holder;
  }
  tls_env_state = state;
  return state;
}

}  // namespace vornek::napi
