/*
 * Turns the JSON header of a safetensors file into a checked list of tensor entries. The length
 * prefix is decoded first, which tells the caller how much text to read; that text then goes
 * through a reader used for one parse. The reader pulls tokens in order, gathers a tensor's fields
 * as they come and checks them together once its object closes, since JSON fixes no field order.
 * Overlaps are checked last, when the whole list is known. The name of the tensor being read is
 * shared state that lets faults say where they arose.
 */
#include "tensor/safetensors_header.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include "codec/error.hpp"
#include "codec/text_reader.hpp"

namespace vornek::tensor {

namespace {

// The header is read with the codec's pull reader rather than through a JSON tree: nothing is
// built that the checks do not need, and the file compiles in a fraction of nlohmann/json's
// time.
using codec::Token;

TensorError file_fault(std::string_view path, std::string_view what) {
  return TensorError::format(fmt::format("safetensors file {}: {}", path, what));
}

TensorError tensor_fault(std::string_view path, std::string_view name, std::string_view what) {
  return TensorError::format(fmt::format("safetensors file {}: tensor '{}' {}", path, name, what));
}

// The number of bytes the dtype and shape take, none when it overflows 64 bits.
std::optional<std::uint64_t> byte_count(Dtype dtype, const std::vector<std::int64_t>& shape) {
  std::uint64_t n = dtype_size(dtype);
  for (const std::int64_t d : shape) {
    const auto dim = static_cast<std::uint64_t>(d);
    // Dividing the maximum first finds the overflow before the multiplication wraps. A zero
    // dimension is kept out of the division and makes the product 0. For F32 and shape [2, 3] the
    // result is 4 * 2 * 3 = 24.
    if (dim != 0 && n > std::numeric_limits<std::uint64_t>::max() / dim) return std::nullopt;
    n *= dim;
  }
  return n;
}

// Two tensors may share no byte: ranges sorted by start must each begin at or after the end of
// the one before. Empty tensors take no bytes and overlap nothing.
std::expected<void, TensorError> check_disjoint(std::string_view path,
                                                std::vector<SafetensorsEntry>& tensors) {
  // The sort is done in place, so it also sets the order in which callers see the tensors. The
  // name breaks ties between equal ranges, which keeps the order and the reported pair the same on
  // every run.
  std::ranges::sort(tensors, [](const SafetensorsEntry& a, const SafetensorsEntry& b) {
    return std::tie(a.begin, a.end, a.name) < std::tie(b.begin, b.end, b.name);
  });
  const SafetensorsEntry* previous = nullptr;
  for (const SafetensorsEntry& t : tensors) {
    // An empty range must not become `previous`: its end could be lower than that of the last
    // filled range and hide an overlap. Ranges [0, 16] and [8, 24] fail because 8 < 16, while [0,
    // 16] and [16, 24] pass.
    if (t.begin == t.end) continue;
    if (previous && t.begin < previous->end) {
      return std::unexpected(tensor_fault(
          path, t.name, fmt::format("overlaps tensor '{}' in the data", previous->name)));
    }
    previous = &t;
  }
  return {};
}

// A field of a tensor entry as it was read, before the checks that need all three.
struct RawEntry {
  std::optional<std::string> dtype;
  std::optional<std::vector<std::int64_t>> shape;
  std::optional<std::vector<std::uint64_t>> offsets;
  // The flags are kept apart from the optionals so that a list with a wrong element gets another
  // message than a missing list.
  bool bad_shape = false;
  bool bad_offsets = false;
};

// Declares `var` in the calling scope, so it cannot be wrapped in a block, and each name can be
// used once per scope. It calls json_fault and therefore works only inside HeaderReader's methods.
#define VORNEK_HEADER_TRY(var, ...) \
  auto var = (__VA_ARGS__);         \
  if (!var) return std::unexpected(json_fault(var.error()))

// Serves a single parse, because read() moves the collected header out at its end. It keeps the
// path as a view, so the caller's string must outlive it.
class HeaderReader {
 public:
  HeaderReader(std::string_view path, std::string_view text, std::uint64_t data_size)
      : path_(path), reader_(text, {codec::SkippedDepth::Unbounded}), data_size_(data_size) {}

  std::expected<SafetensorsHeader, TensorError> read() {
    // The kind is looked at before the object is opened, so that valid JSON of another kind is
    // reported as such and not as a syntax error.
    VORNEK_HEADER_TRY(token, reader_.peek());
    if (*token != Token::Object)
      return std::unexpected(file_fault(path_, "header is not a JSON object"));
    VORNEK_HEADER_TRY(open, reader_.begin_object());
    while (true) {
      VORNEK_HEADER_TRY(key, reader_.next_key());
      // An empty optional ends the object; a key that is the empty text does not.
      if (!*key) break;
      VORNEK_HEADER_TRY(colon, reader_.begin_value());
      auto done = **key == "__metadata__" ? read_metadata() : read_tensor(std::move(**key));
      if (!done) return std::unexpected(std::move(done.error()));
    }
    VORNEK_HEADER_TRY(close, reader_.end_object());
    VORNEK_HEADER_TRY(finished, reader_.finish());
    // Runs after the last entry, since tensors may be listed in any order and an overlap can be
    // with one that comes later in the text.
    if (auto disjoint = check_disjoint(path_, header_.tensors); !disjoint) {
      return std::unexpected(std::move(disjoint.error()));
    }
    return std::move(header_);
  }

