/*
 * Opens a safetensors file, checks its header and hands out tensor bytes straight from a read-only
 * mapping of the whole file. Opening goes in a fixed order: file size, eight-byte length prefix,
 * header text, parse, then the map, so a file that fails a check is not mapped. The offsets
 * checked by the parse are what the byte access later relies on without testing them again. The
 * object owns the mapping, which moves hand over and the destructor releases.
 */
#include "tensor/safetensors_file.hpp"

#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/blocking_file.hpp"
#include "common/os_error.hpp"

namespace vornek::tensor {

namespace {

TensorError io_fault(std::string_view path, std::string_view what, std::string_view why) {
  return TensorError::io(fmt::format("safetensors file {}: {}: {}", path, what, why));
}

// Exactly `room.size()` bytes at `offset`; a file that ends earlier is truncated.
std::expected<void, TensorError> read_exact(const std::string& path, int fd, std::uint64_t offset,
                                            std::span<std::uint8_t> room) {
  // pread may return fewer bytes than asked for, so each round continues from `done`. A return of
  // 0 is possible even after the caller's size check, when the file shrinks in between.
  std::size_t done = 0;
  while (done < room.size()) {
    const ssize_t n =
        ::pread(fd, room.data() + done, room.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(io_fault(path, "read failed", common::os_error_text(errno)));
    if (n == 0) {
      return std::unexpected(TensorError::format(
          fmt::format("safetensors file {}: file ends inside the header", path)));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

SafetensorsFile::SafetensorsFile(std::string path, SafetensorsHeader header, void* map,
                                 std::size_t map_size, std::size_t data_start)
    : path_(std::move(path)),
      header_(std::move(header)),
      map_(map),
      map_size_(map_size),
      data_start_(data_start) {}

// The source is left with a null map, so its destructor unmaps nothing and the region is released
// once.
SafetensorsFile::SafetensorsFile(SafetensorsFile&& other) noexcept
    : path_(std::move(other.path_)),
      header_(std::move(other.header_)),
      map_(std::exchange(other.map_, nullptr)),
      map_size_(std::exchange(other.map_size_, 0)),
      data_start_(other.data_start_) {}

SafetensorsFile& SafetensorsFile::operator=(SafetensorsFile&& other) noexcept {
  if (this != &other) {
    // The old mapping must go before map_ is overwritten, or its address would be lost and the
    // region leaked.
    unmap();
    path_ = std::move(other.path_);
    header_ = std::move(other.header_);
    map_ = std::exchange(other.map_, nullptr);
    map_size_ = std::exchange(other.map_size_, 0);
    data_start_ = other.data_start_;
  }
  return *this;
}

SafetensorsFile::~SafetensorsFile() {
  unmap();
}

void SafetensorsFile::unmap() noexcept {
  if (map_ != nullptr) ::munmap(map_, map_size_);
  // A null map_ marks that nothing is owned, so a later call does nothing.
  map_ = nullptr;
}

std::expected<SafetensorsFile, TensorError> SafetensorsFile::open(const std::string& path) {
  auto file = common::BlockingFile::open_regular_read(path);
  if (!file) return std::unexpected(io_fault(path, "cannot open", file.error().numbered()));
  struct stat st {};
  if (::fstat(file->fd(), &st) != 0) {
    return std::unexpected(io_fault(path, "cannot stat", common::os_error_text(errno)));
  }
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  std::uint8_t prefix[8] = {};
  if (file_size < 8) {
    return std::unexpected(TensorError::format(fmt::format(
        "safetensors file {}: {} bytes, too short for the header length", path, file_size)));
  }
  if (auto r = read_exact(path, file->fd(), 0, prefix); !r) return std::unexpected(r.error());
  // The length is held against the limit and the file size before it sizes the text buffer, so a
  // wild prefix cannot cause a huge allocation.
  const auto length = safetensors_header_length(path, prefix, file_size);
  if (!length) return std::unexpected(length.error());
  std::string text(static_cast<std::size_t>(*length), '\0');
  auto room = std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size());
  if (auto r = read_exact(path, file->fd(), 8, room); !r) return std::unexpected(r.error());
  const std::uint64_t data_start = 8 + *length;
  // Offsets in the header count from the end of its text. With 1000 bytes of file and a length of
  // 92, data starts at byte 100 and offsets may reach 900.
  auto header = parse_safetensors_header(path, text, file_size - data_start);
  if (!header) return std::unexpected(std::move(header.error()));
  void* map = nullptr;
  if (file_size > 0) {
    // The map starts at file offset 0 because mmap wants a page-aligned offset, which data_start
    // need not be. The mapping stays valid after the descriptor is closed.
    map = ::mmap(nullptr, file_size, PROT_READ, MAP_PRIVATE, file->fd(), 0);
    if (map == MAP_FAILED) {
      return std::unexpected(io_fault(path, "cannot map", common::os_error_text(errno)));
    }
  }
  return SafetensorsFile(path, std::move(*header), map, file_size, data_start);
}

const SafetensorsEntry* SafetensorsFile::find(std::string_view name) const noexcept {
  for (const SafetensorsEntry& t : header_.tensors) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

// Nothing is checked here: the entry must come from this object's own header. With data_start_
// 100, an entry [16, 40] gives 24 bytes from file byte 116 on.
std::span<const std::uint8_t> SafetensorsFile::bytes(const SafetensorsEntry& entry) const noexcept {
  const auto* base = static_cast<const std::uint8_t*>(map_) + data_start_;
  return {base + entry.begin, static_cast<std::size_t>(entry.end - entry.begin)};
}

std::expected<std::vector<float>, TensorError> SafetensorsFile::floats(
    const SafetensorsEntry& entry) const {
  auto values = floats_of_bytes(entry.dtype, bytes(entry));
  if (!values) {
    return std::unexpected(TensorError::unsupported(
        fmt::format("safetensors file {}: tensor '{}' has dtype {}, not a float dtype", path_,
                    entry.name, dtype_name(entry.dtype))));
  }
  return std::move(*values);
}

}  // namespace vornek::tensor
