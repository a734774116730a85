/*
 * Checks the compact reader on single values and on collections whose count may be false. A count
 * passes through two guards: a memory budget charged before elements are read, and a limit on how
 * much is reserved ahead. Most inputs are made with CompactWriter or as raw bytes, then read back
 * through a CompactReader given a start offset and a budget. The shapes in kShapes are shared by
 * several tests, so each kind of collection meets the same budget checks. Expected costs come from
 * sizeof and libstdc++'s node type, which ties them to that library.
 */
#include "codec/compact_reader.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "codec/compact_writer.hpp"
#include "controlplane/wire_fields.hpp"

namespace compact_reader_test {

namespace {

using vornek::codec::CompactError;
using vornek::codec::CompactRead;
using vornek::codec::CompactReader;
using vornek::codec::CompactWriter;
using Fault = CompactError::Kind;
using Bytes = std::vector<std::uint8_t>;

struct VarintCase {
  const char* label;
  std::vector<std::uint8_t> bytes;
  int bits;                            //!< 32 or 64
  std::optional<std::uint64_t> value;  //!< none: fails
  Fault fault = Fault::UnexpectedEnd;  //!< when it fails
};

// Seven bits per byte, lowest group first: 96 01 is 22 + (1 << 7) = 150. The fifth byte of a
// 32-bit value has room for 4 bits, so 0f is its maximum, and the tenth byte of a 64-bit value has
// room for one. Too many bits is BadVarint; running out of input is UnexpectedEnd.
TEST(CompactReader, Varints) {
  constexpr auto u32_max = std::numeric_limits<std::uint32_t>::max();
  constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();
  const VarintCase cases[] = {
      {"zero", {0x00}, 32, 0},
      {"one byte", {0x7f}, 32, 127},
      {"two bytes, low group first", {0x96, 0x01}, 32, 150},
      {"u32 maximum", {0xff, 0xff, 0xff, 0xff, 0x0f}, 32, u32_max},
      {"u32 fifth byte 16", {0xff, 0xff, 0xff, 0xff, 0x10}, 32, {}, Fault::BadVarint},
      {"u32 fifth byte continued", {0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, 32, {}, Fault::BadVarint},
      {"u32 zero in five bytes", {0x80, 0x80, 0x80, 0x80, 0x00}, 32, 0},
      {"u64 maximum", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, 64, u64_max},
      {"u64 tenth byte 2",
       {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02},
       64,
       {},
       Fault::BadVarint},
      {"u64 beyond 32 bits", {0x80, 0x80, 0x80, 0x80, 0x10}, 64, std::uint64_t{1} << 32},
      {"empty input", {}, 32, {}},
      {"cut after a continued byte", {0x80}, 64, {}},
      {"cut inside the u32 limit", {0xff, 0xff, 0xff, 0xff}, 32, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    CompactReader r(c.bytes);
    // Both widths are widened into this one result, so the checks below serve them alike.
    vornek::codec::CompactRead<std::uint64_t> value;
    if (c.bits == 32) {
      auto narrow = r.varint32();
      if (narrow)
        value = *narrow;
      else
        value = std::unexpected(narrow.error());
    } else {
      value = r.varint64();
    }
    if (c.value) {
      ASSERT_TRUE(value) << value.error().message();
      EXPECT_EQ(*value, *c.value);
      // The reader must stop right after the value, with no byte left over or read twice.
      EXPECT_EQ(r.position(), c.bytes.size());
    } else {
      ASSERT_FALSE(value);
      EXPECT_EQ(value.error().kind(), c.fault);
    }
  }
}

// The first four bytes are bfc00000 read from the low end, which is -1.5. Three bytes remain, one
// short of a second float.
TEST(CompactReader, FloatIsLittleEndian) {
  const std::vector<std::uint8_t> bytes = {0x00, 0x00, 0xc0, 0xbf, 0x00, 0x00, 0x80};
  CompactReader r(bytes);
  EXPECT_EQ(r.f32(), -1.5f);
  auto cut = r.f32();
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind(), Fault::UnexpectedEnd);
}

// An element takes at least one byte, so a count above the bytes left cannot be true and reserves
// nothing. Otherwise the count is capped at 1 MiB divided by the element size: 1048576 / 32 =
// 32768.
TEST(CompactReader, ReserveAheadIsBoundedByBytesLeftAndOneMebibyte) {
  const std::vector<std::uint8_t> bytes(3'000'000, 0);
  struct Row {
    const char* label;
    std::size_t left;
    std::uint64_t count;
    std::size_t element_size;
    std::size_t reserved;
  };
  const Row rows[] = {
      {"a count within both", 100, 10, 32, 10},
      {"a count of all bytes left", 100, 100, 32, 100},
      {"a count beyond the bytes left", 100, 101, 1, 0},
      {"a count far beyond them", 100, std::numeric_limits<std::uint64_t>::max(), 1, 0},
      {"1 MiB of 32-byte elements", 3'000'000, 2'000'000, 32, 32'768},
      {"1 MiB of 1-byte elements", 3'000'000, 2'000'000, 1, 1'048'576},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // Starts the reader near the end of the shared buffer so that exactly row.left bytes remain.
    CompactReader r(bytes, bytes.size() - row.left);
    EXPECT_EQ(r.reserve_ahead(row.count, row.element_size), row.reserved);
  }
}

// What libstdc++ allocates for one entry of a std::map or std::set of `Value`.
template <class Value>
constexpr std::size_t kNodeSize = sizeof(std::_Rb_tree_node<Value>);

// A collection of `n` elements the way its reader reads it, and what the budget must cover.
struct Shape {
  const char* label;
  void (*write)(CompactWriter&, std::size_t n);
  CompactRead<std::size_t> (*read)(CompactReader&);  //!< how many elements came
  // Has to equal the reader's charge to the byte, since the test also tries a budget one byte
  // smaller.
  std::size_t (*cost)(std::size_t n);
};

// Reduces any collection to its element count, so that lists, maps and sets fit one read
// signature. A failure is passed on unchanged.
template <class Collection>
CompactRead<std::size_t> size_of(CompactRead<Collection> read) {
  if (!read) return std::unexpected(read.error());
  return read->size();
}

CompactRead<std::string> read_text(CompactReader& r) {
  return r.string();
}

// The list of empty strings has to stay first, because later tests take it by index 0. The costs
// count elements or tree nodes only, not the characters of the texts.
const Shape kShapes[] = {
    {"list of empty strings",
     [](CompactWriter& w, std::size_t n) {
       w.count(n);
       for (std::size_t i = 0; i < n; ++i) w.string("");
     },
     [](CompactReader& r) { return size_of(r.list<std::string>(read_text)); },
     [](std::size_t n) { return n * sizeof(std::string); }},
    {"list of structs",
     [](CompactWriter& w, std::size_t n) {
       w.count(n);
       for (std::size_t i = 0; i < n; ++i) {
         w.string("llm");
         w.varint(1);
       }
     },
     [](CompactReader& r) {
       return size_of(r.list<vornek::controlplane::WorkerCapability>(
           vornek::controlplane::wire::read_capability));
     },
     [](std::size_t n) { return n * sizeof(vornek::controlplane::WorkerCapability); }},
    {"text map of distinct keys",
     [](CompactWriter& w, std::size_t n) {
       w.count(n);
       for (std::size_t i = 0; i < n; ++i) {
         // The keys must differ: equal ones would merge, and the map would hold fewer entries than
         // its count.
         w.string(std::to_string(i));
         w.string("");
       }
     },
     [](CompactReader& r) { return size_of(vornek::controlplane::wire::read_text_map(r)); },
     [](std::size_t n) { return n * kNodeSize<std::pair<const std::string, std::string>>; }},
    {"text set of distinct texts",
     [](CompactWriter& w, std::size_t n) {
       w.count(n);
       for (std::size_t i = 0; i < n; ++i) w.string(std::to_string(i));
     },
     [](CompactReader& r) { return size_of(vornek::controlplane::wire::read_text_set(r)); },
     [](std::size_t n) { return n * kNodeSize<std::string>; }},
    {"list of lists of two empty strings",
     [](CompactWriter& w, std::size_t n) {
       w.count(n);
       for (std::size_t i = 0; i < n; ++i) {
         w.count(2);
         w.string("");
         w.string("");
       }
     },
     [](CompactReader& r) {
       // The inner lists draw on the same reader, so the cost is the outer element plus its two
       // strings, for each of the n entries.
       return size_of(r.list<std::vector<std::string>>(
           [](CompactReader& in) { return in.list<std::string>(read_text); }));
     },
     [](std::size_t n) {
       return n * (sizeof(std::vector<std::string>) + 2 * sizeof(std::string));
     }},
};

Bytes written(const Shape& shape, std::size_t n) {
  CompactWriter w;
  shape.write(w, n);
  return std::move(w).take();
}

// Tries each shape at its limit from both sides: three elements pass with exactly their cost as
// budget, fail with one byte less, and four fail under the budget of three.
TEST(CompactReader, EveryCollectionIsChargedAgainstTheBudget) {
  constexpr std::size_t n = 3;
  for (const auto& shape : kShapes) {
    SCOPED_TRACE(shape.label);
    const std::size_t limit = shape.cost(n);
    const Bytes exact = written(shape, n);
    CompactReader at_limit(exact, 0, limit);
    auto read = shape.read(at_limit);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, n);

    // The same bytes as before, so only the smaller budget can cause the refusal.
    CompactReader short_of_it(exact, 0, limit - 1);
    auto refused = shape.read(short_of_it);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), Fault::TooLarge);

    const Bytes one_more = written(shape, n + 1);
    CompactReader over(one_more, 0, limit);
    auto too_many = shape.read(over);
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error().kind(), Fault::TooLarge);
    EXPECT_TRUE(too_many.error().message().ends_with(fmt::format(" over the limit of {}", limit)))
        << too_many.error().message();
  }
}

