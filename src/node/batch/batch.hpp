#pragma once
// Batch completion: `completeBatch`, `completeBatchConfig`, `BatchConfig` and `BatchResult`.

namespace vornek::node::batch {

//! `BatchConfig`, `BatchResult` and the two batch functions, in the module's export order.
void register_batch_exports();

}  // namespace vornek::node::batch
