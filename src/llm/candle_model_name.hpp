#pragma once
// The model identifier that the tensor-library language-model back-end reports: the model id of
// its options when they set one, else "candle-local".

#include <optional>
#include <string>

namespace vornek::llm {

inline std::string candle_llm_model_name(const std::optional<std::string>& model_id) {
  return model_id.value_or("candle-local");
}

}  // namespace vornek::llm
