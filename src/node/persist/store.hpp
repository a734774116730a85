#pragma once
// `CheckpointStore`: the base class of checkpoint stores written in JavaScript. Its native part
// holds nothing; its four methods reject until a subclass overrides them. No native code calls
// them: `WorkflowBuilder.checkpointStore` only notes that a store was given.

#include <string_view>

namespace vornek::node::persist_area {

struct JsCheckpointStore {
  static constexpr std::string_view kJsName = "CheckpointStore";
  static constexpr std::string_view kNativePath = "vornek_node::persist::store::JsCheckpointStore";
};

//! Commits the member block of `CheckpointStore`.
void commit_checkpoint_store_members();

}  // namespace vornek::node::persist_area
