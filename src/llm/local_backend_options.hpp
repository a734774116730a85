#pragma once
// LocalBackendOptions: what the in-process language-model back-ends share of their options.
// Each back-end holds it as `base` of its own options record and reads what it needs.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace vornek::llm {

struct LocalBackendOptions {
  std::optional<std::string> model_id;        //!< what to load (a path or a repository file)
  std::optional<std::string> tokenizer_repo;  //!< a repository with the tokenizer files
  std::optional<std::string> device;
  std::optional<std::string> quantization;
  std::optional<std::string> cache_dir;  //!< root of the model cache used for downloads
  std::optional<std::size_t> context_length;
  std::vector<std::string> initial_adapters;  //!< LoRA adapter files mounted after loading
};

}  // namespace vornek::llm
