#pragma once
// Writes PyTorch checkpoints as torch.save does (a zip archive of stored entries holding
// "<archive>/data.pkl", one "<archive>/data/<key>" record per storage, "<archive>/version" and
// "<archive>/byteorder"), so that tests and benchmarks make their own model files.
//
// PthWriter builds the usual shapes: an OrderedDict of tensors (with its `_metadata`) at the top
// level, or under a key ("model") of a plain dict beside other entries, with ints, texts and
// objects of a global the reader does not know (argparse.Namespace, built by REDUCE then BUILD).
// Its pickle is protocol 2 and memoizes as Python's pickler does (BINPUT on every new global and
// text, BINGET on reuse). A storage is written once however many tensors view it: a full-size model
// whose same-shaped tensors share one storage stays small on disk, and writing costs one copy of
// each storage.
//
// For hostile cases, PickleOps writes opcodes by hand and pth_archive() puts any pickle bytes
// and records into an archive.

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tensor/dtype.hpp"

namespace vornek::tensor::testing {

//! Pickle bytes, written opcode by opcode (the names are Python's pickle module's).
class PickleOps {
 public:
  PickleOps& op(std::uint8_t code) {
    bytes.push_back(code);
    return *this;
  }
  PickleOps& raw(std::string_view text) {
    bytes.insert(bytes.end(), text.begin(), text.end());
    return *this;
  }
  template <typename T>
  PickleOps& little(T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i)));
    }
    return *this;
  }
  PickleOps& proto(std::uint8_t version = 2) { return op(0x80).op(version); }
  //! BINUNICODE.
  PickleOps& text(std::string_view value) {
    return op('X').little(static_cast<std::uint32_t>(value.size())).raw(value);
  }
  //! BININT1, BININT2, BININT or LONG1, the shortest that holds `value`.
  PickleOps& integer(std::int64_t value) {
    if (value >= 0 && value < 256) return op('K').little(static_cast<std::uint8_t>(value));
    if (value >= 0 && value < 65536) return op('M').little(static_cast<std::uint16_t>(value));
    if (value >= INT32_MIN && value <= INT32_MAX) {
      return op('J').little(static_cast<std::int32_t>(value));
    }
    return op(0x8a).op(8).little(value);
  }
  PickleOps& global(std::string_view module, std::string_view name) {
    return op('c').raw(module).raw("\n").raw(name).raw("\n");
  }
  PickleOps& put(std::uint32_t index) {
    return index < 256 ? op('q').little(static_cast<std::uint8_t>(index)) : op('r').little(index);
  }
  PickleOps& get(std::uint32_t index) {
    return index < 256 ? op('h').little(static_cast<std::uint8_t>(index)) : op('j').little(index);
  }
  PickleOps& mark() { return op('('); }
  PickleOps& stop() { return op('.'); }

  std::vector<std::uint8_t> bytes;
};

//! An entry of a zip archive: its name and its bytes.
struct ZipEntry {
  std::string name;
  std::span<const std::uint8_t> bytes;
};

inline std::uint32_t zip_crc32(std::span<const std::uint8_t> bytes) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> out{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      out[i] = c;
    }
    return out;
  }();
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const std::uint8_t byte : bytes) crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

