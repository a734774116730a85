#pragma once
// AudioSttBackend: the interface an in-process speech-to-text back-end implements. It is the
// transcription interface; its job operations answer fixed refusals, because such a back-end
// transcribes synchronously, within one `transcribe` call.

#include "llm/compute/compute_provider.hpp"

namespace vornek::llm {

class AudioSttBackend : public Transcription {};

}  // namespace vornek::llm