 private:
  TensorError json_fault(const codec::CodecError& e) const {
    // While a tensor is being read tensor_ holds its name, and the syntax error is blamed on it;
    // otherwise the header as a whole is named.
    if (tensor_)
      return tensor_fault(path_, *tensor_, fmt::format("is not valid JSON: {}", e.message()));
    return file_fault(path_, fmt::format("header is not valid JSON: {}", e.message()));
  }

  // Precondition: tensor_ is set, which holds from the start of read_tensor until its reset.
  // Calling this from read_metadata would dereference an empty optional.
  TensorError fault(std::string_view what) const { return tensor_fault(path_, *tensor_, what); }

  std::expected<void, TensorError> read_metadata() {
    if (seen_metadata_) return std::unexpected(file_fault(path_, "__metadata__ is given twice"));
    seen_metadata_ = true;
    VORNEK_HEADER_TRY(token, reader_.peek());
    if (*token != Token::Object)
      return std::unexpected(file_fault(path_, "__metadata__ is not an object"));
    VORNEK_HEADER_TRY(open, reader_.begin_object());
    while (true) {
      VORNEK_HEADER_TRY(key, reader_.next_key());
      if (!*key) break;
      VORNEK_HEADER_TRY(colon, reader_.begin_value());
      VORNEK_HEADER_TRY(value_token, reader_.peek());
      if (*value_token != Token::String) {
        return std::unexpected(
            file_fault(path_, fmt::format("__metadata__ entry '{}' is not a text", **key)));
      }
      VORNEK_HEADER_TRY(value, reader_.scalar());
      // If a key comes again, the later text replaces the earlier one.
      header_.metadata.insert_or_assign(std::move(**key), std::move(value->text));
    }
    VORNEK_HEADER_TRY(close, reader_.end_object());
    return {};
  }

  // A list of unsigned integers; `bad` is set when an element is anything else.
  std::expected<std::vector<std::uint64_t>, TensorError> read_unsigned_list(bool& bad) {
    std::vector<std::uint64_t> out;
    VORNEK_HEADER_TRY(open, reader_.begin_array());
    while (true) {
      VORNEK_HEADER_TRY(more, reader_.next_element());
      if (!*more) break;
      VORNEK_HEADER_TRY(token, reader_.peek());
      if (*token == Token::Array || *token == Token::Object) {
        // A wrong element does not stop the reading: the nested value is skipped to bring the
        // reader to the next element, and checked_entry refuses the list later. Skipped values are
        // not stored, so [0, [1], 8] yields two numbers with `bad` set; the size alone would not
        // show the fault.
        bad = true;
        VORNEK_HEADER_TRY(skipped, reader_.skip());
        continue;
      }
      VORNEK_HEADER_TRY(value, reader_.scalar());
      if (value->type != codec::Scalar::Type::Unsigned) bad = true;
      out.push_back(value->unsigned_value);
    }
    VORNEK_HEADER_TRY(close, reader_.end_array());
    return out;
  }

  std::expected<void, TensorError> read_field(const std::string& key, RawEntry& raw) {
    VORNEK_HEADER_TRY(token, reader_.peek());
    if (key == "dtype" && *token == Token::String) {
      VORNEK_HEADER_TRY(value, reader_.scalar());
      raw.dtype = std::move(value->text);
      return {};
    }
    // A matching name with another kind falls through to the skip below and leaves its optional
    // empty. A dtype given as 5 is thus reported by checked_entry as having no dtype text.
    if ((key == "shape" || key == "data_offsets") && *token == Token::Array) {
      const bool shape = key == "shape";
      auto list = read_unsigned_list(shape ? raw.bad_shape : raw.bad_offsets);
      if (!list) return std::unexpected(std::move(list.error()));
      if (shape) {
        raw.shape.emplace();
        for (const std::uint64_t d : *list) {
          // Sizes are kept signed, so a value from 2^63 up would turn negative in the cast below.
          // The flag makes checked_entry refuse the shape before the value is used.
          if (d > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            raw.bad_shape = true;
          }
          raw.shape->push_back(static_cast<std::int64_t>(d));
        }
      } else {
        raw.offsets = std::move(*list);
      }
      return {};
    }
    // Fields of other names are the format's to add; a known field of another kind counts as
    // missing.
    VORNEK_HEADER_TRY(skipped, reader_.skip());
    return {};
  }