//! A zip archive of stored (uncompressed) entries, without zip64 (under 4 GiB). As torch.save
//! does, each entry's data starts at a multiple of 64 bytes: its local header (only) carries an
//! extra field of padding (id "FB").
inline std::vector<std::uint8_t> zip_stored(std::span<const ZipEntry> entries) {
  constexpr std::size_t kAlign = 64;
  std::size_t total = 22;
  for (const auto& entry : entries) {
    total += 30 + 4 + kAlign + 46 + 2 * entry.name.size() + entry.bytes.size();
  }
  if (total > 0xFFFFFFFFu) throw std::length_error("zip_stored: archive needs zip64");
  PickleOps out;  // used here only as a little-endian byte sink
  out.bytes.reserve(total);
  PickleOps directory;
  constexpr std::uint16_t kVersion = 20;
  constexpr std::uint16_t kDate1980 = 0x21;
  for (const auto& entry : entries) {
    const auto offset = static_cast<std::uint32_t>(out.bytes.size());
    const std::uint32_t crc = zip_crc32(entry.bytes);
    const auto size = static_cast<std::uint32_t>(entry.bytes.size());
    const auto name_size = static_cast<std::uint16_t>(entry.name.size());
    const std::size_t unpadded = offset + 30 + entry.name.size() + 4;
    const auto padding = static_cast<std::uint16_t>((kAlign - unpadded % kAlign) % kAlign);
    out.little(0x04034b50u).little(kVersion).little(std::uint16_t{0}).little(std::uint16_t{0});
    out.little(std::uint16_t{0}).little(kDate1980).little(crc).little(size).little(size);
    out.little(name_size).little(static_cast<std::uint16_t>(4 + padding)).raw(entry.name);
    out.little(std::uint16_t{0x4246}).little(padding);
    out.bytes.insert(out.bytes.end(), padding, 'Z');
    out.bytes.insert(out.bytes.end(), entry.bytes.begin(), entry.bytes.end());
    directory.little(0x02014b50u).little(kVersion).little(kVersion).little(std::uint16_t{0});
    directory.little(std::uint16_t{0}).little(std::uint16_t{0}).little(kDate1980).little(crc);
    directory.little(size).little(size).little(name_size).little(std::uint16_t{0});
    directory.little(std::uint16_t{0}).little(std::uint16_t{0}).little(std::uint16_t{0});
    directory.little(std::uint32_t{0}).little(offset).raw(entry.name);
  }
  const auto directory_offset = static_cast<std::uint32_t>(out.bytes.size());
  out.bytes.insert(out.bytes.end(), directory.bytes.begin(), directory.bytes.end());
  const auto count = static_cast<std::uint16_t>(entries.size());
  out.little(0x06054b50u).little(std::uint16_t{0}).little(std::uint16_t{0}).little(count);
  out.little(count).little(static_cast<std::uint32_t>(directory.bytes.size()));
  out.little(directory_offset).little(std::uint16_t{0});
  return std::move(out.bytes);
}

//! A storage record: its key under "<archive>/data/" and its bytes.
struct PthRecord {
  std::string key;
  std::vector<std::uint8_t> bytes;
};

//! A storage record's key and bytes, viewed.
struct PthRecordView {
  std::string_view key;
  std::span<const std::uint8_t> bytes;
};

//! A checkpoint archive of the given pickle bytes and storage records, laid out as torch.save
//! lays it out under the top-level directory `directory`.
inline std::vector<std::uint8_t> pth_archive_of(std::span<const std::uint8_t> pickle,
                                                std::span<const PthRecordView> records,
                                                std::string_view directory = "archive") {
  static constexpr std::string_view kVersion = "3\n";
  static constexpr std::string_view kByteOrder = "little";
  const std::string root(directory);
  std::vector<ZipEntry> entries;
  entries.push_back({root + "/data.pkl", pickle});
  for (const auto& record : records) {
    entries.push_back({root + "/data/" + std::string(record.key), record.bytes});
  }
  const auto as_bytes = [](std::string_view text) {
    return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  };
  entries.push_back({root + "/version", as_bytes(kVersion)});
  entries.push_back({root + "/byteorder", as_bytes(kByteOrder)});
  return zip_stored(entries);
}

inline std::vector<std::uint8_t> pth_archive(std::span<const std::uint8_t> pickle,
                                             std::span<const PthRecord> records = {},
                                             std::string_view directory = "archive") {
  std::vector<PthRecordView> views;
  for (const auto& record : records) views.push_back({record.key, record.bytes});
  return pth_archive_of(pickle, views, directory);
}

inline void write_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  if (!file) throw std::runtime_error("write_bytes: cannot write " + path.string());
}

//! Where an entry goes: the mapping of tensors, or the top-level dict that holds it under
//! `state_key` (the same mapping when `state_key` is empty).
enum class PthPlace : std::uint8_t { State, Outer };

class PthWriter {
 public:
  //! Empty: the OrderedDict of tensors is the saved object. Else the saved object is a dict
  //! holding the outer entries and, last, the tensors under this key.
  std::string state_key;

