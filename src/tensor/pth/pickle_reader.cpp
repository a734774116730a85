/*
 * Interprets a pickle stream as data, without importing or calling anything it names. read_pickle
 * runs a PickleMachine over the bytes: run fetches opcodes and step dispatches them to handlers
 * that work on a stack of value ids, a list of MARK positions and a memo, while the values
 * themselves collect in a PickleTree. A few torch globals have a meaning here and yield storages,
 * tensors and mappings; calls to others leave inert placeholders. Limits on values, stack, memo,
 * nesting and container items are checked as the stream runs, and the first fault ends the reading
 * with its byte position.
 */
#include "tensor/pth/pickle_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>

#include "common/overloaded.hpp"
#include "common/try.hpp"
#include "common/utf8.hpp"

namespace vornek::tensor::pth {

namespace {

using Fault = std::unexpected<std::string>;

// The opcodes the reader runs, by their names in Python's pickle module.
enum Opcode : std::uint8_t {
  kMark = '(',
  kStop = '.',
  kPop = '0',
  kPopMark = '1',
  kDup = '2',
  kBinfloat = 'G',
  kBinint = 'J',
  kBinint1 = 'K',
  kBinint2 = 'M',
  kNone = 'N',
  kBinpersid = 'Q',
  kReduce = 'R',
  kBinstring = 'T',
  kShortBinstring = 'U',
  kBinunicode = 'X',
  kEmptyList = ']',
  kAppend = 'a',
  kBuild = 'b',
  kGlobal = 'c',
  kDict = 'd',
  kEmptyDict = '}',
  kAppends = 'e',
  kBinget = 'h',
  kLongBinget = 'j',
  kList = 'l',
  kBinput = 'q',
  kLongBinput = 'r',
  kSetitem = 's',
  kTuple = 't',
  kEmptyTuple = ')',
  kSetitems = 'u',
  kBinbytes = 'B',
  kShortBinbytes = 'C',
  // From here on the opcodes lie above ASCII; they belong to protocol 2 and later.
  kProto = 0x80,
  kNewobj = 0x81,
  kTuple1 = 0x85,
  kTuple2 = 0x86,
  kTuple3 = 0x87,
  kNewtrue = 0x88,
  kNewfalse = 0x89,
  kLong1 = 0x8a,
  kLong4 = 0x8b,
  kShortBinunicode = 0x8c,
  kBinunicode8 = 0x8d,
  kBinbytes8 = 0x8e,
  kEmptySet = 0x8f,
  kAdditems = 0x90,
  kFrozenset = 0x91,
  kNewobjEx = 0x92,
  kStackGlobal = 0x93,
  kMemoize = 0x94,
  kFrame = 0x95,
  kBytearray8 = 0x96,
};

// Opcodes Python knows that this reader refuses, with why.
struct RefusedOpcode {
  std::uint8_t byte;
  std::string_view name;
  std::string_view why;
};
constexpr std::array kRefusedOpcodes{
    RefusedOpcode{'I', "INT", "a text opcode of protocol 0"},
    RefusedOpcode{'L', "LONG", "a text opcode of protocol 0"},
    RefusedOpcode{'F', "FLOAT", "a text opcode of protocol 0"},
    RefusedOpcode{'S', "STRING", "a text opcode of protocol 0"},
    RefusedOpcode{'V', "UNICODE", "a text opcode of protocol 0"},
    RefusedOpcode{'P', "PERSID", "a text opcode of protocol 0"},
    RefusedOpcode{'p', "PUT", "a text opcode of protocol 0"},
    RefusedOpcode{'g', "GET", "a text opcode of protocol 0"},
    RefusedOpcode{'i', "INST", "a text opcode of protocol 0"},
    RefusedOpcode{'o', "OBJ", "an opcode of protocol 1 that calls a class"},
    RefusedOpcode{0x82, "EXT1", "the extension registry"},
    RefusedOpcode{0x83, "EXT2", "the extension registry"},
    RefusedOpcode{0x84, "EXT4", "the extension registry"},
    RefusedOpcode{0x97, "NEXT_BUFFER", "an out-of-band buffer"},
    RefusedOpcode{0x98, "READONLY_BUFFER", "an out-of-band buffer"},
};

// Maps a storage class of the module torch to its element type. A torch class not in the table
// gets the role Other, and persistent_storage then refuses it as a storage type.
struct StorageType {
  std::string_view name;
  Dtype dtype;
};
constexpr std::array kStorageTypes{
    StorageType{"FloatStorage", Dtype::F32},     StorageType{"HalfStorage", Dtype::F16},
    StorageType{"BFloat16Storage", Dtype::BF16}, StorageType{"DoubleStorage", Dtype::F64},
    StorageType{"LongStorage", Dtype::I64},      StorageType{"IntStorage", Dtype::I32},
    StorageType{"ShortStorage", Dtype::I16},     StorageType{"CharStorage", Dtype::I8},
    StorageType{"ByteStorage", Dtype::U8},       StorageType{"BoolStorage", Dtype::Bool},
};

// Decides by exact module and name what a global means to this reader. Thus torch and HalfStorage
// give the role Storage with dtype F16, while an unknown pair keeps the role Other and only its
// joined name. The initial U8 is a filler, so storage_dtype may be read only when the role is
// Storage.
PickleGlobal global_of(std::string_view module, std::string_view name) {
  PickleGlobal global{GlobalRole::Other, fmt::format("{}.{}", module, name), Dtype::U8};
  if (module == "collections" && name == "OrderedDict") {
    global.role = GlobalRole::OrderedDict;
  } else if (module == "torch._utils" && name == "_rebuild_tensor_v2") {
    global.role = GlobalRole::RebuildTensor;
  } else if (module == "torch._utils" && name == "_rebuild_parameter") {
    global.role = GlobalRole::RebuildParameter;
  } else if (module == "torch") {
    const auto* type = std::ranges::find(kStorageTypes, name, &StorageType::name);
    if (type != kStorageTypes.end()) {
      global.role = GlobalRole::Storage;
      global.storage_dtype = type->dtype;
    }
  }
  return global;
}

// A name from the file as messages show it: quoted, escaped, and cut short, so that a message
// never carries more than a line of the file's bytes.
std::string shown_name(std::string_view name) {
  constexpr std::size_t kShownBytes = 120;
  if (name.size() <= kShownBytes) return common::utf8_lossy(name);
  return common::utf8_lossy(name.substr(0, kShownBytes)) + "…";
}

std::string_view sequence_word(PickleSequence::Kind kind) {
  switch (kind) {
    case PickleSequence::Kind::Tuple:
      return "a tuple";
    case PickleSequence::Kind::List:
      return "a list";
    case PickleSequence::Kind::Set:
      return "a set";
    case PickleSequence::Kind::FrozenSet:
      return "a frozenset";
  }
  return "a sequence";
}

// Reads little-endian integers of N bytes (big-endian for BINFLOAT's double).
template <typename T>
T little_endian(std::span<const std::uint8_t> bytes) {
  // The span must hold at least sizeof(T) bytes. The final cast restores the sign of a signed
  // type: FE FF FF FF read as int32 is 0xFFFFFFFE, which becomes -2.
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    value |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
  }
  return static_cast<T>(value);
}

// Holds the state of one reading. Stack, memo and containers refer to values by id, an index into
// tree_.values, so one value can appear in several places without being copied. Values are only
// ever added, which keeps ids valid, but adding may move the vector's storage: a pointer or
// reference to a value must not be used after add or push_new.
class PickleMachine {
 public:
  explicit PickleMachine(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // The value on top at STOP becomes the root; bytes after STOP are not looked at. The tree is
  // moved out at the end, so a machine can run only once.
  std::expected<PickleTree, std::string> run() {
    while (true) {
      if (pos_ >= bytes_.size()) return fault_at(bytes_.size(), "the pickle ends before STOP");
      // Recorded before the opcode byte is consumed, so that a fault names the start of the
      // instruction and not the place its operands ended.
      op_start_ = pos_;
      const std::uint8_t op = bytes_[pos_++];
      if (op == kStop) break;
      if (auto stepped = step(op); !stepped) return Fault(std::move(stepped.error()));
    }
    auto result = pop();
    if (!result) return Fault(std::move(result.error()));
    tree_.root = *result;
    return std::move(tree_);
  }

 private:
  using Step = std::expected<void, std::string>;

  Fault fault_at(std::size_t at, std::string_view what) const {
    return Fault(fmt::format("pickle: {} at byte {}", what, at));
  }
  Fault fault(std::string_view what) const { return fault_at(op_start_, what); }

  // ---- bytes -------------------------------------------------------------------------------

  std::expected<std::span<const std::uint8_t>, std::string> take(std::uint64_t count,
                                                                 std::string_view what) {
    // pos_ never exceeds the input's size, so this cannot wrap. Comparing the count with what is
    // left, instead of adding it to pos_, keeps a 64-bit length from the file from overflowing the
    // sum.
    const std::size_t left = bytes_.size() - pos_;
    if (count > left) {
      return fault(fmt::format("{} needs {} bytes, {} left", what, count, left));
    }
    const auto out = bytes_.subspan(pos_, static_cast<std::size_t>(count));
    pos_ += static_cast<std::size_t>(count);
    return out;
  }

  // Takes exactly sizeof(T) bytes, so the type argument chosen by the caller sets the operand's
  // width in the stream.
  template <typename T>
  std::expected<T, std::string> take_integer(std::string_view what) {
    auto raw = take(sizeof(T), what);
    if (!raw) return Fault(std::move(raw.error()));
    return little_endian<T>(*raw);
  }

  // Reads up to a newline and steps past it without returning it. The result is a view into the
  // input, not a copy; GLOBAL uses two of these in a row, as in torch, newline, FloatStorage,
  // newline.
  std::expected<std::string_view, std::string> take_line(std::string_view what) {
    const auto rest = bytes_.subspan(pos_);
    const auto end = std::ranges::find(rest, std::uint8_t{'\n'});
    if (end == rest.end()) return fault(fmt::format("{} has no line end", what));
    const std::string_view line(reinterpret_cast<const char*>(rest.data()),
                                static_cast<std::size_t>(end - rest.begin()));
    pos_ += line.size() + 1;
    if (!common::utf8_valid(line)) return fault(fmt::format("{} is not UTF-8", what));
    return line;
  }

  // ---- values and the stack ----------------------------------------------------------------

  std::expected<ValueId, std::string> add(PickleValue value, std::size_t depth = 0) {
    if (tree_.values.size() >= pickle_max_values) {
      return fault(fmt::format("more than {} values", pickle_max_values));
    }
    if (depth > pickle_max_nesting) {
      return fault(fmt::format("containers nested deeper than {}", pickle_max_nesting));
    }
    tree_.values.push_back(std::move(value));
    depth_.push_back(static_cast<std::uint16_t>(depth));
    return static_cast<ValueId>(tree_.values.size() - 1);
  }

  // The stack has its own limit because DUP and BINGET push an existing id: they lengthen the
  // stack without creating a value that add would count.
  Step push(ValueId id) {
    if (stack_.size() >= pickle_max_stack) {
      return fault(fmt::format("stack deeper than {}", pickle_max_stack));
    }
    stack_.push_back(id);
    return {};
  }

  Step push_new(PickleValue value, std::size_t depth = 0) {
    auto id = add(std::move(value), depth);
    if (!id) return Fault(std::move(id.error()));
    return push(*id);
  }

  // The stack index where the items above the last MARK begin, or zero without a MARK. Items below
  // it are out of reach until that MARK is removed: with a MARK set at five items, pop on a stack
  // of five is an underflow.
  std::size_t fence() const { return marks_.empty() ? 0 : marks_.back(); }

  std::expected<ValueId, std::string> pop() {
    if (stack_.size() <= fence()) return fault("stack underflow");
    const ValueId id = stack_.back();
    stack_.pop_back();
    return id;
  }

  std::expected<ValueId, std::string> top() const {
    if (stack_.size() <= fence()) return fault("stack underflow");
    return stack_.back();
  }

  // The items above the last MARK, which is removed.
  std::expected<std::vector<ValueId>, std::string> pop_mark() {
    // pop and small_tuple do not go below the fence, so the stack is at least as long as the last
    // mark and the range below is valid. With stack d, k, v and a mark at 1, the result is k, v
    // and the stack keeps d.
    if (marks_.empty()) return fault("no MARK to pop to");
    const std::size_t from = marks_.back();
    marks_.pop_back();
    std::vector<ValueId> items(stack_.begin() + static_cast<std::ptrdiff_t>(from), stack_.end());
    stack_.resize(from);
    return items;
  }

  // One more than the deepest recorded item, so a container of plain values gets 1 and a list
  // holding that container gets 2. An empty span also gives 1.
  std::size_t depth_over(std::span<const ValueId> items) const {
    std::size_t deepest = 0;
    for (const ValueId item : items) deepest = std::max<std::size_t>(deepest, depth_[item]);
    return deepest + 1;
  }

  // A running total over the whole pickle that is never reduced. It is needed beside the limit on
  // values because a memo reference of a few bytes can put the same value into containers again
  // and again. Mappings count keys and values separately, so three pairs add six.
  Step count_items(std::size_t added) {
    container_items_ += added;
    if (container_items_ > pickle_max_container_items) {
      return fault(fmt::format("containers hold more than {} items", pickle_max_container_items));
    }
    return {};
  }

  // Records that `target` now holds `items`, for the nesting bound.
  Step deepen(ValueId target, std::span<const ValueId> items) {
    if (auto counted = count_items(items.size()); !counted) return counted;
    const std::size_t depth = depth_over(items);
    if (depth > pickle_max_nesting) {
      return fault(fmt::format("containers nested deeper than {}", pickle_max_nesting));
    }
    // The depth only ever grows: adding shallow items to a container that already holds deep ones
    // must not lower it.
    depth_[target] = static_cast<std::uint16_t>(std::max<std::size_t>(depth_[target], depth));
    return {};
  }

  // Counts the items and works out the depth before the vector is moved into the new value.
  Step push_sequence(PickleSequence::Kind kind, std::vector<ValueId> items) {
    if (auto counted = count_items(items.size()); !counted) return counted;
    const std::size_t depth = depth_over(items);
    return push_new(PickleSequence{kind, std::move(items)}, depth);
  }

  const PickleValue& value(ValueId id) const { return tree_.values[id]; }

  // ---- opcodes -----------------------------------------------------------------------------

  Step step(std::uint8_t op) {
    switch (op) {
      case kProto:
        return protocol();
      // Only the eight bytes of the frame's length are skipped. The frame's contents are then read
      // as ordinary opcodes, since the whole input is already in memory.
      case kFrame:
        return skip(8, "FRAME");
      case kEmptyDict:
        return push_new(PickleMapping{});
      case kEmptyList:
        return push_new(PickleSequence{PickleSequence::Kind::List, {}});
      case kEmptyTuple:
        return push_new(PickleSequence{PickleSequence::Kind::Tuple, {}});
      case kEmptySet:
        return push_new(PickleSequence{PickleSequence::Kind::Set, {}});
      case kMark:
        return mark();
      case kPop:
        return pop_one();
      case kPopMark:
        return pop_mark_away();
      case kDup:
        return dup();
      case kBinint:
        return integer<std::int32_t>("BININT");
      case kBinint1:
        return integer<std::uint8_t>("BININT1");
      case kBinint2:
        return integer<std::uint16_t>("BININT2");
      case kLong1:
        return long_integer<std::uint8_t>("LONG1");
      case kLong4:
        return long_integer<std::int32_t>("LONG4");
      case kBinfloat:
        return binfloat();
      case kNone:
        return push_new(std::monostate{});
      case kNewtrue:
        return push_new(true);
      case kNewfalse:
        return push_new(false);
      case kShortBinunicode:
        return sized_text<std::uint8_t>("SHORT_BINUNICODE");
      case kBinunicode:
        return sized_text<std::uint32_t>("BINUNICODE");
      case kBinunicode8:
        return sized_text<std::uint64_t>("BINUNICODE8");
      case kShortBinstring:
        return sized_text<std::uint8_t>("SHORT_BINSTRING");
      case kBinstring:
        return sized_text<std::int32_t>("BINSTRING");
      case kShortBinbytes:
        return sized_bytes<std::uint8_t>("SHORT_BINBYTES");
      case kBinbytes:
        return sized_bytes<std::uint32_t>("BINBYTES");
      case kBinbytes8:
        return sized_bytes<std::uint64_t>("BINBYTES8");
      case kBytearray8:
        return sized_bytes<std::uint64_t>("BYTEARRAY8");
      case kTuple:
        return marked_sequence(PickleSequence::Kind::Tuple);
      case kTuple1:
        return small_tuple(1);
      case kTuple2:
        return small_tuple(2);
      case kTuple3:
        return small_tuple(3);
      case kList:
        return marked_sequence(PickleSequence::Kind::List);
      case kFrozenset:
        return marked_sequence(PickleSequence::Kind::FrozenSet);
      case kAppend:
        return append();
      case kAppends:
        return marked_extend(PickleSequence::Kind::List, "APPENDS");
      case kAdditems:
        return marked_extend(PickleSequence::Kind::Set, "ADDITEMS");
      case kDict:
        return dict();
      case kSetitem:
        return setitem();
      case kSetitems:
        return marked_set_items();
      case kBinput:
        return memo_put_at<std::uint8_t>("BINPUT");
      case kLongBinput:
        return memo_put_at<std::uint32_t>("LONG_BINPUT");
      // MEMOIZE carries no index of its own: the number of entries so far is the next one, so the
      // first value stored goes to 0.
      case kMemoize:
        return memo_put(static_cast<std::uint32_t>(memo_.size()));
      case kBinget:
        return memo_get_at<std::uint8_t>("BINGET");
      case kLongBinget:
        return memo_get_at<std::uint32_t>("LONG_BINGET");
      case kGlobal:
        return text_global();
      case kStackGlobal:
        return stack_global();
      case kReduce:
        return reduce();
      case kBuild:
        return build();
      case kNewobj:
        return newobj(false);
      case kNewobjEx:
        return newobj(true);
      case kBinpersid:
        return persistent_storage();
      default:
        return refused(op);
    }
  }

  // Separates opcodes that are known but not run, whose name and reason go into the message, from
  // bytes that are in neither table.
  Step refused(std::uint8_t op) const {
    const auto* known = std::ranges::find(kRefusedOpcodes, op, &RefusedOpcode::byte);
    if (known == kRefusedOpcodes.end()) return fault(fmt::format("unknown opcode 0x{:02x}", op));
    return fault(
        fmt::format("opcode 0x{:02x} ({}, {}) is not supported", op, known->name, known->why));
  }

  // Checks the version but does not store it: the opcodes are read the same way under each
  // accepted protocol.
  Step protocol() {
    auto version = take_integer<std::uint8_t>("PROTO");
    if (!version) return Fault(std::move(version.error()));
    if (*version < 2 || *version > 5) {
      return fault(fmt::format("protocol {} is not supported (2 to 5 are)", *version));
    }
    return {};
  }

  // A mark is the stack's current size, not an entry on the stack. This is why pop_one has to
  // compare sizes to tell a MARK from an item.
  Step mark() {
    if (marks_.size() >= pickle_max_nesting) {
      return fault(fmt::format("MARKs nested deeper than {}", pickle_max_nesting));
    }
    marks_.push_back(stack_.size());
    return {};
  }

  // POP removes the top item or, where the stack is empty down to the last MARK, that MARK.
  Step pop_one() {
    if (!marks_.empty() && stack_.size() == marks_.back()) {
      marks_.pop_back();
      return {};
    }
    VORNEK_TRY_VALUE(popped, pop());
    return {};
  }

  Step pop_mark_away() {
    VORNEK_TRY_VALUE(items, pop_mark());
    return {};
  }

  // Pushes the same id a second time, so both stack entries name one value and a change to a
  // container shows through both.
  Step dup() {
    VORNEK_TRY_VALUE(id, top());
    return push(*id);
  }

  Step skip(std::uint64_t count, std::string_view what) {
    VORNEK_TRY_VALUE(skipped, take(count, what));
    return {};
  }

  Step marked_sequence(PickleSequence::Kind kind) {
    VORNEK_TRY_VALUE(items, pop_mark());
    return push_sequence(kind, std::move(*items));
  }

  // The item is popped first, which leaves the list on top, where extend looks for its target.
  Step append() {
    VORNEK_TRY_VALUE(item, pop());
    return extend({*item}, PickleSequence::Kind::List, "APPEND");
  }

  // Once pop_mark has taken the items and the MARK, the container that was below the MARK is on
  // top for extend.
  Step marked_extend(PickleSequence::Kind kind, std::string_view what) {
    VORNEK_TRY_VALUE(items, pop_mark());
    return extend(std::move(*items), kind, what);
  }

  Step marked_set_items() {
    VORNEK_TRY_VALUE(items, pop_mark());
    return set_items(std::move(*items));
  }

  template <typename Index>
  Step memo_put_at(std::string_view what) {
    VORNEK_TRY_VALUE(index, take_integer<Index>(what));
    return memo_put(*index);
  }

  template <typename Index>
  Step memo_get_at(std::string_view what) {
    VORNEK_TRY_VALUE(index, take_integer<Index>(what));
    return memo_get(*index);
  }

  // Each width is widened to a signed 64-bit integer, so later code has one integer kind to test
  // for whichever opcode wrote the number.
  template <typename T>
  Step integer(std::string_view what) {
    auto value = take_integer<T>(what);
    if (!value) return Fault(std::move(value.error()));
    return push_new(static_cast<std::int64_t>(*value));
  }

  // LONG1/LONG4: a two's-complement little-endian integer of as many bytes as its length says;
  // wider than 64 bits is refused (no checkpoint value needs it).
  template <typename Length>
  Step long_integer(std::string_view what) {
    VORNEK_TRY_VALUE(count, take_integer<Length>(what));
    if (*count < 0) return fault(fmt::format("{} has a negative length", what));
    auto raw = take(static_cast<std::uint64_t>(*count), what);
    if (!raw) return Fault(std::move(raw.error()));
    // Eight bytes at most keeps the shifts below within 64 bits. A length of zero is accepted and
    // gives 0.
    if (raw->size() > 8) return fault(fmt::format("{} integer wider than 64 bits", what));
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < raw->size(); ++i) {
      bits |= static_cast<std::uint64_t>((*raw)[i]) << (8 * i);
    }
    // Copies the sign bit of the last byte into the unused high bytes. One byte FF becomes -1,
    // while FF 00 stays 255 because its last byte has a clear sign bit. Eight bytes are left out:
    // they already fill the word, and a shift by 64 would be undefined.
    if (!raw->empty() && raw->size() < 8 && (raw->back() & 0x80) != 0) {
      bits |= ~std::uint64_t{0} << (8 * raw->size());
    }
    return push_new(std::bit_cast<std::int64_t>(bits));
  }