  std::expected<void, TensorError> read_tensor(std::string name) {
    // Set before the first check so that each fault below can name the tensor. It is a copy,
    // because `name` itself is moved into the entry later.
    tensor_ = name;
    if (!names_.insert(name).second) return std::unexpected(fault("is given twice"));
    VORNEK_HEADER_TRY(token, reader_.peek());
    if (*token != Token::Object) return std::unexpected(fault("is not an object"));
    VORNEK_HEADER_TRY(open, reader_.begin_object());
    RawEntry raw;
    std::set<std::string> fields;
    while (true) {
      VORNEK_HEADER_TRY(key, reader_.next_key());
      if (!*key) break;
      VORNEK_HEADER_TRY(colon, reader_.begin_value());
      // Repeats are refused for unknown fields too, as the name is recorded before read_field
      // looks at it.
      if (!fields.insert(**key).second) {
        return std::unexpected(fault(fmt::format("repeats its field '{}'", **key)));
      }
      if (auto r = read_field(**key, raw); !r) return std::unexpected(std::move(r.error()));
    }
    VORNEK_HEADER_TRY(close, reader_.end_object());
    auto entry = checked_entry(std::move(name), raw);
    if (!entry) return std::unexpected(std::move(entry.error()));
    header_.tensors.push_back(std::move(*entry));
    // Without the reset, a syntax error between this entry and the next would be blamed on this
    // tensor.
    tensor_.reset();
    return {};
  }

  // Turns the raw fields into an entry or the first fault found. The order matters: presence is
  // tested before an optional is dereferenced, and begin <= end before the two are subtracted.
  std::expected<SafetensorsEntry, TensorError> checked_entry(std::string name,
                                                             const RawEntry& raw) {
    if (!raw.dtype) return std::unexpected(fault("has no dtype text"));
    const auto dtype = dtype_of_name(*raw.dtype);
    if (!dtype) {
      return std::unexpected(TensorError::unsupported(fmt::format(
          "safetensors file {}: tensor '{}' has unknown dtype '{}'", path_, name, *raw.dtype)));
    }
    if (!raw.shape) return std::unexpected(fault("has no shape list"));
    if (raw.bad_shape) return std::unexpected(fault("has a shape entry that is not a size"));
    if (!raw.offsets || raw.offsets->size() != 2) {
      return std::unexpected(fault("has no data_offsets pair"));
    }
    const std::uint64_t begin = (*raw.offsets)[0];
    const std::uint64_t end = (*raw.offsets)[1];
    if (raw.bad_offsets || begin > end) {
      return std::unexpected(fault("has data_offsets that are not a range"));
    }
    // Together with begin <= end this keeps the whole range inside the data, which
    // SafetensorsFile::bytes relies on. An end equal to data_size_ is allowed, as the range
    // excludes its end.
    if (end > data_size_) {
      return std::unexpected(fault(fmt::format(
          "has data_offsets [{}, {}] outside the {} bytes of data", begin, end, data_size_)));
    }
    SafetensorsEntry entry{std::move(name), *dtype, *raw.shape, begin, end};
    const auto bytes = byte_count(entry.dtype, entry.shape);
    // The size must match exactly. F32 with shape [2, 3] needs 24 bytes, so offsets [8, 32] pass
    // and [8, 36] fail. A zero dimension needs an empty range.
    if (!bytes || *bytes != end - begin) {
      return std::unexpected(
          fault(fmt::format("of dtype {} and shape [{}] does not fill its {} bytes",
                            dtype_name(entry.dtype), fmt::join(entry.shape, ", "), end - begin)));
    }
    return entry;
  }

  std::string_view path_;
  codec::TextReader reader_;
  std::uint64_t data_size_;
  SafetensorsHeader header_;
  // Separate from header_.tensors so that a repeated name is found without searching the list.
  std::set<std::string> names_;
  std::optional<std::string> tensor_;
  bool seen_metadata_ = false;
};

#undef VORNEK_HEADER_TRY

}  // namespace

std::uint64_t SafetensorsEntry::element_count() const {
  // Starting from 1 gives an empty shape one element. The product is not tested for overflow here;
  // for parsed entries byte_count has already refused shapes whose byte size exceeds 64 bits.
  std::uint64_t n = 1;
  for (const std::int64_t d : shape) n *= static_cast<std::uint64_t>(d);
  return n;
}

std::expected<std::uint64_t, TensorError> safetensors_header_length(std::string_view path,
                                                                    const std::uint8_t (&prefix)[8],
                                                                    std::uint64_t file_size) {
  std::uint64_t n = 0;
  // The prefix is little-endian: bytes 10 01 followed by six zeros, in hex, give 0x0110 = 272. The
  // cast comes before the shift because a byte would otherwise be promoted to int, too narrow for
  // shifts up to 56.
  for (int i = 0; i < 8; ++i) n |= static_cast<std::uint64_t>(prefix[i]) << (8 * i);
  if (n > k_safetensors_header_limit) {
    return std::unexpected(
        file_fault(path, fmt::format("header length {} exceeds the limit of {} bytes", n,
                                     k_safetensors_header_limit)));
  }
  // The test for fewer than 8 bytes comes first, since file_size - 8 would wrap to a huge number
  // and let any length through.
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
  return HeaderReader(path, text, data_size).read();
}

}  // namespace vornek::tensor
