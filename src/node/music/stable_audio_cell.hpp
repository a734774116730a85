#pragma once
// The load-once cell of the Stable Audio form: a configuration, the loader that turns it into a
// back-end, and the loaded back-end once a load has succeeded. A gate of one permit admits one
// loader at a time; the first success fills the cell and closes the gate, so every waiter, and
// every later call, takes the same back-end without waiting. A failed load gives the permit back
// and leaves the cell empty: the next waiter, or the next call, loads again.

#include <mutex>

#include "audio/music/stable_audio_pipeline.hpp"
#include "node/music/music_call.hpp"
#include "runtime/semaphore.hpp"

namespace vornek::node::music {

class StableAudioCell {
 public:
  StableAudioCell(audio::music::StableAudioConfig config, StableAudioLoader loader)
      : config_(std::move(config)), loader_(std::move(loader)) {}

  //! The loaded back-end, loading it first when the cell is empty (a runtime worker).
  runtime::Awaitable<MusicAccess> access();

  const audio::music::StableAudioConfig& config() const { return config_; }

 private:
  //! The stored back-end; null while the cell is empty.
  MusicBackendHandle loaded() const;

  const audio::music::StableAudioConfig config_;
  const StableAudioLoader loader_;
  mutable std::mutex lock_;
  MusicBackendHandle loaded_;  //!< guarded by lock_; set once, never emptied
  runtime::Semaphore gate_{1};
};

//! The production loader: StableAudioPipeline::load, its pipeline behind the Stable Audio
//! adapter.
StableAudioLoader stable_audio_loader();

}  // namespace vornek::node::music
