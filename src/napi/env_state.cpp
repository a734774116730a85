#include "napi/env_state.hpp"

namespace vornek::napi {
namespace {

// Not owning: the environment owns its state. A plain pointer also means nothing of an
// environment is destroyed by thread-exit destructors (as under process.exit(), where the
// environment itself is never torn down).
thread_local EnvState* tls_env_state = nullptr;

void delete_instance_data(napi_env, void* data, void*) {
  auto* holder = static_cast<std::shared_ptr<EnvState>*>(data);
  if (tls_env_state == holder->get()) tls_env_state = nullptr;
  delete holder;
}

}  // namespace

EnvState::EnvState(napi_env env) : env_(env), js_thread_(std::this_thread::get_id()) {}

bool EnvState::is_current_thread() const {
  return std::this_thread::get_id() == js_thread_;
}

EnvState* current_env_state() {
  return tls_env_state;
}

std::shared_ptr<EnvState> env_state(napi_env env) {
  if (tls_env_state != nullptr && tls_env_state->env() == env)
    return tls_env_state->shared_from_this();
  void* data = nullptr;
  if (sys::napi_get_instance_data(env, &data) == napi_ok && data != nullptr) {
    return *static_cast<std::shared_ptr<EnvState>*>(data);
  }
  auto state = std::make_shared<EnvState>(env);
  auto* holder = new std::shared_ptr<EnvState>(state);
  if (sys::napi_set_instance_data(env, holder, delete_instance_data, nullptr) != napi_ok) {
    delete holder;
    return state;
  }
  tls_env_state = state.get();
  return state;
}

}  // namespace vornek::napi
