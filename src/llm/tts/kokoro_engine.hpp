#pragma once
// The Kokoro engine of the text-to-speech library.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "llm/tts/tts_model.hpp"
#include "runtime/asio_fwd.hpp"

namespace vornek::llm::tts {

//! The Kokoro model, its files fetched into `cache_dir` (else the model cache's default root).
runtime::Awaitable<std::expected<std::unique_ptr<TtsModel>, TtsLibraryError>> load_kokoro(
    std::optional<std::string> cache_dir);

}  // namespace vornek::llm::tts
