/*
 * Opens a checkpoint archive, runs the pickle it holds, and copies named tensors out of the
 * storage records beside that pickle. Opening finds the single top-level directory and parses the
 * whole pickle into a tree, but reads no tensor data. A later read picks a mapping (the root, or
 * the one under a state key), looks the tensor up in it, checks the described view against its
 * storage record, and loads just the stretch of the record that the view spans. Results are
 * row-major bytes. Failures travel back as text in std::expected.
 */
#include "tensor/pth/pth_checkpoint.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "common/debug_quote.hpp"
#include "common/try.hpp"
#include "tensor/pth/pickle_reader.hpp"
#include "tensor/pth/zip_archive.hpp"

namespace vornek::tensor {

namespace {

using pth::PickleMapping;
using pth::PicklePlaceholder;
using pth::PickleTensor;
using pth::PickleTree;
using pth::ValueId;

// A checkpoint's pickle is a few kB per tensor; anything near this is no checkpoint.
constexpr std::uint64_t kMaxPickleBytes = 256ull << 20;
constexpr std::string_view kPickleSuffix = "/data.pkl";

// The archive's top-level directory: the one whose "data.pkl" sits right under it.
std::expected<std::string, std::string> archive_directory(const pth::ZipArchive& zip) {
  // Collects every match instead of stopping at the first, so that an ambiguous archive is refused
  // rather than settled by entry order.
  std::vector<std::string> found;
  for (const std::string& name : zip.entry_names()) {
    if (!name.ends_with(kPickleSuffix)) continue;
    const std::string_view directory(name.data(), name.size() - kPickleSuffix.size());
    // "model/data.pkl" gives "model" and is kept; "/data.pkl" gives an empty directory and
    // "a/b/data.pkl" gives "a/b", so both are passed over.
    if (directory.empty() || directory.find('/') != std::string_view::npos) continue;
    found.emplace_back(directory);
  }
  if (found.empty()) return std::unexpected(std::string("the archive holds no <archive>/data.pkl"));
  if (found.size() > 1) {
    return std::unexpected(std::string("the archive holds more than one <archive>/data.pkl"));
  }
  return std::move(found.front());
}

// The size is checked before the read, so an oversized entry is turned down on its stated size
// without being loaded.
std::expected<PickleTree, std::string> read_checkpoint_pickle(const pth::ZipArchive& zip,
                                                              const std::string& directory) {
  const std::string name = directory + std::string(kPickleSuffix);
  const auto size = zip.entry_size(name);
  if (!size) return std::unexpected(fmt::format("{}: no size in the archive", name));
  if (*size > kMaxPickleBytes) {
    return std::unexpected(
        fmt::format("{} of {} bytes is larger than the {} bytes a checkpoint's "
                    "pickle may have",
                    name, *size, kMaxPickleBytes));
  }
  auto bytes = zip.read(name, 0, *size);
  if (!bytes) return std::unexpected(fmt::format("{}: {}", name, bytes.error()));
  return pth::read_pickle(*bytes);
}

// A tensor as the pickle describes it, gathered from the tree.
struct TensorView {
  Dtype dtype;
  // A view into the tree's text, not a copy, so a TensorView must not outlive the tree it was
  // built from.
  std::string_view key;
  std::uint64_t numel;
  std::int64_t offset;
  std::vector<std::int64_t> shape;
  std::vector<std::int64_t> strides;

  // The std::get below throws if the tensor's storage is not a PickleStorage. Impl::tensor turns
  // away tensors with `built_by` set, so pass only what it returns.
  TensorView(const PickleTree& tree, const PickleTensor& tensor)
      : offset(tensor.offset),
        shape(tree.counts(tensor.size)),
        strides(tree.counts(tensor.stride)) {
    const auto& storage = std::get<pth::PickleStorage>(tree.at(tensor.storage));
    dtype = storage.dtype;
    key = tree.text(storage.key);
    numel = storage.numel;
  }
};

// True when the view's elements lie back to back in row-major order, in which case its window is
// already the result. Walks from the last dimension, where the stride has to equal the product of
// the sizes after it. The stride of a dimension of size 1 is never stepped along and is ignored:
// shape {2, 1, 3} with strides {3, 99, 1} passes.
bool row_major(const TensorView& tensor) {
  std::int64_t expected = 1;
  for (std::size_t i = tensor.shape.size(); i-- > 0;) {
    if (tensor.shape[i] != 1 && tensor.strides[i] != expected) return false;
    expected *= tensor.shape[i];
  }
  return true;
}

// A rank of 0 gives 1 (a scalar); a size of 0 anywhere gives 0.
std::int64_t element_count(const TensorView& tensor) {
  std::int64_t count = 1;
  for (const std::int64_t size : tensor.shape) count *= size;  // bounded when the tensor was read
  return count;
}

// One past the last storage element the view touches; none when it overflows.
std::optional<std::uint64_t> view_end(const TensorView& tensor) {
  // Adds the distance to the last index of each dimension: offset 2, shape {2, 3} and strides {3,
  // 1} give 3 + 1*3 + 2*1 = 8. Sizes must be at least 1, since `shape[i] - 1` would wrap for 0;
  // copy_out returns early for empty tensors before calling this.
  std::uint64_t end = static_cast<std::uint64_t>(tensor.offset) + 1;
  for (std::size_t i = 0; i < tensor.shape.size(); ++i) {
    std::uint64_t reach = 0;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(tensor.shape[i] - 1),
                               static_cast<std::uint64_t>(tensor.strides[i]), &reach) ||
        __builtin_add_overflow(end, reach, &end)) {
      return std::nullopt;
    }
  }
  return end;
}

