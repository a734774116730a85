// Reads arbitrary bytes as a safetensors file in memory: the length prefix, then the header
// against the bytes that follow it. When the header is accepted, every range it gives must be
// one a reader may trust: inside the data, the size of its dtype and shape, sorted and without
// overlap. Anything else must fail with a text, never crash or allocate from a claimed size.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "tensor/safetensors_header.hpp"

namespace fuzz_safetensors {

namespace t = vornek::tensor;

[[noreturn]] void broken() {
  __builtin_trap();
}

void run(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return;
  std::uint8_t prefix[8];
  std::memcpy(prefix, data, 8);
  const auto length = t::safetensors_header_length("fuzz", prefix, size);
  if (!length) {
    (void)length.error().message();
    return;
  }
  const std::string_view text(reinterpret_cast<const char*>(data) + 8,
                              static_cast<std::size_t>(*length));
  const std::uint64_t data_size = size - 8 - *length;
  const auto header = t::parse_safetensors_header("fuzz", text, data_size);
  if (!header) {
    (void)header.error().message();
    return;
  }
  std::uint64_t previous_end = 0;
  for (const t::SafetensorsEntry& e : header->tensors) {
    if (e.begin > e.end || e.end > data_size) broken();
    if (e.end - e.begin != e.element_count() * t::dtype_size(e.dtype)) broken();
    if (e.begin == e.end) continue;
    if (e.begin < previous_end) broken();
    previous_end = e.end;
  }
}

}  // namespace fuzz_safetensors

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_safetensors::run(data, size);
  return 0;
}
