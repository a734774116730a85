#include "tensor/safetensors_writer.hpp"

#include <fmt/format.h>

#include <set>

#include "codec/text_writer.hpp"
#include "common/blocking_file.hpp"

namespace vornek::tensor {

namespace {

std::expected<void, TensorError> check_entry(const SafetensorsWriteEntry& t,
                                             std::set<std::string>& names) {
  if (t.name == "__metadata__" || !names.insert(t.name).second) {
    return std::unexpected(TensorError::format(
        fmt::format("safetensors writer: tensor name '{}' is reserved or given twice", t.name)));
  }
  std::uint64_t count = 1;
  for (const std::int64_t d : t.shape) {
    if (d < 0) {
      return std::unexpected(TensorError::shape(
          fmt::format("safetensors writer: tensor '{}' has a negative dimension", t.name)));
    }
    count *= static_cast<std::uint64_t>(d);
  }
  if (count * dtype_size(t.dtype) != t.bytes.size()) {
    return std::unexpected(TensorError::shape(fmt::format(
        "safetensors writer: tensor '{}' of dtype {} and shape [{}] needs {} bytes, given {}",
        t.name, dtype_name(t.dtype), fmt::join(t.shape, ", "), count * dtype_size(t.dtype),
        t.bytes.size())));
  }
  return {};
}

}  // namespace

std::expected<std::vector<std::uint8_t>, TensorError> safetensors_bytes(
    const std::vector<SafetensorsWriteEntry>& tensors,
    const std::map<std::string, std::string>& metadata) {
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
  std::set<std::string> names;
  std::uint64_t offset = 0;
  for (const SafetensorsWriteEntry& t : tensors) {
    if (auto ok = check_entry(t, names); !ok) return std::unexpected(ok.error());
    if (text.size() > 1) text += ',';
    codec::append_quoted(text, t.name);
    text +=
        fmt::format(R"(:{{"dtype":"{}","shape":[{}],"data_offsets":[{},{}]}})", dtype_name(t.dtype),
                    fmt::join(t.shape, ","), offset, offset + t.bytes.size());
    offset += t.bytes.size();
  }
  text += '}';
  text.append((8 - text.size() % 8) % 8, ' ');
  std::vector<std::uint8_t> out;
  out.reserve(8 + text.size() + offset);
  const std::uint64_t length = text.size();
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  out.insert(out.end(), text.begin(), text.end());
  for (const SafetensorsWriteEntry& t : tensors)
    out.insert(out.end(), t.bytes.begin(), t.bytes.end());
  return out;
}

std::expected<void, TensorError> write_safetensors(
    const std::string& path, const std::vector<SafetensorsWriteEntry>& tensors,
    const std::map<std::string, std::string>& metadata) {
  auto bytes = safetensors_bytes(tensors, metadata);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  bool created = false;
  auto file = common::BlockingFile::create_write(path, created);
  if (!file) {
    return std::unexpected(TensorError::io(
        fmt::format("safetensors file {}: cannot create: {}", path, file.error().numbered())));
  }
  auto written = file->write_all(std::span<const std::uint8_t>(*bytes));
  if (written) written = file->flush_and_close();
  if (!written) {
    return std::unexpected(TensorError::io(
        fmt::format("safetensors file {}: write failed: {}", path, written.error().numbered())));
  }
  return {};
}

}  // namespace vornek::tensor