  Step binfloat() {
    auto raw = take(8, "BINFLOAT");
    if (!raw) return Fault(std::move(raw.error()));
    std::uint64_t bits = 0;
    // The most significant byte comes first here, unlike in the integers. The bytes 3F F0 followed
    // by six zeros give 1.0.
    for (const std::uint8_t byte : *raw) bits = (bits << 8) | byte;
    return push_new(std::bit_cast<double>(bits));
  }

  // Reads a length of the given width and then that many bytes. take compares the length with the
  // input left before the string is made, so a false length cannot cause a large allocation. The
  // bytes are copied out of the input.
  template <typename Length>
  std::expected<std::string, std::string> sized(std::string_view what) {
    auto length = take_integer<Length>(what);
    if (!length) return Fault(std::move(length.error()));
    // Among the callers only BINSTRING has a signed length. A negative one must be caught here,
    // because the cast to 64 unsigned bits would turn it into an enormous count.
    if constexpr (std::is_signed_v<Length>) {
      if (*length < 0) return fault(fmt::format("{} has a negative length", what));
    }
    auto raw = take(static_cast<std::uint64_t>(*length), what);
    if (!raw) return Fault(std::move(raw.error()));
    return std::string(reinterpret_cast<const char*>(raw->data()), raw->size());
  }

