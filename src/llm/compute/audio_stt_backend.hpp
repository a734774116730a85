#pragma once
// AudioSttBackend: the interface an in-process speech-to-text back-end implements. It is the
// transcription interface; its job operations answer fixed refusals, because such a back-end
// transcribes synchronously, within one `transcribe` call. It also has a life cycle: the model
// is loaded on first use or by `load`, and `unload` lets it go.

#include <expected>

#include "llm/compute/compute_provider.hpp"
#include "llm/llm_error.hpp"
#include "runtime/asio_fwd.hpp"

namespace vornek::llm {

class AudioSttBackend : public Transcription {
 public:
  virtual runtime::Awaitable<std::expected<void, LlmError>> load() = 0;
  virtual runtime::Awaitable<std::expected<void, LlmError>> unload() = 0;
  virtual runtime::Awaitable<bool> is_loaded() = 0;
};

}  // namespace vornek::llm
