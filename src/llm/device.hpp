#pragma once
// Device: where a local back-end runs its model, as the device option names it: "cpu",
// "cuda", "cuda:1", "metal", "vulkan", "rocm:2", or "remote:" followed by an endpoint.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "llm/llm_error.hpp"

namespace vornek::llm {

struct CpuDevice {
  friend bool operator==(CpuDevice, CpuDevice) = default;
};
struct CudaDevice {
  std::uint64_t index = 0;
  friend bool operator==(CudaDevice, CudaDevice) = default;
};
struct MetalDevice {
  friend bool operator==(MetalDevice, MetalDevice) = default;
};
struct VulkanDevice {
  std::uint64_t index = 0;
  friend bool operator==(VulkanDevice, VulkanDevice) = default;
};
struct RocmDevice {
  std::uint64_t index = 0;
  friend bool operator==(RocmDevice, RocmDevice) = default;
};
struct RemoteDevice {
  std::string endpoint;  //!< as given: nothing checks that it is a URL
  friend bool operator==(const RemoteDevice&, const RemoteDevice&) = default;
};

struct Device
    : std::variant<CpuDevice, CudaDevice, MetalDevice, VulkanDevice, RocmDevice, RemoteDevice> {
  using variant::variant;
  using Cpu = CpuDevice;
  using Cuda = CudaDevice;
  using Metal = MetalDevice;
  using Vulkan = VulkanDevice;
  using Rocm = RocmDevice;
  using Remote = RemoteDevice;

  //! Reads a device option. Surrounding Unicode white space is dropped; names take any letter
  //! case ("CUDA:2"), the remote prefix only "remote:", "Remote:" or "REMOTE:". An index is an
  //! unsigned decimal with an optional "+". Fails with an invalid-input error naming the text.
  static std::expected<Device, LlmError> parse(std::string_view text);
};

}  // namespace vornek::llm
