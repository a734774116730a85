#pragma once
// `ModelManager`: the JavaScript face of one native model manager (manager/model_manager.hpp),
// which keeps registered models loaded within per-pool byte budgets. The native value only
// shares the manager: every call's body holds it too, so a call outlives a collected object.
//
// The class is registered in blocks: the first holds the constructor and the registry, loading,
// accounting, completion and adapter members; later blocks add their members to the same class.

#include <memory>
#include <string_view>

namespace vornek::manager {
class ModelManager;
}

namespace vornek::node::manager_area {

struct JsModelManager {
  static constexpr std::string_view kJsName = "ModelManager";
  static constexpr std::string_view kNativePath = "vornek_node::manager::JsModelManager";
  std::shared_ptr<manager::ModelManager> manager;
};

//! Declares the class (no members).
void declare_model_manager_class();
//! Commits the first member block: the constructor and the 16 members of the registry, loading,
//! accounting, completions and adapters, in name order.
void commit_model_manager_members();

//! Commits its second member block: `loadFromHf`.
void commit_model_manager_hub_member();

}  // namespace vornek::node::manager_area