  template <typename Length>
  Step sized_text(std::string_view what) {
    auto text = sized<Length>(what);
    if (!text) return Fault(std::move(text.error()));
    if (!common::utf8_valid(*text)) return fault(fmt::format("{} is not UTF-8", what));
    // Computed in a statement of its own before the text is moved from. It is stored with the text
    // so that insert need not hash a long key each time it is used, and it must be the same hash
    // that PickleMapping::find computes.
    const std::size_t hash = std::hash<std::string_view>{}(*text);
    return push_new(PickleText{std::move(*text), hash});
  }

  template <typename Length>
  Step sized_bytes(std::string_view what) {
    auto bytes = sized<Length>(what);
    if (!bytes) return Fault(std::move(bytes.error()));
    return push_new(PickleBytes{std::move(*bytes)});
  }

  // Takes the items straight from the top, with no MARK involved, and keeps their order: TUPLE2 on
  // a, b, c leaves a and the tuple (b, c). Adding the fence to the count stops it from reaching
  // past an open MARK.
  Step small_tuple(std::size_t count) {
    if (stack_.size() < fence() + count) return fault("stack underflow");
    std::vector<ValueId> items(stack_.end() - static_cast<std::ptrdiff_t>(count), stack_.end());
    stack_.resize(stack_.size() - count);
    return push_sequence(PickleSequence::Kind::Tuple, std::move(items));
  }