// Copies a strided view out of `window` (the storage from the view's first element on) in
// row-major order, one element at a time.
std::vector<std::uint8_t> gather(const TensorView& tensor, std::span<const std::uint8_t> window,
                                 std::size_t element_size) {
  const std::size_t rank = tensor.shape.size();
  std::vector<std::uint8_t> out(static_cast<std::size_t>(element_count(tensor)) * element_size);
  std::vector<std::int64_t> index(rank, 0);
  std::uint64_t source = 0;
  for (std::size_t done = 0; done < out.size(); done += element_size) {
    std::memcpy(out.data() + done, window.data() + source * element_size, element_size);
    // Steps the index like an odometer, last dimension first; a dimension that runs out takes back
    // its whole advance and carries into the one before. With shape {2, 3} and strides {1, 2},
    // `source` goes 0, 2, 4, then 6 - 6 + 1 = 1, 3, 5.
    for (std::size_t d = rank; d-- > 0;) {
      source += static_cast<std::uint64_t>(tensor.strides[d]);
      if (++index[d] < tensor.shape[d]) break;
      source -= static_cast<std::uint64_t>(tensor.strides[d] * tensor.shape[d]);
      index[d] = 0;
    }
  }
  return out;
}

}  // namespace

struct PthCheckpoint::Impl {
  pth::ZipArchive zip;
  std::string directory;
  PickleTree tree;

  static std::expected<std::unique_ptr<Impl>, std::string> read(pth::ZipArchive zip) {
    VORNEK_TRY_VALUE(directory, archive_directory(zip));
    VORNEK_TRY_VALUE(tree, read_checkpoint_pickle(zip, *directory));
    // Impl has no constructor, so these arguments fill its members in declaration order; keep the
    // two in step.
    return std::make_unique<Impl>(std::move(zip), std::move(*directory), std::move(*tree));
  }

  // The returned pointer refers into `tree` and lasts only as long as this Impl. An empty
  // `state_key` selects the root mapping itself.
  std::expected<const PickleMapping*, std::string> mapping(std::string_view state_key) const {
    const auto* root = std::get_if<PickleMapping>(&tree.at(tree.root));
    if (root == nullptr) {
      return std::unexpected(fmt::format("the checkpoint's top-level object is {}, not a mapping",
                                         tree.describe(tree.root)));
    }
    if (state_key.empty()) return root;
    const auto entry = root->find(state_key);
    if (!entry) {
      return std::unexpected(
          fmt::format("no entry {} in the checkpoint", common::debug_quote(state_key)));
    }
    const ValueId value = *entry;
    const auto* nested = std::get_if<PickleMapping>(&tree.at(value));
    if (nested == nullptr) {
      return std::unexpected(fmt::format("entry {} is {}, not a mapping",
                                         common::debug_quote(state_key), tree.describe(value)));
    }
    return nested;
  }

  std::expected<const PickleTensor*, std::string> tensor(std::string_view name,
                                                         std::string_view state_key) const {
    VORNEK_TRY_VALUE(held_by, mapping(state_key));
    const auto entry = (*held_by)->find(name);
    if (!entry) return std::unexpected(fmt::format("no entry {}", common::debug_quote(name)));
    const ValueId value = *entry;
    const auto* found = std::get_if<PickleTensor>(&tree.at(value));
    if (found == nullptr) {
      return std::unexpected(fmt::format("entry {} is {}, not a tensor", common::debug_quote(name),
                                         tree.describe(value)));
    }
    // Must come before copy_out: such a tensor may have something other than a PickleStorage as
    // its storage.
    if (found->built_by) {
      return std::unexpected(
          fmt::format("tensor {} is {}", common::debug_quote(name), tree.describe(value)));
    }
    return found;
  }