TEST(CompactReader, AForgedCountIsChargedOnlyForTheBytesLeft) {
  // Every byte of junk reads as an empty string, so a count is either refused outright or its
  // list runs into the end of the input.
  struct Row {
    const char* label;
    std::uint64_t count;
    std::size_t junk;
    std::size_t limit;
    Fault fault;
  };
  constexpr std::size_t element = sizeof(std::string);
  // The charge is for the smaller of the count and the bytes left. With 2^40 over 100 bytes of
  // junk it is 100 strings: a budget of that size lets reading begin and the input then runs out,
  // while one byte less is refused at once. A count of 101 passes the charge too and fails on its
  // last element.
  const Row rows[] = {
      {"2^40 with nothing behind it, under no budget at all", std::uint64_t{1} << 40, 0, 0,
       Fault::UnexpectedEnd},
      {"2^40 over junk the budget holds", std::uint64_t{1} << 40, 100, 100 * element,
       Fault::UnexpectedEnd},
      {"2^40 over junk the budget cannot hold", std::uint64_t{1} << 40, 100, 100 * element - 1,
       Fault::TooLarge},
      {"one past the junk", 101, 100, 100 * element, Fault::UnexpectedEnd},
      {"all of the junk, one element over the budget", 100, 100, 99 * element, Fault::TooLarge},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    CompactWriter w;
    w.count(row.count);
    Bytes bytes = std::move(w).take();
    // Marks where the count ends, so the test can tell a refusal before the first element from one
    // partway through.
    const std::size_t count_end = bytes.size();
    bytes.resize(count_end + row.junk, 0);
    CompactReader r(bytes, 0, row.limit);
    auto read = r.list<std::string>(read_text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), row.fault) << read.error().message();
    // Refused before a single element is read.
    if (row.fault == Fault::TooLarge) {
      EXPECT_EQ(r.position(), count_end);
    }
  }
}

