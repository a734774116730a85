#pragma once
// Forward declarations of the training area's public types.

namespace vornek::train {

struct TrainConfig;
struct LoraConfig;
struct OptimConfig;
struct SchedulerConfig;
class TrainError;
class MergeError;
class LrSchedule;
struct TrainProgress;
class ProgressSink;
struct Trainer;
struct SftBatch;
struct RatedBatch;
struct PreferenceBatch;
class JsonlDataset;
class RatedJsonlDataset;
class PreferenceJsonlDataset;
//! The trainable model (Llama, Qwen2 or Mistral with its LoRA layers); defined by the model
//! code, which lives in the libtorch library.
class TrainableModel;
class SftStepApi;
template <class Batch>
class TrainingDataset;
struct FullFineTuneConfig;
class PreferenceStepApi;
class FrozenModel;

}  // namespace vornek::train
