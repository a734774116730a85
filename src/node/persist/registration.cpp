// The persistence area's load-time registration: the checkpoint record and the three checkpoint
// stores, each declaration followed by its member block. The area has no exports.

#include "napi/class_builder.hpp"
#include "napi/object_wrap.hpp"
#include "node/areas.hpp"
#include "node/persist/checkpoint.hpp"
#include "node/persist/redb_store.hpp"
#include "node/persist/store.hpp"
#include "node/persist/valkey_store.hpp"

namespace vornek::node::persist_area {
namespace {

template <napi::JsClass T>
void declare_persist_class() {
  napi::declare_class(napi::class_id_of<T>(), T::kJsName);
}

}  // namespace

void register_persist_area() {
  declare_persist_class<JsWorkflowCheckpoint>();
  commit_workflow_checkpoint_members();
  declare_persist_class<JsRedbCheckpointStore>();
  commit_redb_store_members();
  declare_persist_class<JsValkeyCheckpointStore>();
  commit_valkey_store_members();
  declare_persist_class<JsCheckpointStore>();
  commit_checkpoint_store_members();
}

}  // namespace vornek::node::persist_area