  // The order of the checks matters. The record's size is matched to `numel` first, so that a view
  // ending within `numel` also ends within the record, and empty tensors leave before view_end.
  std::expected<PthTensor, std::string> copy_out(const PickleTensor& described) const {
    const TensorView tensor(tree, described);
    const std::size_t element_size = dtype_size(tensor.dtype);
    const std::string record = fmt::format("{}/data/{}", directory, tensor.key);
    const auto record_size = zip.entry_size(record);
    if (!record_size) {
      return std::unexpected(
          fmt::format("storage record {} is missing", common::debug_quote(tensor.key)));
    }
    // The pickle checked that numel × element size does not overflow.
    if (*record_size != tensor.numel * element_size) {
      return std::unexpected(
          fmt::format("storage record {} holds {} bytes, not the {} of {} elements of {} bytes",
                      common::debug_quote(tensor.key), *record_size, tensor.numel * element_size,
                      tensor.numel, element_size));
    }
    PthTensor out{tensor.dtype, tensor.shape, {}};
    // An empty tensor keeps its dtype and shape and has no bytes, though its storage record still
    // had to exist with the right size.
    if (element_count(tensor) == 0) return out;
    // A view that repeats elements (a stride of 0) could make a file of a few hundred bytes
    // ask for gigabytes: no view holds more elements than its storage has.
    if (static_cast<std::uint64_t>(element_count(tensor)) > tensor.numel) {
      return std::unexpected(fmt::format(
          "the view holds {} elements, more than the {} of its storage", element_count(tensor),
          tensor.numel));
    }
    const auto end = view_end(tensor);
    if (!end || *end > tensor.numel) {
      return std::unexpected(
          fmt::format("the view reaches past its storage of {} elements (offset {})", tensor.numel,
                      tensor.offset));
    }
    const std::uint64_t first = static_cast<std::uint64_t>(tensor.offset);
    // Reads only from the view's first element to its last. With offset 2, end 8 and 4-byte
    // elements, that is 24 bytes from byte 8. Neither product overflows, as both factors stay
    // within `numel`.
    auto window = zip.read(record, first * element_size, (*end - first) * element_size);
    if (!window) {
      return std::unexpected(
          fmt::format("storage record {}: {}", common::debug_quote(tensor.key), window.error()));
    }
    // For a row-major view the window holds exactly the view's elements, so it is moved out
    // without a second copy.
    out.bytes = row_major(tensor) ? std::move(*window) : gather(tensor, *window, element_size);
    return out;
  }
};

PthCheckpoint::PthCheckpoint(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The special members are defaulted here, after Impl's definition, because destroying a unique_ptr
// needs the complete type.
PthCheckpoint::PthCheckpoint(PthCheckpoint&&) noexcept = default;
PthCheckpoint& PthCheckpoint::operator=(PthCheckpoint&&) noexcept = default;
PthCheckpoint::~PthCheckpoint() = default;

std::expected<PthCheckpoint, std::string> PthCheckpoint::open(const std::filesystem::path& path) {
  VORNEK_TRY_VALUE(zip, pth::ZipArchive::open(path));
  VORNEK_TRY_VALUE(impl, Impl::read(std::move(*zip)));
  return PthCheckpoint(std::move(*impl));
}

std::expected<PthCheckpoint, std::string> PthCheckpoint::from_bytes(
    std::span<const std::uint8_t> bytes) {
  VORNEK_TRY_VALUE(zip, pth::ZipArchive::from_bytes({bytes.begin(), bytes.end()}));
  VORNEK_TRY_VALUE(impl, Impl::read(std::move(*zip)));
  return PthCheckpoint(std::move(*impl));
}

// Names come in the mapping's insertion order, from that one level only; entries with non-text
// keys or non-tensor values are skipped. A tensor built by an unsupported global is still listed,
// and read() then reports why it cannot be read.
std::expected<std::vector<std::string>, std::string> PthCheckpoint::tensor_names(
    std::string_view state_key) const {
  VORNEK_TRY_VALUE(held_by, impl_->mapping(state_key));
  std::vector<std::string> names;
  for (const auto& [key, value] : (*held_by)->entries) {
    const auto* name = std::get_if<pth::PickleText>(&impl_->tree.at(key));
    if (name != nullptr && std::holds_alternative<PickleTensor>(impl_->tree.at(value))) {
      names.push_back(name->text);
    }
  }
  return names;
}

std::expected<PthTensor, std::string> PthCheckpoint::read(std::string_view name,
                                                          std::string_view state_key) const {
  VORNEK_TRY_VALUE(tensor, impl_->tensor(name, state_key));
  return impl_->copy_out(**tensor);
}

}  // namespace vornek::tensor
