/*
 * Lays out named tensors as one safetensors image in memory and writes it to disk.
 * write_safetensors takes the image from safetensors_bytes, which has header_bytes build the
 * header and then appends the data; safetensors_header uses the same builder with no data to
 * check. Offsets come from a running total over the tensors, so the data must follow in exactly
 * the order the header was built from.
 */
#include "tensor/safetensors_writer.hpp"

#include <fmt/format.h>

#include <set>

#include "codec/text_writer.hpp"
#include "common/blocking_file.hpp"

namespace vornek::tensor {

namespace {

// The data's size, dtype size × the element count; refused past 64 bits, where the header's
// offsets would wrap.
std::expected<std::uint64_t, TensorError> data_size(const SafetensorsRecord& t) {
  bool empty = false;
  for (const std::int64_t d : t.shape) {
    if (d < 0) {
      return std::unexpected(TensorError::shape(
          fmt::format("safetensors writer: tensor '{}' has a negative dimension", t.name)));
    }
    // The whole shape is scanned before any multiplication. A zero in any place makes the tensor
    // empty, even where the other dimensions alone would overflow, and a negative dimension after
    // a zero is still refused.
    empty = empty || d == 0;
  }
  if (empty) return 0;
  // Starting from the element size makes an empty shape count as one element. With 4-byte
  // elements, shape [2, 3] gives 4 × 2 × 3 = 24.
  std::uint64_t size = dtype_size(t.dtype);
  for (const std::int64_t d : t.shape) {
    if (__builtin_mul_overflow(size, static_cast<std::uint64_t>(d), &size)) {
      return std::unexpected(TensorError::shape(fmt::format(
          "safetensors writer: tensor '{}' has more bytes than 64 bits can count", t.name)));
    }
  }
  return size;
}

// The header of `tensors`; with `given` (one size per tensor), each is checked against its
// data too, tensor by tensor, so that the first faulty tensor is the one named.
std::expected<std::vector<std::uint8_t>, TensorError> header_bytes(
    std::span<const SafetensorsRecord> tensors, const std::map<std::string, std::string>& metadata,
    std::span<const std::size_t> given) {
  // The header is written by hand, not through a JSON library: its form is fixed and small, and
  // this file then compiles in a fraction of the time.
  std::string text = "{";
  if (!metadata.empty()) {
    text += "\"__metadata__\":{";
    bool first = true;
    for (const auto& [key, value] : metadata) {
      if (!first) text += ',';
      first = false;
      codec::append_quoted(text, key);
      text += ':';
      codec::append_quoted(text, value);
    }
    text += '}';
  }
  std::set<std::string_view> names;
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    const SafetensorsRecord& t = tensors[i];
    // The set holds views of the records' names, so those strings must stay alive and unchanged
    // during the call. The reserved name is refused because it would repeat the metadata key in
    // the same JSON object.
    if (t.name == "__metadata__" || !names.insert(t.name).second) {
      return std::unexpected(TensorError::format(
          fmt::format("safetensors writer: tensor name '{}' is reserved or given twice", t.name)));
    }
    auto size = data_size(t);
    if (!size) return std::unexpected(std::move(size.error()));
    if (!given.empty()) {
      if (auto ok = check_safetensors_data(t, given[i]); !ok) return std::unexpected(ok.error());
    }
    // Each tensor's size fits, but together they may not: the end offset would wrap and name
    // bytes at the start of the data.
    std::uint64_t end = 0;
    if (__builtin_add_overflow(offset, *size, &end)) {
      return std::unexpected(TensorError::shape(fmt::format(
          "safetensors writer: tensor '{}' ends past the 64 bits of data offsets", t.name)));
    }
    // The text begins as a lone brace, so a size above 1 means that metadata or an earlier tensor
    // precedes this one and needs a comma.
    if (text.size() > 1) text += ',';
    codec::append_quoted(text, t.name);
    // Doubled braces are fmt's escape for literal ones. Two tensors of 24 and 16 bytes get the
    // offsets [0,24] and [24,40]; an empty tensor gets equal offsets and does not move the next
    // one.
    text += fmt::format(R"(:{{"dtype":"{}","shape":[{}],"data_offsets":[{},{}]}})",
                        dtype_name(t.dtype), fmt::join(t.shape, ","), offset, end);
    offset = end;
  }
  text += '}';
  // The outer remainder stops a full block being added when the text already fits: 61 characters
  // get 3 spaces, 64 get none. The 8-byte length in front keeps the data's start a multiple of 8.
  text.append((8 - text.size() % 8) % 8, ' ');
  std::vector<std::uint8_t> out;
  out.reserve(8 + text.size());
  // The length is taken after padding, so it counts the spaces too. Shifting gives little-endian
  // order on any host: 320 becomes the bytes 64, 1 and six zeros.
  const std::uint64_t length = text.size();
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, TensorError> safetensors_header(
    std::span<const SafetensorsRecord> tensors,
    const std::map<std::string, std::string>& metadata) {
  return header_bytes(tensors, metadata, {});
}

std::expected<void, TensorError> check_safetensors_data(const SafetensorsRecord& tensor,
                                                        std::size_t given) {
  auto size = data_size(tensor);
  if (!size) return std::unexpected(std::move(size.error()));
  // Surplus bytes are refused as well as missing ones, since either would shift the data of every
  // later tensor away from its offsets.
  if (*size != given) {
    return std::unexpected(TensorError::shape(fmt::format(
        "safetensors writer: tensor '{}' of dtype {} and shape [{}] needs {} bytes, given {}",
        tensor.name, dtype_name(tensor.dtype), fmt::join(tensor.shape, ", "), *size, given)));
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, TensorError> safetensors_bytes(
    const std::vector<SafetensorsWriteEntry>& tensors,
    const std::map<std::string, std::string>& metadata) {
  std::vector<SafetensorsRecord> records;
  std::vector<std::size_t> sizes;
  records.reserve(tensors.size());
  sizes.reserve(tensors.size());
  std::size_t total = 0;
  for (const SafetensorsWriteEntry& t : tensors) {
    // The record only borrows the entry's name and shape, which `tensors` keeps alive until the
    // header is built.
    records.push_back({t.name, t.dtype, t.shape});
    sizes.push_back(t.bytes.size());
    total += t.bytes.size();
  }
  auto out = header_bytes(records, metadata, sizes);
  if (!out) return out;
  // `out` already holds the length and header; one reservation for all the data avoids copying
  // them again as tensors are appended.
  out->reserve(out->size() + total);
  for (const SafetensorsWriteEntry& t : tensors)
    out->insert(out->end(), t.bytes.begin(), t.bytes.end());
  return out;
}

std::expected<void, TensorError> write_safetensors(
    const std::string& path, const std::vector<SafetensorsWriteEntry>& tensors,
    const std::map<std::string, std::string>& metadata) {
  // The image is complete before the path is touched, so a tensor that fails its checks leaves any
  // existing file there as it was.
  auto bytes = safetensors_bytes(tensors, metadata);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  bool created = false;
  auto file = common::BlockingFile::create_write(path, created);
  if (!file) {
    return std::unexpected(TensorError::io(
        fmt::format("safetensors file {}: cannot create: {}", path, file.error().numbered())));
  }
  auto written = file->write_all(std::span<const std::uint8_t>(*bytes));
  // Runs only after a full write, and its result replaces `written`, so a failure that appears
  // only on flushing or closing is reported too.
  if (written) written = file->flush_and_close();
  if (!written) {
    return std::unexpected(TensorError::io(
        fmt::format("safetensors file {}: write failed: {}", path, written.error().numbered())));
  }
  return {};
}

}  // namespace vornek::tensor
