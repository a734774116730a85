// Reads arbitrary bytes as a voice's "meta.toml": the line reader must end with either metadata
// or one of its three fixed texts, never crash, and never accept a rate of 0. A text that sets
// no rate keeps the default rate.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "audio/vc/voice_meta.hpp"

namespace fuzz_voice_meta {

[[noreturn]] void broken() {
  __builtin_trap();
}

void run(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto meta = vornek::audio::vc::parse_voice_meta(text);
  if (!meta) {
    const std::string& error = meta.error();
    if (error != "sample_rate_hz must be u32" && error != "sample_rate_hz must be > 0" &&
        error != "speaker_id must be u32") {
      broken();
    }
    return;
  }
  if (meta->sample_rate_hz == 0) broken();
  if (text.find("sample_rate_hz") == std::string_view::npos && meta->sample_rate_hz != 40000) {
    broken();
  }
  // The version is the default or a piece of the text, never bytes made up by the reader.
  if (meta->rvc_version != "v2" && text.find(meta->rvc_version) == std::string_view::npos) {
    broken();
  }
}

}  // namespace fuzz_voice_meta

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_voice_meta::run(data, size);
  return 0;
}
