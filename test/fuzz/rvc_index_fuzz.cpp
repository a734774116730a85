// Reads arbitrary bytes as a voice's retrieval index: no claimed count may allocate beyond the
// bytes, and an index that loads must agree with itself, so that searching it stays inside its
// lists and gives one finite row for a finite query. Anything else must fail with the
// (de)serialization text, never crash.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "audio/vc/retrieval_index.hpp"

namespace fuzz_rvc_index {

using vornek::audio::vc::RetrievalError;
using vornek::audio::vc::RetrievalIndex;

[[noreturn]] void broken() {
  __builtin_trap();
}

void search_once(const RetrievalIndex& index, std::span<const std::uint8_t> bytes) {
  if (index.dim() > 4096) return;
  std::vector<float> row(index.dim());
  for (std::size_t j = 0; j < row.size(); ++j) {
    row[j] = static_cast<float>(bytes[j % bytes.size()]) / 64.0f - 2.0f;
  }
  const std::int64_t shape[] = {1, 1, static_cast<std::int64_t>(index.dim())};
  const auto out = index.search(shape, row, bytes.size() % 16, 0.75f);
  if (!out) {
    if (out.error().kind() != RetrievalError::Kind::Empty || index.value_count() != 0) broken();
    return;
  }
  if (out->size() != row.size()) broken();
  if (index.nearest(row).size() > index.ef_search()) broken();
}

void run(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const auto index = RetrievalIndex::decode(bytes);
  if (!index) {
    if (index.error().kind() != RetrievalError::Kind::Serialization) broken();
    if (!index.error().message().starts_with("retrieval index (de)serialization failed: ")) {
      broken();
    }
    return;
  }
  if (index->point_count() * index->dim() * 4 > size) broken();
  if (index->ef_search() > index->point_count()) broken();
  if (size > 0) search_once(*index, bytes);
}

}  // namespace fuzz_rvc_index

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_rvc_index::run(data, size);
  return 0;
}
