#pragma once
// `WorkflowCheckpoint`: a read-only wrapper of one checkpoint record, made from plain JavaScript
// values (`create`), from its JSON text (`fromJson`) or by a checkpoint store.

#include <string_view>

#include "napi/error.hpp"
#include "persist/workflow_checkpoint.hpp"

namespace vornek::node::persist_area {

struct JsWorkflowCheckpoint {
  static constexpr std::string_view kJsName = "WorkflowCheckpoint";
  static constexpr std::string_view kNativePath =
      "vornek_node::persist::checkpoint::JsWorkflowCheckpoint";
  persist::WorkflowCheckpoint record;

  //! A new `WorkflowCheckpoint` of the class itself (looked up by its name) owning `record`.
  static napi::Result<napi_value> to_napi_value(napi_env env, persist::WorkflowCheckpoint record);
};

//! Commits the member block of `WorkflowCheckpoint`.
void commit_workflow_checkpoint_members();

}  // namespace vornek::node::persist_area