// Charges add up over the life of a reader. Each list alone costs 10 strings and fits, but the
// second brings the total to 20, one byte over the budget.
TEST(CompactReader, OneBudgetOfTheWholeInputCoversEveryCollection) {
  constexpr std::size_t element = sizeof(std::string);
  const Shape& strings = kShapes[0];
  Bytes two_lists = written(strings, 10);
  const Bytes second = written(strings, 10);
  two_lists.insert(two_lists.end(), second.begin(), second.end());
  CompactReader shared(two_lists, 0, 20 * element - 1);
  ASSERT_TRUE(strings.read(shared));
  auto refused = strings.read(shared);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            fmt::format("decoded record of {} bytes over the limit of {}", 20 * element,
                        20 * element - 1));

  // A reader that starts late in its input has the budget of all of it, as a nested record
  // read from inside its frame does; the tail alone has far less.
  Bytes frame(100'000, 0);
  const std::size_t at = frame.size() - 10;
  frame[at] = 9;  // nine elements, and nine bytes behind them
  const std::size_t whole = CompactReader::limit_for(frame.size());
  // Nine elements of whole / 9 bytes come to no more than the budget of the full 100,000-byte
  // frame, although only ten bytes lie ahead of the reader.
  EXPECT_TRUE(CompactReader(frame, at).count(whole / 9));
  // The same ten bytes as an input of their own get the budget of ten bytes, which the same cost
  // exceeds.
  auto tail = CompactReader(std::span(frame).subspan(at)).count(whole / 9);
  ASSERT_FALSE(tail);
  EXPECT_EQ(tail.error().kind(), Fault::TooLarge);

  // A cost past the width of size_t is reported as the widest, never wrapped into the budget.
  const Bytes one = {0x01, 0x00};
  auto huge = CompactReader(one).count(std::numeric_limits<std::size_t>::max());
  ASSERT_FALSE(huge);
  EXPECT_TRUE(huge.error().message().starts_with(
      fmt::format("decoded record of {} bytes", std::numeric_limits<std::size_t>::max())));
  // The budget stops at the widest value as well, so a huge input cannot wrap round to a small
  // limit.
  EXPECT_EQ(CompactReader::limit_for(std::numeric_limits<std::size_t>::max()),
            std::numeric_limits<std::size_t>::max());
}

