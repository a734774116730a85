// The training side of the manager area at load: the `JsBackendHint` export, the three dataset
// classes, the training members of `ModelManager` and the two enumerations of the training
// options, in the order in which they fall among the `ModelManager` registrations (its
// declaration comes before `JsBackendHint`, its first two member blocks right after it, its
// third after the `JsonlDataset` block). Only the exports' order and the order of the class's
// blocks show in JavaScript; the classes are defined once all are registered.

#include "node/areas.hpp"
#include "node/manager/backend_hint.hpp"
#include "node/manager/datasets.hpp"
#include "node/manager/training_members.hpp"
#include "node/manager/training_options.hpp"

namespace vornek::node::manager_area {

void register_training_data_area() {
  register_backend_hint_export();
  declare_dataset_class<JsJsonlDataset>();
  declare_dataset_class<JsRatedJsonlDataset>();
  register_dataset_block<JsJsonlDataset>();
  commit_training_members();
  register_scheduler_kind_export();
  register_mixed_precision_export();
  declare_dataset_class<JsPreferenceJsonlDataset>();
  register_dataset_block<JsRatedJsonlDataset>();
  register_dataset_block<JsPreferenceJsonlDataset>();
}

}  // namespace vornek::node::manager_area
