// Reads arbitrary bytes as a PyTorch checkpoint: the zip archive, the restricted pickle inside it
// and every tensor it names, at the top level and under "model". No claimed length may allocate
// beyond the bytes, no view may read outside its storage, and a tensor that reads must hold
// exactly its shape's elements; anything else fails with a text, never a crash.
//
// The same bytes are also read as the pickle of an archive made around them (with two storage
// records): a mutated pickle inside an archive mostly fails the entry's CRC, which would keep
// the fuzzer away from the pickle reader.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "../native/tensor/pth_writer.hpp"
#include "tensor/pth/pth_checkpoint.hpp"

namespace fuzz_pth_pickle {

using vornek::tensor::PthCheckpoint;

[[noreturn]] void broken() {
  __builtin_trap();
}

void read_all(const PthCheckpoint& checkpoint, std::string_view state_key) {
  const auto names = checkpoint.tensor_names(state_key);
  if (!names) {
    if (names.error().empty()) broken();
    return;
  }
  for (const auto& name : *names) {
    const auto tensor = checkpoint.read(name, state_key);
    if (!tensor) {
      if (tensor.error().empty()) broken();
      continue;
    }
    std::size_t elements = 1;
    for (const std::int64_t size : tensor->shape) {
      if (size < 0) broken();
      elements *= static_cast<std::size_t>(size);
    }
    if (tensor->bytes.size() != elements * vornek::tensor::dtype_size(tensor->dtype)) broken();
  }
}

void read_archive(std::span<const std::uint8_t> archive) {
  const auto checkpoint = PthCheckpoint::from_bytes(archive);
  if (!checkpoint) {
    if (checkpoint.error().empty()) broken();
    return;
  }
  read_all(*checkpoint, {});
  read_all(*checkpoint, "model");
}

void run(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  read_archive(bytes);
  using vornek::tensor::testing::PthRecord;
  static const std::vector<PthRecord> records = {{"0", std::vector<std::uint8_t>(48, 0x3f)},
                                                 {"1", std::vector<std::uint8_t>(4, 0x3c)}};
  read_archive(vornek::tensor::testing::pth_archive(bytes, records));
}

}  // namespace fuzz_pth_pickle

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_pth_pickle::run(data, size);
  return 0;
}