  //! A storage of `values` in `dtype` (F32, F16 or BF16); returns its key.
  std::string storage(Dtype dtype, std::span<const float> values) {
    return storage_bytes(dtype, float_bytes_as(dtype, values));
  }
  //! A storage of raw little-endian `bytes` in any dtype; returns its key.
  std::string storage_bytes(Dtype dtype, std::vector<std::uint8_t> bytes) {
    std::string key = std::to_string(storages_.size());
    storages_.push_back({dtype, {key, std::move(bytes)}});
    return key;
  }

  //! A tensor viewing the storage `key`: `shape` from element `offset` on, row-major unless
  //! `strides` are given.
  PthWriter& tensor(std::string name, const std::string& key, std::vector<std::int64_t> shape,
                    std::int64_t offset = 0, std::vector<std::int64_t> strides = {}) {
    if (strides.empty()) strides = row_major_strides(shape);
    Entry entry{Entry::Kind::Tensor, std::move(name)};
    entry.storage = std::stoul(key);
    entry.shape = std::move(shape);
    entry.strides = std::move(strides);
    entry.number = offset;
    state_.push_back(std::move(entry));
    return *this;
  }
  //! A tensor with a storage of its own holding exactly `values`.
  PthWriter& tensor(std::string name, Dtype dtype, std::vector<std::int64_t> shape,
                    std::span<const float> values) {
    return tensor(std::move(name), storage(dtype, values), std::move(shape));
  }
  PthWriter& integer(std::string name, std::int64_t value, PthPlace place = PthPlace::State) {
    Entry entry{Entry::Kind::Integer, std::move(name)};
    entry.number = value;
    return add(std::move(entry), place);
  }
  PthWriter& text(std::string name, std::string value, PthPlace place = PthPlace::State) {
    Entry entry{Entry::Kind::Text, std::move(name)};
    entry.text = std::move(value);
    return add(std::move(entry), place);
  }
  //! An object of `module.global`, REDUCEd from () and given a state by BUILD, as argparse's
  //! Namespace is pickled.
  PthWriter& object(std::string name, std::string module, std::string global,
                    PthPlace place = PthPlace::State) {
    Entry entry{Entry::Kind::Object, std::move(name)};
    entry.text = std::move(module);
    entry.global = std::move(global);
    return add(std::move(entry), place);
  }

  std::vector<std::uint8_t> pickle() const {
    PickleWriting writing{this, {}, {}, 0};
    writing.saved_object();
    return std::move(writing.ops.bytes);
  }
  std::vector<std::uint8_t> archive() const {
    std::vector<PthRecordView> records;
    records.reserve(storages_.size());
    for (const auto& storage : storages_)
      records.push_back({storage.record.key, storage.record.bytes});
    return pth_archive_of(pickle(), records);
  }
  void write(const std::filesystem::path& path) const { write_bytes(path, archive()); }

  static std::vector<std::int64_t> row_major_strides(const std::vector<std::int64_t>& shape) {
    std::vector<std::int64_t> strides(shape.size(), 1);
    for (std::size_t i = shape.size(); i-- > 1;) strides[i - 1] = strides[i] * shape[i];
    return strides;
  }

 private:
  struct Entry {
    enum class Kind : std::uint8_t { Tensor, Integer, Text, Object };
    Entry(Kind kind, std::string name) : kind(kind), name(std::move(name)) {}
    Kind kind;
    std::string name;
    std::size_t storage = 0;
    std::vector<std::int64_t> shape;
    std::vector<std::int64_t> strides;
    std::int64_t number = 0;
    std::string text;
    std::string global;
  };
  struct Storage {
    Dtype dtype;
    PthRecord record;
  };

  PthWriter& add(Entry entry, PthPlace place) {
    (place == PthPlace::Outer && !state_key.empty() ? outer_ : state_).push_back(std::move(entry));
    return *this;
  }

  static std::string_view storage_type(Dtype dtype) {
    switch (dtype) {
      case Dtype::F32:
        return "FloatStorage";
      case Dtype::F16:
        return "HalfStorage";
      case Dtype::BF16:
        return "BFloat16Storage";
      case Dtype::F64:
        return "DoubleStorage";
      case Dtype::I64:
        return "LongStorage";
      case Dtype::I32:
        return "IntStorage";
      case Dtype::I16:
        return "ShortStorage";
      case Dtype::I8:
        return "CharStorage";
      case Dtype::U8:
        return "ByteStorage";
      case Dtype::Bool:
        return "BoolStorage";
      default:
        throw std::invalid_argument("PthWriter: no torch storage type for this dtype");
    }
  }

