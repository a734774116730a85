#pragma once
// `RedbCheckpointStore`: checkpoints in an embedded database file or in memory, opened at once
// by its two static factories; its four methods answer with promises.

#include <memory>
#include <string_view>

#include "persist/redb_checkpoint_store.hpp"

namespace vornek::node::persist_area {

struct JsRedbCheckpointStore {
  static constexpr std::string_view kJsName = "RedbCheckpointStore";
  static constexpr std::string_view kNativePath =
      "vornek_node::persist::redb_store::JsRedbCheckpointStore";
  std::shared_ptr<persist::RedbCheckpointStore> store;
};

//! Commits the member block of `RedbCheckpointStore`.
void commit_redb_store_members();

}  // namespace vornek::node::persist_area
