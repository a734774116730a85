#pragma once
// The training members of `ModelManager`, its third member block: `fineTune`, `trainDpo`,
// `trainKto`, `trainLora`, `trainOrpo` and `trainSimpo`. Each reads its option object, takes its
// own owner of the dataset's loaded record (the instance must be of the method's dataset class)
// and turns the optional progress function into a threadsafe function, all on the JavaScript
// thread, where any failure is thrown; then it starts the run (training_run.hpp) and returns the
// promise of its `JsTrainResult`. A run touches none of the manager's models or pools.

namespace vornek::node::manager_area {

//! Commits the third member block, in name order.
void commit_training_members();

}  // namespace vornek::node::manager_area
