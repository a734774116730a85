/*
 * Copies a remote reference descriptor into a plain JavaScript object, limiting its time stamp to
 * the signed range.
 */
#include "node/types/remote_ref_descriptor.hpp"

#include <cstdint>
#include <limits>

#include "core/session_ref.hpp"
#include "napi/values/result_object.hpp"

namespace vornek::node::types {

napi::Result<napi_value> remote_ref_descriptor_to_js(napi_env env,
                                                     const core::RemoteRefDescriptor& descriptor) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The limit must be applied before the cast: 9223372036854775808 becomes 9223372036854775807
  // here, where a bare cast would give a negative time.
  const auto created = static_cast<std::int64_t>(std::min(descriptor.created_at_epoch_ms, kMax));
  napi::ResultObject out(env);
  out.required("originNodeId", descriptor.origin_node_id)
      .required("typeTag", descriptor.type_tag)
      .required("createdAtEpochMs", created);
  return out.finish();
}

}  // namespace vornek::node::types