  // APPEND(S) to a list, ADDITEMS to a set; a placeholder takes them and stays inert.
  Step extend(std::vector<ValueId> items, PickleSequence::Kind wanted, std::string_view what) {
    auto target_id = top();
    if (!target_id) return Fault(std::move(target_id.error()));
    auto& target = tree_.values[*target_id];
    if (std::holds_alternative<PicklePlaceholder>(target)) return {};
    auto* sequence = std::get_if<PickleSequence>(&target);
    if (sequence == nullptr || sequence->kind != wanted) {
      return fault(fmt::format("{} to {}", what, tree_.describe(*target_id)));
    }
    // Comes before the insertion, so a container over a limit is refused while it is still
    // unchanged. deepen does not touch tree_.values.
    if (auto deeper = deepen(*target_id, items); !deeper) return deeper;
    auto& list = std::get<PickleSequence>(tree_.values[*target_id]).items;
    list.insert(list.end(), items.begin(), items.end());
    return {};
  }

  // The pairs are taken off first and the new mapping pushed after them, because set_items looks
  // for its target on top of the stack. A MARK with nothing above it gives an empty mapping.
  Step dict() {
    auto items = pop_mark();
    if (!items) return Fault(std::move(items.error()));
    auto id = add(PickleMapping{});
    if (!id) return Fault(std::move(id.error()));
    if (auto pushed = push(*id); !pushed) return pushed;
    return set_items(std::move(*items));
  }

