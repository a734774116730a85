#pragma once
// The MusicGen and AudioGen back-ends: a prompt turned into mono audio by the token generation
// (musicgen_generation.hpp) over a model loaded on first use from a Hub repository
// ("model.safetensors" and "tokenizer.json"), returned as a WAV file or streamed in chunks of
// half a second. The two differ only in data: repository, revision, model configuration, rate,
// chunk size and the names in their texts.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/music/music_backend.hpp"
#include "audio/music/music_error.hpp"
#include "audio/music/music_torch_api.hpp"
#include "audio/music/musicgen_config.hpp"

namespace vornek::tokenizer {
class Tokenizer;
}

namespace vornek::audio::music {

struct MusicGenOptions {
  MusicGenVariant variant = MusicGenVariant::Small;
  //! The Hub cache directory; the client's default location when absent.
  std::optional<std::string> cache_dir;
  //! A request's configured cap in seconds (besides the fixed 60); NaN means none.
  float max_duration_seconds = 30.0f;
};

struct AudioGenOptions {
  std::string repo_id = "facebook/audiogen-medium";
  //! "main" when absent.
  std::optional<std::string> revision;
  std::optional<std::string> cache_dir;
  float max_duration_seconds = 30.0f;
};

//! Id: the variant's repository ("facebook/musicgen-small", …); 32000 Hz, chunks of 16000.
std::shared_ptr<MusicBackend> make_musicgen_backend(MusicGenOptions options);
//! Id "audiogen-medium" whatever the repository; 16000 Hz, chunks of 8000.
std::shared_ptr<MusicBackend> make_audiogen_backend(AudioGenOptions options);

//! The same back-ends building the model in `config` in place of the preset: the tests' tiny
//! checkpoints. Not reachable from JavaScript but through the test addon.
std::shared_ptr<MusicBackend> make_musicgen_backend(MusicGenOptions options, MusicGenConfig config);
std::shared_ptr<MusicBackend> make_audiogen_backend(AudioGenOptions options, MusicGenConfig config);

//! The clip's samples from a loaded model: generate_samples (musicgen_generation.hpp) unless a
//! test puts its own in place.
using MusicGenGenerate = std::function<std::expected<std::vector<float>, MusicError>(
    const tokenizer::Tokenizer& tokenizer, TorchMusicGen& model, const MusicGenConfig& config,
    std::string_view prompt, float duration_seconds)>;

//! What the native tests put in place of the libtorch library and of the token generation.
struct MusicGenSeams {
  //! The library's interface when null, opened on the first load.
  MusicTorchApi* api = nullptr;
  //! generate_samples when empty.
  MusicGenGenerate generate;
};

std::shared_ptr<MusicBackend> make_musicgen_backend(MusicGenOptions options, MusicGenConfig config,
                                                    MusicGenSeams seams);
std::shared_ptr<MusicBackend> make_audiogen_backend(AudioGenOptions options, MusicGenConfig config,
                                                    MusicGenSeams seams);

}  // namespace vornek::audio::music
