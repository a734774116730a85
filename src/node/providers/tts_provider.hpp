#pragma once
// `TtsProvider`: the JavaScript handle of the in-process text-to-speech back-end, and the
// `JsTtsModel` enumeration of the engines it can be built for. `create` checks the options and
// builds the back-end, which loads its model lazily; the class reports the engine and whether
// that engine is part of this build, and offers no synthesis of its own.

#include <cstdint>
#include <memory>
#include <string_view>

#include "napi/object_wrap.hpp"

namespace vornek::audio::tts {
class TtsBackend;
enum class TtsEngine : std::uint8_t;
}  // namespace vornek::audio::tts

namespace vornek::node::providers {

struct JsTtsProvider {
  static constexpr std::string_view kJsName = "TtsProvider";
  static constexpr std::string_view kNativePath = "vornek_node::providers::tts::JsTtsProvider";
  audio::tts::TtsEngine engine;  //!< what `model` names and `engineAvailable` asks about
  std::shared_ptr<audio::tts::TtsBackend> provider;
};

//! TtsProvider's declaration alone; the JsTtsModel export and the block follow it in load order.
void register_tts_provider_declaration();
void register_tts_model_export();
void register_tts_provider_block();

}  // namespace vornek::node::providers
