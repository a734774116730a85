#pragma once
// The generator of a voice from its "model.pth": the checkpoint's tensors that belong to the
// generator, renamed to the generator's names, converted to f32 and built into the generator
// with the default layout and the voice's sample rate.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio/vc/vc_error.hpp"
#include "audio/vc/vc_torch_api.hpp"
#include "audio/vc/voice_meta.hpp"

namespace vornek::audio::vc {

//! The log target of the weight loading's debug event.
inline constexpr std::string_view k_rvc_generator_weights_target =
    "vornek_audio_vc::backends::rvc::generator_weights";

//! The generator's name for a checkpoint tensor: "dec.{rest}" → "{rest}", and the four exact
//! "enc_p.emb_pitch.{weight,bias}" / "enc_p.emb_g.{weight,bias}" → without "enc_p."; none for
//! every other name (the name is dropped).
std::optional<std::string> remap_generator_tensor_name(std::string_view name);

//! Reads "model.pth" at `path` and builds its generator on `device` (0, the CPU, is the one this
//! build has) with `meta.sample_rate_hz`. Blocks: run it on the blocking pool. Every failure is a
//! ModelLoad error: "rvc pth open {path}: …", "rvc pth load {name}: …", "rvc pth move-to-device
//! {name}: …" (a device other than 0), "rvc pth cast {name}: …", "rvc pth {path} contained no
//! generator tensors after remap (dropped {n})", "rvc generator construct: …"; the libtorch
//! library that cannot be opened fails the same way, with "libtorch: " and the library's text.
//! Emits the debug event "rvc generator weights remapped" (fields kept, dropped) on
//! k_rvc_generator_weights_target before the build.
std::expected<std::shared_ptr<const NsfHifiGanGenerator>, VcError> load_generator_weights(
    const std::filesystem::path& path, std::uint8_t device, const VoiceMeta& meta);

//! The same through `api`, a library already opened (the tests pass theirs).
std::expected<std::shared_ptr<const NsfHifiGanGenerator>, VcError> load_generator_weights(
    VcTorchApi& api, const std::filesystem::path& path, std::uint8_t device, const VoiceMeta& meta);

}  // namespace vornek::audio::vc