  // The stream pushes mapping, key, value, so the value comes off first and the key second; the
  // mapping is then on top.
  Step setitem() {
    auto item = pop();
    if (!item) return Fault(std::move(item.error()));
    auto key = pop();
    if (!key) return Fault(std::move(key.error()));
    return set_items({*key, *item});
  }

  // Key/value pairs into the mapping on top of the stack.
  Step set_items(std::vector<ValueId> pairs) {
    // Keys and values alternate in the list, so an odd count means the last key has no partner,
    // and the loop below would read past the end.
    if (pairs.size() % 2 != 0) return fault("a key without its value");
    auto target_id = top();
    if (!target_id) return Fault(std::move(target_id.error()));
    // A placeholder stands for an object whose type is not modelled; its items are dropped without
    // being counted or checked further.
    if (std::holds_alternative<PicklePlaceholder>(value(*target_id))) return {};
    if (!std::holds_alternative<PickleMapping>(value(*target_id))) {
      return fault(fmt::format("SETITEM on {}", tree_.describe(*target_id)));
    }
    if (auto deeper = deepen(*target_id, pairs); !deeper) return deeper;
    for (std::size_t i = 0; i < pairs.size(); i += 2) insert(*target_id, pairs[i], pairs[i + 1]);
    return {};
  }

