#include "tensor/safetensors_header.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

namespace vornek::tensor {

namespace {

using json = nlohmann::json;

TensorError file_fault(std::string_view path, std::string_view what) {
  return TensorError::format(fmt::format("safetensors file {}: {}", path, what));
}

TensorError tensor_fault(std::string_view path, std::string_view name, std::string_view what) {
  return TensorError::format(fmt::format("safetensors file {}: tensor '{}' {}", path, name, what));
}

std::optional<std::uint64_t> unsigned_of(const json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  const std::int64_t v = value.get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

// The number of bytes the dtype and shape take, none when it overflows 64 bits.
std::optional<std::uint64_t> byte_count(Dtype dtype, const std::vector<std::int64_t>& shape) {
  std::uint64_t n = dtype_size(dtype);
  for (const std::int64_t d : shape) {
    const auto dim = static_cast<std::uint64_t>(d);
    if (dim != 0 && n > std::numeric_limits<std::uint64_t>::max() / dim) return std::nullopt;
    n *= dim;
  }
  return n;
}

std::expected<SafetensorsEntry, TensorError> entry_of(std::string_view path,
                                                      const std::string& name, const json& value,
                                                      std::uint64_t data_size) {
  if (!value.is_object()) return std::unexpected(tensor_fault(path, name, "is not an object"));
  SafetensorsEntry entry;
  entry.name = name;
  const auto dtype = value.find("dtype");
  if (dtype == value.end() || !dtype->is_string()) {
    return std::unexpected(tensor_fault(path, name, "has no dtype text"));
  }
  const auto known = dtype_of_name(dtype->get_ref<const std::string&>());
  if (!known) {
    return std::unexpected(TensorError::unsupported(
        fmt::format("safetensors file {}: tensor '{}' has unknown dtype '{}'", path, name,
                    dtype->get_ref<const std::string&>())));
  }
  entry.dtype = *known;
  const auto shape = value.find("shape");
  if (shape == value.end() || !shape->is_array()) {
    return std::unexpected(tensor_fault(path, name, "has no shape list"));
  }
  for (const json& d : *shape) {
    const auto dim = unsigned_of(d);
    if (!dim || *dim > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(tensor_fault(path, name, "has a shape entry that is not a size"));
    }
    entry.shape.push_back(static_cast<std::int64_t>(*dim));
  }
  const auto offsets = value.find("data_offsets");
  if (offsets == value.end() || !offsets->is_array() || offsets->size() != 2) {
    return std::unexpected(tensor_fault(path, name, "has no data_offsets pair"));
  }
  const auto begin = unsigned_of((*offsets)[0]);
  const auto end = unsigned_of((*offsets)[1]);
  if (!begin || !end || *begin > *end) {
    return std::unexpected(tensor_fault(path, name, "has data_offsets that are not a range"));
  }
  if (*end > data_size) {
    return std::unexpected(
        tensor_fault(path, name,
                     fmt::format("has data_offsets [{}, {}] outside the {} bytes of data", *begin,
                                 *end, data_size)));
  }
  entry.begin = *begin;
  entry.end = *end;
  const auto bytes = byte_count(entry.dtype, entry.shape);
  if (!bytes || *bytes != *end - *begin) {
    return std::unexpected(tensor_fault(
        path, name,
        fmt::format("of dtype {} and shape [{}] does not fill its {} bytes",
                    dtype_name(entry.dtype), fmt::join(entry.shape, ", "), *end - *begin)));
  }
  return entry;
}

std::expected<std::map<std::string, std::string>, TensorError> metadata_of(std::string_view path,
                                                                           const json& value) {
  if (!value.is_object()) return std::unexpected(file_fault(path, "__metadata__ is not an object"));
  std::map<std::string, std::string> out;
  for (const auto& [key, v] : value.items()) {
    if (!v.is_string()) {
      return std::unexpected(
          file_fault(path, fmt::format("__metadata__ entry '{}' is not a text", key)));
    }
    out.emplace(key, v.get<std::string>());
  }
  return out;
}

// Two tensors may share no byte: ranges sorted by start must each begin at or after the end of
// the one before. Empty tensors take no bytes and overlap nothing.
std::expected<void, TensorError> check_disjoint(std::string_view path,
                                                std::vector<SafetensorsEntry>& tensors) {
  std::ranges::sort(tensors, [](const SafetensorsEntry& a, const SafetensorsEntry& b) {
    return std::tie(a.begin, a.end, a.name) < std::tie(b.begin, b.end, b.name);
  });
  const SafetensorsEntry* previous = nullptr;
  for (const SafetensorsEntry& t : tensors) {
    if (t.begin == t.end) continue;
    if (previous && t.begin < previous->end) {
      return std::unexpected(tensor_fault(
          path, t.name, fmt::format("overlaps tensor '{}' in the data", previous->name)));
    }
    previous = &t;
  }
  return {};
}

}  // namespace

std::uint64_t SafetensorsEntry::element_count() const {
  std::uint64_t n = 1;
  for (const std::int64_t d : shape) n *= static_cast<std::uint64_t>(d);
  return n;
}

std::expected<std::uint64_t, TensorError> safetensors_header_length(std::string_view path,
                                                                    const std::uint8_t (&prefix)[8],
                                                                    std::uint64_t file_size) {
  std::uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n |= static_cast<std::uint64_t>(prefix[i]) << (8 * i);
  if (n > k_safetensors_header_limit) {
    return std::unexpected(
        file_fault(path, fmt::format("header length {} exceeds the limit of {} bytes", n,
                                     k_safetensors_header_limit)));
  }
  if (file_size < 8 || n > file_size - 8) {
    return std::unexpected(
        file_fault(path, fmt::format("header length {} exceeds the {} bytes after the length", n,
                                     file_size < 8 ? 0 : file_size - 8)));
  }
  return n;
}

std::expected<SafetensorsHeader, TensorError> parse_safetensors_header(std::string_view path,
                                                                       std::string_view text,
                                                                       std::uint64_t data_size) {
  json root;
  try {
    root = json::parse(text);
  } catch (const json::parse_error& e) {
    return std::unexpected(
        file_fault(path, fmt::format("header is not valid JSON (at byte {})", e.byte)));
  } catch (const json::exception& e) {
    // A number too large for a double ("1e777") is refused as out of range, not as a syntax
    // error.
    return std::unexpected(
        file_fault(path, fmt::format("header is not valid JSON ({})", e.what())));
  }
  if (!root.is_object()) return std::unexpected(file_fault(path, "header is not a JSON object"));
  SafetensorsHeader header;
  for (const auto& [key, value] : root.items()) {
    if (key == "__metadata__") {
      auto metadata = metadata_of(path, value);
      if (!metadata) return std::unexpected(std::move(metadata.error()));
      header.metadata = std::move(*metadata);
      continue;
    }
    auto entry = entry_of(path, key, value, data_size);
    if (!entry) return std::unexpected(std::move(entry.error()));
    header.tensors.push_back(std::move(*entry));
  }
  if (auto disjoint = check_disjoint(path, header.tensors); !disjoint) {
    return std::unexpected(std::move(disjoint.error()));
  }
  return header;
}

}  // namespace vornek::tensor
