/*
 * Opens a GGUF file, copies its tensor directory into plain records, and turns tensors into f32
 * values on request. open does all the parsing and range checks and keeps both the parsed context
 * and the descriptor; later calls answer metadata queries from the context and read tensor bytes
 * through the descriptor. Conversion runs per tensor in dequantise, and dequantise_all first
 * passes the whole directory through check_dequantisable so that a bad type or too large a total
 * fails before any tensor is read.
 */
#include "tensor/gguf_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <ggml.h>
#include <gguf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "common/blocking_file.hpp"
#include "common/os_error.hpp"

namespace vornek::tensor {

namespace {

// Both check_dequantisable and dequantise consult this list through gguf_type_is_dequantised.
// Every type here except F32 is converted through its to_float trait, so a type added here must
// have one.
constexpr ggml_type k_dequantised[] = {
    GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0, GGML_TYPE_Q4_1,
    GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0, GGML_TYPE_Q2_K, GGML_TYPE_Q3_K,
    GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K,
};

// The range is tested before ggml is asked for a name; a number outside it is shown in decimal
// digits instead. Only ASCII letters change, so the result does not depend on the locale.
std::string upper_type_name(ggml_type type) {
  const char* name = type >= 0 && type < GGML_TYPE_COUNT ? ggml_type_name(type) : nullptr;
  std::string out = name != nullptr ? name : fmt::format("{}", static_cast<int>(type));
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

struct GgufContextFree {
  void operator()(gguf_context* ctx) const noexcept { gguf_free(ctx); }
};

}  // namespace

// The file stays open as long as the object lives because dequantise reads from it long after open
// has returned.
struct GgufFile::Impl {
  std::string path;
  common::BlockingFile file;
  std::unique_ptr<gguf_context, GgufContextFree> ctx;
  std::vector<GgufTensorInfo> tensors;
};

bool gguf_type_is_dequantised(int type) noexcept {
  for (const ggml_type t : k_dequantised) {
    if (t == type) return true;
  }
  return false;
}

// When the system reports no usable figure the answer is the largest 64-bit number, which as a
// memory limit refuses nothing.
std::uint64_t physical_memory_bytes() noexcept {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

// The constructor, moves and destructor are defined here, where Impl is complete, as unique_ptr
// needs to delete it. A moved-from GgufFile has a null impl_, and its other methods must not be
// called.
GgufFile::GgufFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GgufFile::GgufFile(GgufFile&&) noexcept = default;
GgufFile& GgufFile::operator=(GgufFile&&) noexcept = default;
GgufFile::~GgufFile() = default;

std::expected<GgufFile, TensorError> GgufFile::open(const std::string& path) {
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  auto file = common::BlockingFile::open_regular_read(path);
  if (!file) {
    return std::unexpected(
        TensorError::io(fmt::format("cannot open {}: {}", path, file.error().numbered())));
  }
  impl->file = std::move(*file);
  struct stat st {};
  if (::fstat(impl->file.fd(), &st) != 0) {
    return std::unexpected(
        TensorError::io(fmt::format("cannot open {}: {}", path, common::os_error_text(errno))));
  }
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  // ggml's parser reads through a stdio stream of its own, on a descriptor of its own.
  const int copy = ::fcntl(impl->file.fd(), F_DUPFD_CLOEXEC, 0);
  // On success the stream owns the copied descriptor and fclose closes it; if fdopen fails the
  // copy still belongs to this function and is closed by hand.
  std::FILE* stream = copy >= 0 ? ::fdopen(copy, "rb") : nullptr;
  if (stream == nullptr) {
    if (copy >= 0) ::close(copy);
    return std::unexpected(
        TensorError::io(fmt::format("cannot open {}: {}", path, common::os_error_text(errno))));
  }
  // With no_alloc set and no ggml context asked for, only the metadata and the directory are
  // parsed; no tensor data is loaded.
  const gguf_init_params params{/*no_alloc=*/true, /*ctx=*/nullptr};
  impl->ctx.reset(gguf_init_from_file_ptr(stream, params));
  std::fclose(stream);
  if (!impl->ctx) {
    return std::unexpected(
        TensorError::format(fmt::format("{} is not a GGUF file that ggml's reader accepts", path)));
  }
  const std::uint64_t data_offset = gguf_get_data_offset(impl->ctx.get());
  const std::int64_t n = gguf_get_n_tensors(impl->ctx.get());
  for (std::int64_t i = 0; i < n; ++i) {
    GgufTensorInfo info;
    info.name = gguf_get_tensor_name(impl->ctx.get(), i);
    const ggml_type type = gguf_get_tensor_type(impl->ctx.get(), i);
    info.type = static_cast<int>(type);
    info.type_name = upper_type_name(type);
    const std::int64_t* ne = gguf_get_tensor_ne(impl->ctx.get(), i);
    // ggml pads ne with ones up to GGML_MAX_DIMS. The padding is trimmed, keeping at least one
    // dimension, and the rest reversed: ne {4096, 32000, 1, 1} becomes shape {32000, 4096}.
    int dims = GGML_MAX_DIMS;
    while (dims > 1 && ne[dims - 1] == 1) --dims;
    info.element_count = 1;
    for (int d = dims - 1; d >= 0; --d) {
      info.shape.push_back(ne[d]);
      info.element_count *= static_cast<std::uint64_t>(ne[d]);
    }
    // The directory counts offsets from the start of the data section, so the section's own offset
    // is added to get a position in the file.
    info.file_offset = data_offset + gguf_get_tensor_offset(impl->ctx.get(), i);
    info.byte_size = gguf_get_tensor_size(impl->ctx.get(), i);
    // The reader trusts the directory's offsets only as far as the file goes: a truncated or
    // crafted file fails here, before a byte of it is read or a buffer sized from it.
    if (info.file_offset > file_size || info.byte_size > file_size - info.file_offset) {
      // The test subtracts instead of adding, so a huge size cannot wrap past it. In a file of
      // 1000 bytes, offset 900 with size 200 fails because only 100 bytes remain.
      return std::unexpected(TensorError::format(
          fmt::format("{}: tensor '{}' claims bytes [{}, {}) beyond the file's {} bytes", path,
                      info.name, info.file_offset, info.file_offset + info.byte_size, file_size)));
    }
    impl->tensors.push_back(std::move(info));
  }
  return GgufFile(std::move(impl));
}

const std::string& GgufFile::path() const noexcept {
  return impl_->path;
}

const std::vector<GgufTensorInfo>& GgufFile::tensors() const noexcept {
  return impl_->tensors;
}

// A linear search that returns the first match. The pointer refers into impl_->tensors and lasts
// as long as this file object's data.
const GgufTensorInfo* GgufFile::find(std::string_view name) const noexcept {
  for (const GgufTensorInfo& t : impl_->tensors) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

// The key is copied to a std::string because the C interface needs a terminating zero, which a
// string_view does not promise.
std::optional<std::string> GgufFile::string_value(std::string_view key) const {
  const std::int64_t id = gguf_find_key(impl_->ctx.get(), std::string(key).c_str());
  if (id < 0 || gguf_get_kv_type(impl_->ctx.get(), id) != GGUF_TYPE_STRING) return std::nullopt;
  return std::string(gguf_get_val_str(impl_->ctx.get(), id));
}

// Each stored kind is read with its own getter. Unsigned kinds return at once; signed ones meet at
// the sign test after the switch, so an i32 of -1 gives none instead of a huge number. Booleans
// and floats give none.
std::optional<std::uint64_t> GgufFile::uint_value(std::string_view key) const {
  gguf_context* ctx = impl_->ctx.get();
  const std::int64_t id = gguf_find_key(ctx, std::string(key).c_str());
  if (id < 0) return std::nullopt;
  std::int64_t signed_value = 0;
  switch (gguf_get_kv_type(ctx, id)) {
    case GGUF_TYPE_UINT8:
      return gguf_get_val_u8(ctx, id);
    case GGUF_TYPE_UINT16:
      return gguf_get_val_u16(ctx, id);
    case GGUF_TYPE_UINT32:
      return gguf_get_val_u32(ctx, id);
    case GGUF_TYPE_UINT64:
      return gguf_get_val_u64(ctx, id);
    case GGUF_TYPE_INT8:
      signed_value = gguf_get_val_i8(ctx, id);
      break;
    case GGUF_TYPE_INT16:
      signed_value = gguf_get_val_i16(ctx, id);
      break;
    case GGUF_TYPE_INT32:
      signed_value = gguf_get_val_i32(ctx, id);
      break;
    case GGUF_TYPE_INT64:
      signed_value = gguf_get_val_i64(ctx, id);
      break;
    default:
      return std::nullopt;
  }
  if (signed_value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(signed_value);
}

std::optional<double> GgufFile::float_value(std::string_view key) const {
  gguf_context* ctx = impl_->ctx.get();
  const std::int64_t id = gguf_find_key(ctx, std::string(key).c_str());
  if (id < 0) return std::nullopt;
  switch (gguf_get_kv_type(ctx, id)) {
    case GGUF_TYPE_FLOAT32:
      return gguf_get_val_f32(ctx, id);
    case GGUF_TYPE_FLOAT64:
      return gguf_get_val_f64(ctx, id);
    default:
      return std::nullopt;
  }
}

// A wrong type is reported before the memory total is judged, whatever the sizes. On success the
// result is the total f32 size in bytes, zero for a file without tensors.
std::expected<std::uint64_t, TensorError> GgufFile::check_dequantisable(
    std::uint64_t memory_limit) const {
  std::uint64_t total = 0;
  for (const GgufTensorInfo& t : impl_->tensors) {
    if (!gguf_type_is_dequantised(t.type)) {
      return std::unexpected(TensorError::unsupported(
          fmt::format("tensor '{}' has unsupported GGUF type {}", t.name, t.type_name)));
    }
    const std::uint64_t bytes = t.element_count * sizeof(float);
    // The sum stops at the largest 64-bit value instead of wrapping, since a wrapped total could
    // look small enough to pass the limit.
    total = bytes > std::numeric_limits<std::uint64_t>::max() - total
                ? std::numeric_limits<std::uint64_t>::max()
                : total + bytes;
  }
  if (total > memory_limit) {
    return std::unexpected(TensorError::memory(fmt::format(
        "dequantising {} to f32 takes {} bytes, more than the {} bytes of physical memory",
        impl_->path, total, memory_limit)));
  }
  return total;
}

// The tensor must be a record of this file, because its offset is applied to this file's
// descriptor. The size check treats all elements as one row: 4096 elements of Q4_0 are 128 blocks
// of 32 at 18 bytes each, so 2304 bytes.
std::expected<std::vector<float>, TensorError> GgufFile::dequantise(
    const GgufTensorInfo& tensor) const {
  if (!gguf_type_is_dequantised(tensor.type)) {
    return std::unexpected(TensorError::unsupported(
        fmt::format("tensor '{}' has unsupported GGUF type {}", tensor.name, tensor.type_name)));
  }
  const auto type = static_cast<ggml_type>(tensor.type);
  // The directory's size is the one ggml computed from the shape; the conversion reads exactly
  // that many bytes, so the two must agree before it runs.
  if (ggml_row_size(type, static_cast<std::int64_t>(tensor.element_count)) != tensor.byte_size) {
    return std::unexpected(
        TensorError::format(fmt::format("{}: tensor '{}' holds {} bytes, not the size of its shape",
                                        impl_->path, tensor.name, tensor.byte_size)));
  }
  std::vector<std::uint8_t> raw(tensor.byte_size);
  std::size_t done = 0;
  while (done < raw.size()) {
    // pread may return fewer bytes than asked, hence the loop. It takes its own position and
    // leaves the descriptor's offset alone, so earlier reads of the stream on the copied
    // descriptor do not matter.
    const ssize_t n = ::pread(impl_->file.fd(), raw.data() + done, raw.size() - done,
                              static_cast<off_t>(tensor.file_offset + done));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the end of the file, which can still happen after open's range check if the file
    // has been shortened since.
    if (n <= 0) {
      return std::unexpected(TensorError::io(
          fmt::format("{}: reading tensor '{}' failed: {}", impl_->path, tensor.name,
                      n < 0 ? common::os_error_text(errno) : std::string("the file ended early"))));
    }
    done += static_cast<std::size_t>(n);
  }
  std::vector<float> out(tensor.element_count);
  // F32 needs no conversion. The size check above makes raw exactly four bytes per element, so the
  // copy fills out and no more.
  if (type == GGML_TYPE_F32) {
    std::memcpy(out.data(), raw.data(), raw.size());
  } else {
    ggml_get_type_traits(type)->to_float(raw.data(), out.data(),
                                         static_cast<std::int64_t>(out.size()));
  }
  return out;
}

// Results keep the directory's order and are all held in memory together. The first failing tensor
// ends the call, and the values converted before it are discarded.
std::expected<std::vector<GgufTensorF32>, TensorError> GgufFile::dequantise_all(
    std::uint64_t memory_limit) const {
  if (auto checked = check_dequantisable(memory_limit); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  std::vector<GgufTensorF32> out;
  out.reserve(impl_->tensors.size());
  for (const GgufTensorInfo& t : impl_->tensors) {
    auto values = dequantise(t);
    if (!values) return std::unexpected(std::move(values.error()));
    out.push_back({t.name, t.shape, std::move(*values)});
  }
  return out;
}

}  // namespace vornek::tensor
