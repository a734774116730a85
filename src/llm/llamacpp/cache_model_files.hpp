#pragma once
// The model files of the product: the model cache, rooted at the options' cache directory when
// one is given, else at the default root of this process's environment.

#include "llm/llamacpp/model_files.hpp"

namespace vornek::llm::llamacpp {

//! Opens a model cache; failures are the cache error's display text.
ModelFilesOpener model_cache_files();

}  // namespace vornek::llm::llamacpp