  // Keeps entries in the order first seen, with an index from key to position beside them. As in a
  // Python dict, a repeated key keeps its place and takes the new value: a=1, b=2, a=3 leaves a=3,
  // b=2. Only texts and integers are indexed; a key of another kind is appended without a search.
  void insert(ValueId mapping_id, ValueId key, ValueId item) {
    auto& mapping = std::get<PickleMapping>(tree_.values[mapping_id]);
    // The index is created with the first entry, so a null keys pointer means an empty mapping,
    // which PickleMapping::find relies on.
    if (!mapping.keys) mapping.keys = std::make_unique<PickleMapping::Keys>();
    // The position the new entry will have, taken before the index is updated so that index and
    // entries agree after emplace_back.
    const std::size_t next = mapping.entries.size();
    std::optional<std::size_t> existing;
    if (const auto* text = std::get_if<PickleText>(&value(key))) {
      const auto [at, inserted] = mapping.keys->texts.try_emplace({text->text, text->hash}, next);
      if (!inserted) existing = at->second;
    } else if (const auto* number = std::get_if<std::int64_t>(&value(key))) {
      const auto [at, inserted] = mapping.keys->integers.try_emplace(*number, next);
      if (!inserted) existing = at->second;
    }
    if (existing) {
      mapping.entries[*existing].second = item;
    } else {
      mapping.entries.emplace_back(key, item);
    }
  }

  // Stores the id of the top value and leaves that value on the stack. Overwriting an index is
  // allowed and does not count against the limit, which concerns distinct entries.
  Step memo_put(std::uint32_t index) {
    auto id = top();
    if (!id) return Fault(std::move(id.error()));
    if (!memo_.contains(index) && memo_.size() >= pickle_max_memo) {
      return fault(fmt::format("memo of more than {} entries", pickle_max_memo));
    }
    memo_[index] = *id;
    return {};
  }

  // Pushes the stored id itself, so a container fetched twice is one shared container, as it is in
  // Python.
  Step memo_get(std::uint32_t index) {
    const auto found = memo_.find(index);
    if (found == memo_.end()) return fault(fmt::format("memo entry {} was never stored", index));
    return push(found->second);
  }

  // The module's line comes first, then the name's. Both views point into the input, which
  // outlives the call to push_global.
  Step text_global() {
    auto module = take_line("GLOBAL module");
    if (!module) return Fault(std::move(module.error()));
    auto name = take_line("GLOBAL name");
    if (!name) return Fault(std::move(name.error()));
    return push_global(*module, *name);
  }

  // The name was pushed last, so it is popped first. The two views handed on point into
  // tree_.values, which holds because global_of copies them into the joined name before push_new
  // can move the values.
  Step stack_global() {
    auto name = pop();
    if (!name) return Fault(std::move(name.error()));
    auto module = pop();
    if (!module) return Fault(std::move(module.error()));
    const auto* name_text = std::get_if<PickleText>(&value(*name));
    const auto* module_text = std::get_if<PickleText>(&value(*module));
    if (name_text == nullptr || module_text == nullptr) {
      return fault("STACK_GLOBAL of something other than two texts");
    }
    return push_global(module_text->text, name_text->text);
  }

  // A global's name is copied into it; STACK_GLOBAL could otherwise copy one long text again
  // and again for three bytes each.
  Step push_global(std::string_view module, std::string_view name) {
    if (module.size() + name.size() > pickle_max_global_name) {
      return fault(fmt::format("global name longer than {} bytes", pickle_max_global_name));
    }
    return push_new(global_of(module, name));
  }

  // The argument tuple lies above the callable. What comes of the call is decided in call alone;
  // no code of the pickle is run.
  Step reduce() {
    auto args = pop();
    if (!args) return Fault(std::move(args.error()));
    auto callable = pop();
    if (!callable) return Fault(std::move(callable.error()));
    return call(*callable, *args, "REDUCE");
  }

  // Follows the same path as REDUCE, with the class in the callable's place. NEWOBJ_EX has a
  // keyword mapping on top, which is popped to reach the arguments and otherwise ignored.
  Step newobj(bool with_keywords) {
    if (with_keywords) {
      if (auto keywords = pop(); !keywords) return Fault(std::move(keywords.error()));
    }
    auto args = pop();
    if (!args) return Fault(std::move(args.error()));
    auto cls = pop();
    if (!cls) return Fault(std::move(cls.error()));
    return call(*cls, *args, with_keywords ? "NEWOBJ_EX" : "NEWOBJ");
  }

  // BUILD sets an object's state: on what the reader builds (an OrderedDict's `_metadata`, a
  // placeholder's attributes) the state carries nothing it needs, so it is dropped.
  Step build() {
    // The state is above its object. The second step only checks that an object is there and
    // leaves it on the stack, as BUILD's result.
    VORNEK_TRY_VALUE(state, pop());
    VORNEK_TRY_VALUE(target, top());
    return {};
  }

