/*
 * Turns a checkpoint into a generator: it opens the file, walks the tensor names, renames those
 * the generator uses and drops the others, copies each kept tensor into the library's weight map
 * and builds from that map. One load_generator_weights opens the tensor library and passes it to
 * the other, which does the work. The first failure ends the whole load, with a text that tells
 * which step it was.
 */
#include "audio/vc/generator_weights.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>
#include <vector>

#include "telemetry/trace.hpp"
#include "tensor/pth/pth_checkpoint.hpp"

namespace vornek::audio::vc {

namespace {

constexpr std::string_view kDecoderPrefix = "dec.";
constexpr std::string_view kEncoderPrefix = "enc_p.";
// The only encoder tensors the generator reads (the biases are kept but never asked for).
constexpr std::array<std::string_view, 4> kEncoderTensors = {
    "enc_p.emb_pitch.weight", "enc_p.emb_pitch.bias", "enc_p.emb_g.weight", "enc_p.emb_g.bias"};

VcError weights_error(std::string text) {
  return VcError::model_load(std::move(text));
}

// The checkpoint's generator tensors under the generator's names, converted by the map.
struct RemappedWeights {
  // Owns the converted tensors until the build has read them.
  std::unique_ptr<TorchWeightMap> map;
  std::size_t dropped = 0;
};

// Reads `name` from the checkpoint and stores it as `generator_name`. The device is tested here,
// after the read, so an unreadable tensor is reported ahead of a wrong device, and a checkpoint
// with no generator tensors fails for that reason whatever the device.
std::expected<void, VcError> insert_tensor(const tensor::PthCheckpoint& checkpoint,
                                           const std::string& name, std::string generator_name,
                                           std::uint8_t device, TorchWeightMap& map) {
  auto tensor = checkpoint.read(name);
  if (!tensor) {
    return std::unexpected(weights_error(fmt::format("rvc pth load {}: {}", name, tensor.error())));
  }
  if (device != 0) {
    return std::unexpected(weights_error(fmt::format(
        "rvc pth move-to-device {}: device {} is not available: this build computes on the CPU "
        "only",
        name, device)));
  }
  // The map converts to f32 as it copies the tensor in.
  if (auto inserted = map.insert(generator_name, tensor->view()); !inserted) {
    return std::unexpected(
        weights_error(fmt::format("rvc pth cast {}: {}", name, inserted.error().message())));
  }
  return {};
}

std::expected<RemappedWeights, VcError> remapped_weights(VcTorchApi& api,
                                                         const std::filesystem::path& path,
                                                         std::uint8_t device) {
  auto checkpoint = tensor::PthCheckpoint::open(path);
  if (!checkpoint) {
    return std::unexpected(
        weights_error(fmt::format("rvc pth open {}: {}", path.string(), checkpoint.error())));
  }
  // A top level that is no mapping is part of a checkpoint that does not open as one.
  auto names = checkpoint->tensor_names();
  if (!names) {
    return std::unexpected(
        weights_error(fmt::format("rvc pth open {}: {}", path.string(), names.error())));
  }
  RemappedWeights out{api.new_weight_map()};
  for (const std::string& name : *names) {
    std::optional<std::string> generator_name = remap_generator_tensor_name(name);
    // A name without a place in the generator is an ordinary case, counted for the log and for the
    // error below rather than failing the load.
    if (!generator_name) {
      ++out.dropped;
      continue;
    }
    // Errors quote the checkpoint's own `name`, so it is passed along with the new one. On failure
    // the partly filled map goes away with `out`.
    auto inserted = insert_tensor(*checkpoint, name, std::move(*generator_name), device, *out.map);
    if (!inserted) return std::unexpected(std::move(inserted.error()));
  }
  // Stops a file that opens well but holds nothing for the generator before a build is tried; the
  // dropped count shows that it did have other tensors.
  if (out.map->size() == 0) {
    return std::unexpected(
        weights_error(fmt::format("rvc pth {} contained no generator tensors after remap "
                                  "(dropped {})",
                                  path.string(), out.dropped)));
  }
  return out;
}

}  // namespace

// The decoder needs only the prefix, while encoder names must match in full: "dec.conv_pre.weight"
// becomes "conv_pre.weight" and "enc_p.emb_g.weight" becomes "emb_g.weight", but
// "enc_p.proj.weight" gives none.
std::optional<std::string> remap_generator_tensor_name(std::string_view name) {
  if (name.starts_with(kDecoderPrefix)) return std::string(name.substr(kDecoderPrefix.size()));
  for (std::string_view encoder : kEncoderTensors) {
    if (name == encoder) return std::string(name.substr(kEncoderPrefix.size()));
  }
  return std::nullopt;
}

std::expected<std::shared_ptr<const NsfHifiGanGenerator>, VcError> load_generator_weights(
    VcTorchApi& api, const std::filesystem::path& path, std::uint8_t device,
    const VoiceMeta& meta) {
  auto weights = remapped_weights(api, path, device);
  if (!weights) return std::unexpected(std::move(weights.error()));
  // Logged ahead of the build, so the counts are there even when the build fails.
  VORNEK_DEBUG(k_rvc_generator_weights_target, "rvc generator weights remapped",
               field("kept", weights->map->size()), field("dropped", weights->dropped));
  // Only the sample rate comes from the voice. The rest keeps the defaults of GeneratorConfig;
  // nothing is worked out from the tensors' shapes.
  GeneratorConfig config;
  config.sample_rate = meta.sample_rate_hz;
  auto generator = api.build_generator(config, *weights->map);
  if (!generator) {
    return std::unexpected(
        weights_error("rvc generator construct: " + generator.error().message()));
  }
  // From here the generator is shared and read-only, while the weight map is released on return.
  return std::shared_ptr<const NsfHifiGanGenerator>(std::move(*generator));
}

// Opens the library before `path` is touched, so a library that cannot be opened is reported even
// if the checkpoint is bad too.
std::expected<std::shared_ptr<const NsfHifiGanGenerator>, VcError> load_generator_weights(
    const std::filesystem::path& path, std::uint8_t device, const VoiceMeta& meta) {
  auto api = vc_torch_api();
  if (!api) {
    return std::unexpected(
        weights_error(std::string(kVcTensorLibraryName) + ": " + api.error().message()));
  }
  return load_generator_weights(**api, path, device, meta);
}

}  // namespace vornek::audio::vc
