#pragma once
// The names of a Stable Audio checkpoint's tensors, as the model components read them. The
// checkpoint keeps its training layout ("pretransform.model.…" for the autoencoder,
// "model.diffusion_model.…" for the transformer, "conditioner.conditioners.prompt.…" for the
// text encoder); the components read under the scopes `oobleck`, `dit` and `conditioner`.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vornek::audio::music {

//! The log target of the weight loading's debug events.
inline constexpr std::string_view k_stable_audio_weights_target =
    "vornek_audio_music::backends::stable_audio::weights";

//! The component name of the checkpoint tensor `name`: the replacement of the first prefix rule
//! that begins it, followed by the rest of the name. Matching is on bytes, case-sensitive, at
//! the start only; a name no rule matches is returned unchanged.
std::string stable_audio_key(std::string_view name);

//! Renames one checkpoint's tensors in the order they are loaded, counting and logging those
//! that keep their names, and reports the finished load. One per load.
class StableAudioKeyRemap {
 public:
  //! The component name of `name`; a name no rule changes adds 1 to `unmapped` and is logged
  //! at debug level with the field `key`.
  std::string rename(std::string_view name);

  //! The names that kept theirs so far; saturates at its maximum.
  std::uint32_t unmapped() const noexcept { return unmapped_; }

  //! Logs "stable-audio weights loaded" at debug level with `total` (the size of the finished
  //! name map, in which a name given twice counts once) and `unmapped`.
  void report_loaded(std::size_t total) const;

 private:
  std::uint32_t unmapped_ = 0;
};

}  // namespace vornek::audio::music