  // Null for anything that is not a tuple, including a list. The pointer refers into tree_.values
  // and ends with the next value added.
  const PickleSequence* tuple_args(ValueId args) const {
    const auto* sequence = std::get_if<PickleSequence>(&value(args));
    if (sequence == nullptr || sequence->kind != PickleSequence::Kind::Tuple) return nullptr;
    return sequence;
  }

  Step call(ValueId callable, ValueId args_id, std::string_view what) {
    const auto* args = tuple_args(args_id);
    if (args == nullptr) {
      return fault(fmt::format("{} with arguments that are {}", what, tree_.describe(args_id)));
    }
    // Calling something that an unsupported global built gives another placeholder for that same
    // global, so later messages name the global the chain began with. The copy is made before
    // push_new adds to the values.
    if (const auto* placeholder = std::get_if<PicklePlaceholder>(&value(callable))) {
      return push_new(*placeholder);
    }
    const auto* global = std::get_if<PickleGlobal>(&value(callable));
    if (global == nullptr) {
      return fault(fmt::format("{} of {}, which cannot be called", what, tree_.describe(callable)));
    }
    switch (global->role) {
      case GlobalRole::OrderedDict:
        if (!args->items.empty()) return fault("OrderedDict called with arguments");
        return push_new(PickleMapping{});
      case GlobalRole::RebuildTensor:
        return rebuild_tensor(args->items);
      case GlobalRole::RebuildParameter:
        return rebuild_parameter(args->items);
      case GlobalRole::Storage:
      case GlobalRole::Other:
        break;
    }
    // A supported storage class called directly ends here too, along with unknown globals. Reading
    // goes on, and the fault arises only if the result is used where a real value is needed.
    return push_new(PicklePlaceholder{callable});
  }

  // A parameter is treated as the tensor it wraps: that tensor's id is pushed again and no new
  // value is made. Further arguments are ignored.
  Step rebuild_parameter(std::span<const ValueId> args) {
    if (args.empty()) return fault("_rebuild_parameter without a tensor");
    if (std::holds_alternative<PickleTensor>(value(args[0]))) return push(args[0]);
    if (const auto* placeholder = std::get_if<PicklePlaceholder>(&value(args[0]))) {
      // The placeholder becomes a tensor value that carries only the responsible global in
      // built_by, so describe can still name it.
      PickleTensor tensor;
      tensor.built_by = placeholder->global;
      return push_new(tensor);
    }
    return fault(fmt::format("_rebuild_parameter of {}", tree_.describe(args[0])));
  }

  // The rank of a size or stride tuple of counts.
  std::expected<std::size_t, std::string> rank_of(ValueId id, std::string_view what) const {
    const auto* sequence = std::get_if<PickleSequence>(&value(id));
    if (sequence == nullptr || sequence->kind != PickleSequence::Kind::Tuple) {
      return fault(fmt::format("tensor {} is {}, not a tuple", what, tree_.describe(id)));
    }
    if (sequence->items.size() > pickle_max_rank) {
      return fault(fmt::format("tensor of more than {} dimensions", pickle_max_rank));
    }
    // Every item has to be a non-negative integer. rebuild_tensor depends on this when it calls
    // counts, which reads the items without testing their kind.
    for (const ValueId item : sequence->items) {
      const auto* number = std::get_if<std::int64_t>(&value(item));
      if (number == nullptr) return fault(fmt::format("tensor {} holds a non-integer", what));
      if (*number < 0) return fault(fmt::format("negative tensor {}", what));
    }
    return sequence->items.size();
  }

  // _rebuild_tensor_v2(storage, storage_offset, size, stride, requires_grad, backward_hooks
  // [, metadata]): only the view is kept; the view's extent is checked against its storage when
  // the tensor is read.
  Step rebuild_tensor(std::span<const ValueId> args) {
    if (args.size() != 6 && args.size() != 7) {
      return fault(fmt::format("_rebuild_tensor_v2 with {} arguments", args.size()));
    }
    PickleTensor tensor;
    // Exactly one of storage and built_by is set: a placeholder in the storage's position still
    // gives a tensor, one that records which global stood in the way.
    if (std::holds_alternative<PickleStorage>(value(args[0]))) {
      tensor.storage = args[0];
    } else if (const auto* placeholder = std::get_if<PicklePlaceholder>(&value(args[0]))) {
      tensor.built_by = placeholder->global;
    } else {
      return fault(fmt::format("tensor storage is {}", tree_.describe(args[0])));
    }
    const auto* offset = std::get_if<std::int64_t>(&value(args[1]));
    if (offset == nullptr || *offset < 0) return fault("tensor storage offset is no count");
    tensor.offset = *offset;
    VORNEK_TRY_VALUE(rank, rank_of(args[2], "size"));
    VORNEK_TRY_VALUE(stride_rank, rank_of(args[3], "stride"));
    // Size and stride are read dimension by dimension, so they need equal ranks. Size (2, 3) goes
    // with a stride such as (3, 1), and two empty tuples make a scalar.
    if (*rank != *stride_rank) {
      return fault(fmt::format("tensor of {} sizes and {} strides", *rank, *stride_rank));
    }
    // The product itself is not kept; it is formed only to refuse sizes whose count does not fit
    // in 64 signed bits, such as 2^32 by 2^32. A scalar leaves it at 1.
    std::int64_t elements = 1;
    for (const std::int64_t size : tree_.counts(args[2])) {
      if (__builtin_mul_overflow(elements, size, &elements)) {
        return fault("tensor element count overflows");
      }
    }
    tensor.size = args[2];
    tensor.stride = args[3];
    return push_new(tensor);
  }

