#pragma once
// The load-once cell of the Stable Audio form: a configuration, the loader that turns it into a
// back-end, and the loaded back-end once a load has succeeded (runtime/engine_slot.hpp: one loader
// at a time, every later call takes the same back-end; a failed load leaves the cell empty for
// the next call).

#include "audio/music/stable_audio_pipeline.hpp"
#include "node/music/music_call.hpp"
#include "runtime/engine_slot.hpp"

namespace vornek::node::music {

class StableAudioCell {
 public:
  StableAudioCell(audio::music::StableAudioConfig config, StableAudioLoader loader)
      : config_(std::move(config)), loader_(std::move(loader)) {}

  //! The loaded back-end, loading it first when the cell is empty (a runtime worker).
  runtime::Awaitable<MusicAccess> access();

  const audio::music::StableAudioConfig& config() const { return config_; }

 private:
  const audio::music::StableAudioConfig config_;
  const StableAudioLoader loader_;
  runtime::EngineSlot<audio::music::MusicBackend, audio::music::MusicError> backend_;
};

//! The production loader: StableAudioPipeline::load, its pipeline behind the Stable Audio
//! adapter.
StableAudioLoader stable_audio_loader();

}  // namespace vornek::node::music