  // One pass of pickling, with the memo Python's pickler would keep.
  struct PickleWriting {
    const PthWriter* writer;
    PickleOps ops;
    std::unordered_map<std::string, std::uint32_t> memo;  // "g:module.name" or "t:text"
    std::uint32_t memo_size = 0;

    bool reuse(const std::string& id) {
      const auto found = memo.find(id);
      if (found == memo.end()) return false;
      ops.get(found->second);
      return true;
    }
    void remember(std::string id) {
      memo.emplace(std::move(id), memo_size);
      fresh_put();
    }
    void global(std::string_view module, std::string_view name) {
      std::string id = "g:" + std::string(module) + "." + std::string(name);
      if (reuse(id)) return;
      ops.global(module, name);
      remember(std::move(id));
    }
    void text(std::string_view value) {
      std::string id = "t:" + std::string(value);
      if (reuse(id)) return;
      ops.text(value);
      remember(std::move(id));
    }
    // BINPUT of an object nothing refers to again.
    void fresh_put() { ops.put(memo_size++); }
    void dims(const std::vector<std::int64_t>& values) {
      if (values.empty()) {
        ops.op(')');
        return;
      }
      if (values.size() > 3) ops.mark();
      for (const std::int64_t value : values) ops.integer(value);
      static constexpr std::uint8_t kSmallTuple[] = {0, 0x85, 0x86, 0x87};
      ops.op(values.size() > 3 ? 't' : kSmallTuple[values.size()]);
      fresh_put();
    }
    void ordered_dict() {
      global("collections", "OrderedDict");
      ops.op(')').op('R');
      fresh_put();
    }
    void tensor(const Entry& entry) {
      const auto& storage = writer->storages_[entry.storage];
      global("torch._utils", "_rebuild_tensor_v2");
      ops.mark();
      ops.mark();
      text("storage");
      global("torch", storage_type(storage.dtype));
      text(storage.record.key);
      text("cpu");
      ops.integer(
          static_cast<std::int64_t>(storage.record.bytes.size() / dtype_size(storage.dtype)));
      ops.op('t');
      fresh_put();
      ops.op('Q');
      ops.integer(entry.number);
      dims(entry.shape);
      dims(entry.strides);
      ops.op(0x89);  // requires_grad False
      ordered_dict();
      ops.op('t');
      fresh_put();
      ops.op('R');
      fresh_put();
    }
    void value(const Entry& entry) {
      switch (entry.kind) {
        case Entry::Kind::Tensor:
          tensor(entry);
          break;
        case Entry::Kind::Integer:
          ops.integer(entry.number);
          break;
        case Entry::Kind::Text:
          text(entry.text);
          break;
        case Entry::Kind::Object:
          global(entry.text, entry.global);
          ops.op(')').op('R');
          fresh_put();
          ops.op('}');
          fresh_put();
          ops.mark();
          text("lr");
          ops.integer(1);
          ops.op('u').op('b');
          break;
      }
    }
    // SETITEMS in batches of 1000, as Python's pickler writes them.
    void items(const std::vector<Entry>& entries) {
      for (std::size_t i = 0; i < entries.size(); i += 1000) {
        ops.mark();
        for (std::size_t j = i; j < std::min(entries.size(), i + 1000); ++j) {
          text(entries[j].name);
          value(entries[j]);
        }
        ops.op('u');
      }
    }
    // A state_dict is an OrderedDict with a `_metadata` attribute: its items, then that state
    // set by BUILD.
    void state() {
      ordered_dict();
      items(writer->state_);
      ops.op('}');
      fresh_put();
      text("_metadata");
      ordered_dict();
      text("");
      ops.op('}');
      fresh_put();
      text("version");
      ops.integer(1);
      ops.op('s').op('s').op('s').op('b');
    }
    void saved_object() {
      ops.proto(2);
      if (writer->state_key.empty()) {
        state();
      } else {
        ops.op('}');
        fresh_put();
        items(writer->outer_);
        text(writer->state_key);
        state();
        ops.op('s');
      }
      ops.stop();
    }
  };

  std::vector<Storage> storages_;
  std::vector<Entry> state_;
  std::vector<Entry> outer_;
};

}  // namespace vornek::tensor::testing