  // BINPERSID: torch.save names each storage by ('storage', type, key, location, numel).
  Step persistent_storage() {
    auto pid = pop();
    if (!pid) return Fault(std::move(pid.error()));
    const auto* record = tuple_args(*pid);
    if (record == nullptr || record->items.size() != 5) {
      return fault("persistent id is not a storage record");
    }
    // A reference into tree_.values. It is last read while the PickleStorage argument is built,
    // before push_new can move the values.
    const auto& items = record->items;
    const auto* tag = std::get_if<PickleText>(&value(items[0]));
    const auto* key = std::get_if<PickleText>(&value(items[2]));
    const auto* numel = std::get_if<std::int64_t>(&value(items[4]));
    // The record's fourth item, the location, is not examined. The key must be a text, and its id,
    // not its characters, goes into the storage.
    if (tag == nullptr || tag->text != "storage" || key == nullptr || numel == nullptr ||
        *numel < 0) {
      return fault("persistent id is not a storage record");
    }
    const auto* type = std::get_if<PickleGlobal>(&value(items[1]));
    if (type == nullptr || type->role != GlobalRole::Storage) {
      return fault(
          fmt::format("storage type is {}, not a torch storage type", tree_.describe(items[1])));
    }
    // Only the overflow matters; the byte count is dropped. Ten elements of HalfStorage would take
    // 20 bytes. Refusing an overflow here means the element count times the element size fits in
    // 64 bits for each storage in the tree.
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(*numel), dtype_size(type->storage_dtype),
                               &bytes)) {
      return fault("storage size overflows");
    }
    return push_new(
        PickleStorage{type->storage_dtype, items[2], static_cast<std::uint64_t>(*numel)});
  }

  // A view of the caller's buffer, which must stay alive while run is working.
  std::span<const std::uint8_t> bytes_;
  // The next unread byte, never beyond the end of bytes_.
  std::size_t pos_ = 0;
  std::size_t op_start_ = 0;
  PickleTree tree_;
  // The nesting depth recorded for each value, parallel to tree_.values: 0 for plain values and
  // for containers pushed empty by their own opcodes.
  std::vector<std::uint16_t> depth_;
  std::vector<ValueId> stack_;
  // The stack's size at each open MARK, innermost last. The numbers never decrease from one to the
  // next, since nothing is popped past a MARK.
  std::vector<std::size_t> marks_;
  // A map and not a vector, because indices come from the file: LONG_BINPUT may name an index near
  // four billion, which here costs one entry.
  std::unordered_map<std::uint32_t, ValueId> memo_;
  std::size_t container_items_ = 0;
};

}  // namespace

// Gives the phrase used in fault messages. It names the kind of value and does not go into a
// container's items, so even a deeply nested or self-containing value gives a short text. The id
// must be valid.
std::string PickleTree::describe(ValueId id) const {
  const auto global_name = [this](ValueId global) { return shown_name(text(global)); };
  return std::visit(common::Overloaded{
                        [](std::monostate) -> std::string { return "None"; },
                        [](bool) -> std::string { return "a bool"; },
                        [](std::int64_t) -> std::string { return "an integer"; },
                        [](double) -> std::string { return "a float"; },
                        [](const PickleText&) -> std::string { return "a text"; },
                        [](const PickleBytes&) -> std::string { return "bytes"; },
                        [](const PickleSequence& sequence) -> std::string {
                          return std::string(sequence_word(sequence.kind));
                        },
                        [](const PickleMapping&) -> std::string { return "a mapping"; },
                        [](const PickleGlobal& global) -> std::string {
                          return fmt::format("the global {}", shown_name(global.name));
                        },
                        [&](const PicklePlaceholder& placeholder) -> std::string {
                          return fmt::format("built by the unsupported global {}",
                                             global_name(placeholder.global));
                        },
                        [](const PickleStorage&) -> std::string { return "a storage"; },
                        [&](const PickleTensor& tensor) -> std::string {
                          if (!tensor.built_by) return "a tensor";
                          return fmt::format("built by the unsupported global {}",
                                             global_name(*tensor.built_by));
                        },
                    },
                    values[id]);
}

// A text's characters or a global's joined name; empty for other kinds, which cannot be told apart
// from an empty text. The view points into the tree and must not outlive it.
std::string_view PickleTree::text(ValueId id) const {
  if (const auto* text = std::get_if<PickleText>(&values[id])) return text->text;
  if (const auto* global = std::get_if<PickleGlobal>(&values[id])) return global->name;
  return {};
}

// The id must name a sequence of integers, otherwise std::get throws. rank_of checks exactly that
// before rebuild_tensor calls this.
std::vector<std::int64_t> PickleTree::counts(ValueId tuple) const {
  std::vector<std::int64_t> out;
  for (const ValueId item : std::get<PickleSequence>(values[tuple]).items) {
    out.push_back(std::get<std::int64_t>(values[item]));
  }
  return out;
}

// Looks only at text keys and returns the id of the value, not of the key. The hash has to be made
// as sized_text makes it, or an existing key would not be found.
std::optional<ValueId> PickleMapping::find(std::string_view name) const {
  if (!keys) return std::nullopt;
  const auto found = keys->texts.find({name, std::hash<std::string_view>{}(name)});
  if (found == keys->texts.end()) return std::nullopt;
  return entries[found->second].second;
}

// Each call gets a machine of its own, so no memo, stack or limit count carries over from one
// pickle to the next.
std::expected<PickleTree, std::string> read_pickle(std::span<const std::uint8_t> bytes) {
  return PickleMachine(bytes).run();
}

}  // namespace vornek::tensor::pth
