#pragma once
// HubertModel: the content-feature model shared by every voice, loaded once per back-end from
// the base asset "hubert_base.pt" (the checkpoint's "model" entry) into the libtorch library.
// Only the 768-wide features of current voice models are supported.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>

#include "audio/vc/hubert_error.hpp"
#include "audio/vc/rvc_version.hpp"
#include "audio/vc/vc_torch_api.hpp"

namespace vornek::audio::vc {

class HubertModel {
 public:
  //! Fails, in this order: nothing at `path` ("weights path does not exist: {path}"), V1 (the
  //! fixed text), an unreadable checkpoint or no "model" entry ("hubert load: read_pth({path},
  //! key=model) failed: …"), then the network's missing or misshapen weights (Tensor kind).
  //! Blocks: run it on the blocking pool.
  //! The network is built in the libtorch library at the default path (vc_torch_api()); a
  //! library that cannot be opened fails as the Tensor kind. `device` 0 is the CPU, the only one
  //! this build computes on; another is refused as Load.
  static std::expected<HubertModel, HubertError> load(const std::filesystem::path& path,
                                                      std::uint8_t device, RvcVersion version);
  //! The same through a library already opened (tests open the one their build made).
  static std::expected<HubertModel, HubertError> load(VcTorchApi& api,
                                                      const std::filesystem::path& path,
                                                      std::uint8_t device, RvcVersion version);

  //! (1, T, 768) features of mono 16 kHz samples, one frame per 320 samples. Fewer than 320
  //! samples, or fewer than the 400 that give a frame, fail as Inference.
  std::expected<HostTensor, HubertError> forward(std::span<const float> samples) const;

  const std::filesystem::path& path() const noexcept { return path_; }
  RvcVersion version() const noexcept { return version_; }

 private:
  //! Reads and builds, the request already checked.
  static std::expected<HubertModel, HubertError> read_and_build(VcTorchApi& api,
                                                                const std::filesystem::path& path,
                                                                std::uint8_t device,
                                                                RvcVersion version);
  HubertModel(std::filesystem::path path, RvcVersion version, std::uint8_t device,
              std::shared_ptr<const HubertNetwork> network);
  std::filesystem::path path_;
  RvcVersion version_;
  std::uint8_t device_;
  std::shared_ptr<const HubertNetwork> network_;
};

}  // namespace vornek::audio::vc
