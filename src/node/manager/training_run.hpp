#pragma once
// The training runs behind the six training members of `ModelManager`, each one task on the
// runtime from validation to the export. The options arrive as JavaScript gave them (read on
// the JavaScript thread); the run validates them, resolves the device, builds the trainer with
// the progress sink, loads the model or models, steps through the dataset's batches with
// progress reports and checkpoints, and writes the adapter or the tuned weights. The blocking
// work (batches, steps, files) goes to the blocking pool, so a run never holds a worker thread
// through a step.
//
// A failure of validation or of the device rejects with its own text; every training failure
// with the display text of the model error it maps to ("invalid input: training: …", "compute
// error: job cancelled", "request failed: internal: training error: …"). Every event queued to
// the progress function has been delivered before the outcome is handed over.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "napi/error.hpp"
#include "node/manager/training_options.hpp"
#include "node/manager/training_progress.hpp"
#include "runtime/asio_fwd.hpp"
#include "train/fwd.hpp"

namespace vornek::node::manager_area {

//! What every training member resolves with.
struct JsTrainResult {
  //! The output directory (for a full fine-tuning, where the weights went).
  std::string adapter_dir;
  //! The last step's loss, widened from f32 (0 when no step ran).
  double final_loss = 0;
  //! The trainer's step count at the end.
  std::uint64_t total_steps = 0;
};

using TrainRun = runtime::Awaitable<napi::Result<JsTrainResult>>;
using OptionalProgress = std::optional<TrainingProgressFunction>;

TrainRun run_train_lora(JsTrainConfig config, std::shared_ptr<const train::JsonlDataset> dataset,
                        OptionalProgress progress);
TrainRun run_fine_tune(JsFullFineTuneConfig config,
                       std::shared_ptr<const train::JsonlDataset> dataset,
                       OptionalProgress progress);
TrainRun run_train_dpo(JsDpoConfig config,
                       std::shared_ptr<const train::PreferenceJsonlDataset> dataset,
                       OptionalProgress progress);
TrainRun run_train_kto(JsKtoConfig config, std::shared_ptr<const train::RatedJsonlDataset> dataset,
                       OptionalProgress progress);
TrainRun run_train_orpo(JsOrpoConfig config,
                        std::shared_ptr<const train::PreferenceJsonlDataset> dataset,
                        OptionalProgress progress);
TrainRun run_train_simpo(JsSimpoConfig config,
                         std::shared_ptr<const train::PreferenceJsonlDataset> dataset,
                         OptionalProgress progress);

}  // namespace vornek::node::manager_area
