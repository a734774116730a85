#include "node/peer/functions.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include "common/try.hpp"
#include "common/utf8.hpp"
#include "napi/callback.hpp"
#include "napi/module_register.hpp"
#include "napi/values/optional.hpp"
#include "napi/values/primitives.hpp"
#include "node/errors/peer_error.hpp"
#include "peer/records.hpp"
#include "peer/tls.hpp"

namespace vornek::node::peer_area {
namespace {

using napi::Result;

// The bearer token of the control-plane connections; no peer connection sends it.
constexpr const char* kPeerTokenEnv = "VORNEK_PEER_TOKEN";

Result<napi_value> js_peer_token_env(napi_env env, napi_callback_info) {
  return napi::to_napi(env, std::string(kPeerTokenEnv));
}

// Read afresh at every call: a value the process sets later is seen by the next one.
Result<napi_value> js_resolve_peer_token(napi_env env, napi_callback_info) {
  std::optional<std::string> token;
  if (const char* value = std::getenv(kPeerTokenEnv);
      value && *value && common::utf8_valid(value)) {
    token = value;
  }
  return napi::to_napi(env, std::move(token));
}

Result<napi_value> js_peer_envelope_version(napi_env env, napi_callback_info) {
  return napi::to_napi(env, peer::kEnvelopeVersion);
}

// Reads the three paths in order, then loads (and drops) the settings: only whether the files
// can be read is shown.
template <auto Load>
Result<napi_value> check_tls_files(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<3>(env, info));
  VORNEK_TRY_VALUE(cert, napi::from_napi<std::string>(env, call->args[0]));
  VORNEK_TRY_VALUE(key, napi::from_napi<std::string>(env, call->args[1]));
  VORNEK_TRY_VALUE(ca, napi::from_napi<std::string>(env, call->args[2]));
  auto loaded = Load(*cert, *key, *ca);
  if (!loaded) return std::unexpected(errors::peer_error_to_napi(loaded.error()));
  return napi::to_napi(env, true);
}

}  // namespace

void register_peer_functions() {
  using napi::js_callback;
  napi::register_function_export("peerTokenEnv", js_callback<js_peer_token_env>, "peer_token_env");
  napi::register_function_export(
      "loadClientTls", js_callback<check_tls_files<peer::load_client_tls>>, "load_client_tls");
  napi::register_function_export(
      "loadServerTls", js_callback<check_tls_files<peer::load_server_tls>>, "load_server_tls");
  napi::register_function_export("resolvePeerToken", js_callback<js_resolve_peer_token>,
                                 "resolve_peer_token");
  napi::register_function_export("peerEnvelopeVersion", js_callback<js_peer_envelope_version>,
                                 "peer_envelope_version");
}

}  // namespace vornek::node::peer_area
