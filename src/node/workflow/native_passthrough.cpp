#include <asio/awaitable.hpp>

#include "core/session_ref.hpp"
#include "node/workflow/area_parts.hpp"
#include "node/workflow/event_json.hpp"

namespace vornek::node::workflow {

void register_native_serializer_export() {}

runtime::Awaitable<void> release_native_refs(std::shared_ptr<core::SessionRefRegistry>) {
  co_return;
}

}  // namespace vornek::node::workflow
