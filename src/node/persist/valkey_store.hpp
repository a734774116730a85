#pragma once
// `ValkeyCheckpointStore`: checkpoints on a Redis/Valkey server. Its two static factories
// connect on the task runtime and resolve with a store; its four methods answer with promises.

#include <memory>
#include <string_view>

#include "persist/valkey_checkpoint_store.hpp"

namespace vornek::node::persist_area {

struct JsValkeyCheckpointStore {
  static constexpr std::string_view kJsName = "ValkeyCheckpointStore";
  static constexpr std::string_view kNativePath =
      "vornek_node::persist::valkey_store::JsValkeyCheckpointStore";
  std::shared_ptr<persist::ValkeyCheckpointStore> store;
};

//! Commits the member block of `ValkeyCheckpointStore`.
void commit_valkey_store_members();

}  // namespace vornek::node::persist_area
