#pragma once
// Forward declarations of the model manager's public types.

#include <cstdint>

namespace vornek::manager {

class Pool;
class ModelManager;
struct ModelStatus;
struct RepoFiles;
struct WeightFile;
enum class BackendKind : std::uint8_t;
enum class TrainingDevice : std::uint8_t;

}  // namespace vornek::manager
