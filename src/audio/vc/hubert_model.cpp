/*
 * Turns a checkpoint on disk into a network held by the tensor library, and runs that network on
 * samples. Both load functions make the same cheap checks first, differ only in where the library
 * comes from, and meet in read_and_build. There the wanted tensors go into the library's weight
 * map, from which the library builds the network. After that, forward checks the input length and
 * hands the samples over. Failures travel back as HubertError values, and the first one ends the
 * load.
 */
#include "audio/vc/hubert_model.hpp"

#include <fmt/format.h>

#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "audio/vc/hubert_layout.hpp"
#include "tensor/pth/pth_checkpoint.hpp"

namespace vornek::audio::vc {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_state_key = "model";

constexpr std::string_view k_v1_refusal =
    "RVC v1 (256-dim legacy ContentVec) requires a different model topology than fairseq "
    "HuBERT-base; the current loader supports v2 only. Pass RvcVersion::V2 and a "
    "hubert_base.pt-compatible checkpoint, or open an issue if v1 support is required.";

// Shared by the steps that read the checkpoint, from opening it to a refused insert, so that their
// messages all name the file and the entry.
HubertError unreadable_checkpoint(const fs::path& path, const std::string& reason) {
  return HubertError::load(
      fmt::format("read_pth({}, key={}) failed: {}", path.native(), k_state_key, reason));
}

// Only the tensors the network reads are converted: the checkpoint also holds the pretraining
// heads (label embeddings, the final projection, the mask embedding), which the features never
// use and whose element types need not be ones the map converts.
std::expected<void, HubertError> read_network_tensors(const fs::path& path,
                                                      TorchWeightMap& weights) {
  auto checkpoint = tensor::PthCheckpoint::open(path);
  if (!checkpoint) return std::unexpected(unreadable_checkpoint(path, checkpoint.error()));
  auto names = checkpoint->tensor_names(k_state_key);
  if (!names) return std::unexpected(unreadable_checkpoint(path, names.error()));
  std::unordered_set<std::string> wanted;
  for (const auto& spec : hubert_tensors()) wanted.insert(spec.name);
  // The walk goes over the names the file holds, so a wanted tensor that is absent passes
  // unnoticed here; it comes to light when the network is built from the map.
  for (const std::string& name : *names) {
    if (!wanted.contains(name)) continue;
    auto tensor = checkpoint->read(name, k_state_key);
    if (!tensor) return std::unexpected(unreadable_checkpoint(path, tensor.error()));
    if (auto inserted = weights.insert(name, tensor->view()); !inserted) {
      return std::unexpected(unreadable_checkpoint(path, inserted.error().message()));
    }
  }
  return {};
}

// The link itself is examined, not its target: a dangling link counts as present and fails later,
// when the checkpoint is opened. The error-code overload keeps a failed query from throwing.
bool something_exists(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(fs::symlink_status(path, ignored));
}

// The checks that need neither the checkpoint nor the library, in the order callers see them.
std::expected<void, HubertError> check_load_request(const fs::path& path, std::uint8_t device,
                                                    RvcVersion version) {
  if (!something_exists(path)) {
    return std::unexpected(
        HubertError::load(fmt::format("weights path does not exist: {}", path.native())));
  }
  // The path has been checked by now, so a V1 request for a missing file is told about the path,
  // not the version.
  if (version == RvcVersion::V1)
    return std::unexpected(HubertError::load(std::string(k_v1_refusal)));
  if (device != 0) {
    return std::unexpected(HubertError::load(fmt::format(
        "device {} is not available: this build computes on the CPU only (device 0)", device)));
  }
  return {};
}

// Two ranges get two texts: up to 319 samples are less than one hop, while 320 to 399 fill a hop
// but not the 400 samples the first frame spans. From 400 on there is at least one frame.
std::expected<void, HubertError> check_input_length(std::size_t n) {
  if (n < kHubertFrameHop) {
    return std::unexpected(HubertError::inference(fmt::format(
        "input too short: {} samples < one HuBERT frame (320 samples / 20 ms at 16 kHz)", n)));
  }
  // Past the strides the last kernel of 2 would meet a single step: no frame at all.
  if (n < kHubertFirstFrameSamples) {
    return std::unexpected(HubertError::inference(fmt::format(
        "input too short: {} samples give no HuBERT frame (need at least 400 samples)", n)));
  }
  return {};
}

}  // namespace

HubertModel::HubertModel(fs::path path, RvcVersion version, std::uint8_t device,
                         std::shared_ptr<const HubertNetwork> network)
    : path_(std::move(path)), version_(version), device_(device), network_(std::move(network)) {}

// The request is checked before the library is opened, so a wrong path is reported as such even
// where the library cannot be opened.
std::expected<HubertModel, HubertError> HubertModel::load(const fs::path& path, std::uint8_t device,
                                                          RvcVersion version) {
  if (auto checked = check_load_request(path, device, version); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto api = vc_torch_api();
  if (!api) return std::unexpected(HubertError::tensor(api.error()));
  return read_and_build(**api, path, device, version);
}

std::expected<HubertModel, HubertError> HubertModel::load(VcTorchApi& api, const fs::path& path,
                                                          std::uint8_t device, RvcVersion version) {
  // The checks are repeated here because read_and_build makes none of its own.
  if (auto checked = check_load_request(path, device, version); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return read_and_build(api, path, device, version);
}

std::expected<HubertModel, HubertError> HubertModel::read_and_build(VcTorchApi& api,
                                                                    const fs::path& path,
                                                                    std::uint8_t device,
                                                                    RvcVersion version) {
  // The map comes from the same library that builds the network, and it stays alive until this
  // function returns, past the build.
  const std::unique_ptr<TorchWeightMap> weights = api.new_weight_map();
  if (auto read = read_network_tensors(path, *weights); !read) {
    return std::unexpected(std::move(read.error()));
  }
  auto network = api.build_hubert(*weights);
  if (!network) return std::unexpected(std::move(network.error()));
  // The network is held shared and const, so copying a HubertModel shares one network instead of
  // reading the checkpoint again.
  return HubertModel(path, version, device,
                     std::shared_ptr<const HubertNetwork>(std::move(*network)));
}

// The network is not called for input too short to give a frame. One second, 16000 samples, gives
// (16000 − 400) / 320 + 1 = 49 frames, the division rounding down. A moved-from model has no
// network left and must not be used.
std::expected<HostTensor, HubertError> HubertModel::forward(std::span<const float> samples) const {
  if (auto checked = check_input_length(samples.size()); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return network_->forward(samples);
}

}  // namespace vornek::audio::vc