// Steps through the growth plan without allocating. Each step must at least double and yet end
// exactly on the count, which limits the start: for a count of 32,769 with 32,768 ahead, starting
// at 32,768 would leave no room to double, so the first capacity can be at most 16,384.
TEST(CompactReader, AListGrowsToItsCountAndNoFurther) {
  const std::size_t counts[] = {1, 2, 3, 7, 100, 32'769, 1'000'003};
  const std::size_t aheads[] = {0, 1, 30, 32'768};
  for (const std::size_t count : counts) {
    for (const std::size_t ahead : aheads) {
      SCOPED_TRACE(fmt::format("count {}, {} ahead", count, ahead));
      std::size_t capacity = CompactReader::first_capacity(count, ahead);
      EXPECT_LE(capacity, std::min(count, ahead));
      int steps = 0;
      while (capacity < count) {
        const std::size_t next = CompactReader::grown_capacity(capacity, count);
        // The buffer left behind is half the new one at most, and the new one never passes the
        // count.
        ASSERT_GE(next, 2 * capacity);
        // Matters when nothing is reserved ahead: from a capacity of 0, doubling alone would
        // accept 0 again and the loop would not advance.
        ASSERT_GT(next, capacity);
        ASSERT_LE(next, count);
        capacity = next;
        // Bounds the loop. Doubling from 1 passes any 64-bit count within 64 steps.
        ASSERT_LE(++steps, 64);
      }
      EXPECT_EQ(capacity, count);
    }
  }
  // Past the mebibyte reserved ahead: 40,000 strings, where doubling would have reached 65,536.
  const Bytes bytes = written(kShapes[0], 40'000);
  // The largest budget takes the charge out of play, so only the growth of the list is tested.
  CompactReader r(bytes, 0, std::numeric_limits<std::size_t>::max());
  auto read = r.list<std::string>(read_text);
  ASSERT_TRUE(read) << read.error().message();
  // Capacity equal to the count shows that the last growth step stopped at the count and left no
  // spare room.
  EXPECT_EQ(read->capacity(), 40'000u);
}

// The numbers of the kinds are fixed here, so inserting a new kind before these two or reordering
// them fails the test. The description is the general text for the kind, without the sizes that
// message() reports.
TEST(CompactReader, TooLargeKeepsTheKindsBeforeItAndSaysWhatItFound) {
  EXPECT_EQ(static_cast<int>(Fault::UnknownVariant), 6);
  EXPECT_EQ(static_cast<int>(Fault::TooLarge), 7);
  EXPECT_EQ(CompactError::too_large(10, 9).description(),
            "Found collections larger than their message allows");
}

}  // namespace

}  // namespace compact_reader_test
