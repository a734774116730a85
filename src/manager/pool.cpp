/*
 * Turns a pool into text and maps a device of any backend to the pool whose budget it draws on.
 */
#include "manager/pool.hpp"

#include <fmt/format.h>

#include <variant>

#include "common/overloaded.hpp"

namespace vornek::manager {

std::string Pool::to_string() const {
  switch (kind_) {
    case Kind::Cpu:
      return "cpu";
    case Kind::Gpu:
      return fmt::format("gpu:{}", index_);
    case Kind::Remote:
      break;
  }
  return "remote";
}

Pool pool_of(const llm::Device& device) noexcept {
  // Only the index is kept, not the backend, so CUDA device 1 and Vulkan device 1 both give gpu:1
  // and share one budget. There is no catch-all: each device type needs its own lambda.
  return std::visit(common::Overloaded{
                        [](const llm::CpuDevice&) { return Pool::cpu(); },
                        [](const llm::CudaDevice& d) { return Pool::gpu(d.index); },
                        [](const llm::MetalDevice&) { return Pool::gpu(0); },
                        [](const llm::VulkanDevice& d) { return Pool::gpu(d.index); },
                        [](const llm::RocmDevice& d) { return Pool::gpu(d.index); },
                        [](const llm::RemoteDevice&) { return Pool::remote(); },
                    },
                    static_cast<const llm::Device::variant&>(device));
}

}  // namespace vornek::manager
