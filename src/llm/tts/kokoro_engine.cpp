#include "llm/tts/kokoro_engine.hpp"

#include <asio/awaitable.hpp>

namespace vornek::llm::tts {

runtime::Awaitable<std::expected<std::unique_ptr<TtsModel>, TtsLibraryError>> load_kokoro(
    std::optional<std::string>) {
  co_return std::unexpected(TtsLibraryError{"kokoro is not part of this build", true});
}

}  // namespace vornek::llm::tts
