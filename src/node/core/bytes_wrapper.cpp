#include "node/core/bytes_wrapper.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "common/try.hpp"
#include "napi/class_builder.hpp"
#include "napi/values/buffer.hpp"
#include "node/types/members.hpp"

namespace vornek::node::workflow_state {
namespace {

using napi::Result;

Result<napi_value> js_bytes_constructor(napi_env env, napi_callback_info info) {
  if (napi::constructing_from_native()) return nullptr;
  VORNEK_TRY_VALUE(call, (napi::read_constructor_call<JsBytesWrapper, 1>(env, info)));
  std::vector<std::uint8_t> bytes;
  {
    // The Buffer's reference goes at the end of this block: the wrapper keeps its own copy.
    VORNEK_TRY_VALUE(buffer, napi::from_napi<napi::Buffer>(env, call->args[0]));
    bytes.assign(buffer->bytes().begin(), buffer->bytes().end());
  }
  VORNEK_TRY_VALUE(wrapped,
                   napi::wrap_constructed(env, call->this_value, JsBytesWrapper{std::move(bytes)}));
  return nullptr;
}

Result<napi_value> length(napi_env env, const JsBytesWrapper& self) {
  return napi::to_napi(env, static_cast<std::uint32_t>(std::min<std::size_t>(
                                self.bytes.size(), std::numeric_limits<std::uint32_t>::max())));
}

Result<napi_value> to_buffer(napi_env env, const JsBytesWrapper& self) {
  return napi::to_napi(env, napi::Buffer(self.bytes));
}

}  // namespace

void commit_bytes_wrapper_members() {
  using napi::js_callback;
  using types::member_callback;
  using T = JsBytesWrapper;
  napi::ClassBlock(napi::class_id_of<T>(), T::kJsName)
      .constructor(js_callback<js_bytes_constructor>)
      .getter("length", member_callback<T, length>)
      .method("toBuffer", member_callback<T, to_buffer>)
      .commit();
}

}  // namespace vornek::node::workflow_state
