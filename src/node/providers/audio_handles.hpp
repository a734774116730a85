#pragma once
// The text-to-speech and audio back-end handles: `SparkTtsBackend` (settings of the Spark
// back-end) and the `TtsBackendHandle` it turns into, and the handles of the neural audio codec
// (`CodecBackendHandle`) and of the music back-end (`MusicBackendHandle`). They describe their
// back-ends by settings and identifier; nothing in this build loads one.

#include <string>
#include <string_view>

#include "audio/tts/tts_backend.hpp"
#include "napi/object_wrap.hpp"

namespace vornek::node::providers {

struct JsSparkTtsBackend {
  static constexpr std::string_view kJsName = "SparkTtsBackend";
  static constexpr std::string_view kNativePath =
      "vornek_node::providers::audio_backends::tts::JsSparkTtsBackend";
  audio::tts::SparkTtsConfig config;
  std::string id;  //!< "spark-tts:{model_id}", formed once at construction
};

struct JsTtsBackendHandle {
  static constexpr std::string_view kJsName = "TtsBackendHandle";
  static constexpr std::string_view kNativePath =
      "vornek_node::providers::audio_backends::tts::JsTtsBackendHandle";
  audio::tts::SparkTtsConfig config;
  std::string id;
};

//! SparkTtsBackend and TtsBackendHandle: the two declarations, then the two blocks.
void register_tts_backend_classes();
//! CodecBackendHandle's declaration and block, then MusicBackendHandle's.
void register_codec_music_handle_classes();

}  // namespace vornek::node::providers
