#pragma once
// The restricted pickle reader of PyTorch checkpoints: a pickle virtual machine for the binary
// opcodes of protocols 2 to 5 that builds a small tree of values (numbers, texts, tuples, lists,
// sets, mappings) plus the records torch.save leaves in it (storages, tensors). It imports and
// calls nothing: the few globals that describe tensors and their containers are interpreted,
// every other global becomes an inert placeholder that only remembers its name, and whatever is
// built from a placeholder is another placeholder of the same name.
//
// Values live in one arena and refer to each other by index, so a pickle whose containers hold
// themselves (the memo allows it) builds no ownership cycle. Every length read is checked against
// the bytes left before anything is allocated; the stack, memo, nesting and the arena are bounded.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "tensor/dtype.hpp"

namespace vornek::tensor::pth {

//! A value's place in its tree's arena.
using ValueId = std::uint32_t;

struct PickleText {
  std::string text;
  //! std::hash of the text, computed once: a mapping hashes a key once however often it is set.
  std::size_t hash = 0;
};
struct PickleBytes {
  std::string bytes;
};

//! A tuple, list, set or frozen set, its items in order.
struct PickleSequence {
  enum class Kind : std::uint8_t { Tuple, List, Set, FrozenSet };
  Kind kind = Kind::Tuple;
  std::vector<ValueId> items;
};

//! A text key of a mapping: a view of its PickleText, which stays in place in the tree.
struct PickleTextKey {
  std::string_view text;
  std::size_t hash = 0;
  bool operator==(const PickleTextKey& other) const { return text == other.text; }
};
struct PickleTextKeyHash {
  std::size_t operator()(const PickleTextKey& key) const { return key.hash; }
};

//! A dict or OrderedDict, in insertion order. A text or integer key set again replaces its value
//! in place, as Python's dict does; other keys are kept apart by identity.
struct PickleMapping {
  //! Where each key sits in `entries`; on the heap and made at the first entry, so that every
  //! value of the tree stays a few words (a pickle makes a value per byte or two).
  struct Keys {
    std::unordered_map<PickleTextKey, std::size_t, PickleTextKeyHash> texts;
    std::unordered_map<std::int64_t, std::size_t> integers;
  };
  std::vector<std::pair<ValueId, ValueId>> entries;
  std::unique_ptr<Keys> keys;

  //! The entry of the text key `name`; none when there is none.
  std::optional<ValueId> find(std::string_view name) const;
};

//! A global the reader interprets when it is called.
enum class GlobalRole : std::uint8_t {
  OrderedDict,
  RebuildTensor,
  RebuildParameter,
  Storage,
  Other
};

struct PickleGlobal {
  GlobalRole role = GlobalRole::Other;
  //! "module.name".
  std::string name;
  //! The element type of a storage type (`role` Storage).
  Dtype storage_dtype = Dtype::U8;
};

// Records refer to the values they came from rather than copying them: a pickle can name one
// long text or tuple again and again for a few bytes each (BINGET).

//! Whatever an unsupported global built: never called, it names the global (a PickleGlobal).
struct PicklePlaceholder {
  ValueId global = 0;
};

//! A storage record named by a persistent id ('storage', type, key, location, numel).
struct PickleStorage {
  Dtype dtype = Dtype::U8;
  //! A PickleText.
  ValueId key = 0;
  std::uint64_t numel = 0;
};

//! A tensor view of a storage (a PickleStorage), its size and stride tuples checked to hold as
//! many counts each (at most pickle_max_rank) whose product does not overflow. `built_by` is
//! the unsupported global (a PickleGlobal) whose result stood where the storage or the tensor
//! had to be; such a tensor cannot be read.
struct PickleTensor {
  ValueId storage = 0;
  std::int64_t offset = 0;
  ValueId size = 0;
  ValueId stride = 0;
  std::optional<ValueId> built_by;
};

using PickleValue = std::variant<std::monostate, bool, std::int64_t, double, PickleText,
                                 PickleBytes, PickleSequence, PickleMapping, PickleGlobal,
                                 PicklePlaceholder, PickleStorage, PickleTensor>;

//! The values a pickle built and the one it returned. A deque: values stay in place as it grows
//! and when the tree moves, so mappings can key on views of their texts.
struct PickleTree {
  std::deque<PickleValue> values;
  ValueId root = 0;

  const PickleValue& at(ValueId id) const { return values[id]; }
  //! The text of a PickleText, the name of a PickleGlobal.
  std::string_view text(ValueId id) const;
  //! The counts of a tensor's size or stride tuple.
  std::vector<std::int64_t> counts(ValueId tuple) const;
  //! What a value is, in a few words for messages ("a list", "the unsupported global os.system").
  std::string describe(ValueId id) const;
};

//! The bounds of the reader (a checkpoint's pickle needs far less than any of them).
inline constexpr std::size_t pickle_max_stack = 1'000'000;
inline constexpr std::size_t pickle_max_memo = 1'000'000;
inline constexpr std::size_t pickle_max_nesting = 1000;
// Each value takes some 150 bytes of memory: half a million of them keep a hostile pickle to
// tens of megabytes, and a checkpoint's few thousand tensors far below.
inline constexpr std::size_t pickle_max_values = 500'000;
inline constexpr std::size_t pickle_max_container_items = 16'000'000;
inline constexpr std::size_t pickle_max_rank = 64;
inline constexpr std::size_t pickle_max_global_name = 1024;

//! Runs the pickle `bytes`. Failure: "pickle: …" naming the fault and its byte offset.
std::expected<PickleTree, std::string> read_pickle(std::span<const std::uint8_t> bytes);

}  // namespace vornek::tensor::pth
