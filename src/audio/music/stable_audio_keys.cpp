#include "audio/music/stable_audio_keys.hpp"

#include <limits>

#include "telemetry/trace.hpp"

namespace vornek::audio::music {

namespace {

struct StableAudioKeyRule {
  std::string_view prefix;
  std::string_view replacement;
};

// Tried in this order. The encoder and decoder rules extend the autoencoder's own and give the
// same names it would; they stay first so that each part of the autoencoder is named by a rule
// of its own.
constexpr StableAudioKeyRule k_stable_audio_key_rules[] = {
    {"pretransform.model.encoder.", "oobleck.encoder."},
    {"pretransform.model.decoder.", "oobleck.decoder."},
    {"pretransform.model.", "oobleck."},
    {"model.diffusion_model.", "dit."},
    {"conditioner.conditioners.prompt.model.", "conditioner.text_encoder."},
    {"conditioner.conditioners.prompt.t5_proj.", "conditioner.t5_proj."},
};

}  // namespace

std::string stable_audio_key(std::string_view name) {
  for (const StableAudioKeyRule& rule : k_stable_audio_key_rules) {
    if (name.starts_with(rule.prefix)) {
      std::string renamed(rule.replacement);
      renamed += name.substr(rule.prefix.size());
      return renamed;
    }
  }
  return std::string(name);
}

std::string StableAudioKeyRemap::rename(std::string_view name) {
  std::string renamed = stable_audio_key(name);
  if (renamed == name) {
    if (unmapped_ < std::numeric_limits<std::uint32_t>::max()) ++unmapped_;
    VORNEK_DEBUG(k_stable_audio_weights_target,
                 "stable-audio weight key did not match any remap rule; passing through",
                 field("key", name));
  }
  return renamed;
}

void StableAudioKeyRemap::report_loaded(std::size_t total) const {
  VORNEK_DEBUG(k_stable_audio_weights_target, "stable-audio weights loaded", field("total", total),
               field("unmapped", unmapped_));
}

}  // namespace vornek::audio::music
