// Feeds arbitrary bytes to the record codec, as JSON text and, when the bytes parse as JSON, as a
// JSON value. A record that decodes must write out and decode again to the same JSON value, and
// a text that decodes must decode to the same record as its JSON value.

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codec/record.hpp"

namespace fuzz_records {

using vornek::codec::JsonValue;

enum class Colour { Red, Green, Blue };
constexpr auto codec_enum(std::type_identity<Colour>) {
  return vornek::codec::enumeration<Colour>(
      "Colour", {{"red", Colour::Red}, {"green", Colour::Green}, {"blue", Colour::Blue}});
}

struct Leaf {
  std::string name;
  std::optional<std::uint64_t> size;
  bool on = false;
};
constexpr auto codec_record(std::type_identity<Leaf>) {
  using namespace vornek::codec::fields;
  return record("Leaf", field("name", &Leaf::name), optional("size", &Leaf::size),
                defaulted("on", &Leaf::on));
}

// Sums: internally tagged (unit, struct and newtype variants) and externally tagged.
struct Plain {};
struct Sized {
  std::uint32_t width = 0;
};
constexpr auto codec_record(std::type_identity<Sized>) {
  using namespace vornek::codec::fields;
  return record("Sized", defaulted("width", &Sized::width));
}
struct Shape : std::variant<Plain, Sized, Leaf> {
  using variant::variant;
};
constexpr auto codec_enum(std::type_identity<Shape>) {
  using namespace vornek::codec::fields;
  return internally_tagged("Shape", "type", unit_variant<Plain>("plain"),
                           struct_variant<Sized>("sized", "Sized"), newtype_variant<Leaf>("leaf"));
}
using Mark = std::variant<Plain, Sized, std::string>;
constexpr auto codec_enum(std::type_identity<Mark>) {
  using namespace vornek::codec::fields;
  return externally_tagged("Mark", unit_variant<Plain>("plain"),
                           struct_variant<Sized>("sized", "Sized"),
                           newtype_variant<std::string>("label"));
}

// Every kind and mark once, nested through lists and maps.
struct Tree {
  std::string id;
  std::uint8_t level = 0;
  std::optional<std::uint32_t> count;
  float ratio = 0;
  double weight = 0;
  std::vector<Leaf> leaves;
  std::map<std::string, std::vector<Leaf>> groups;
  std::optional<Colour> colour;
  std::vector<Shape> shapes;
  std::optional<Mark> mark;
  JsonValue extra;
  std::vector<float> floats;
  std::vector<std::vector<double>> doubles;
};
constexpr auto codec_record(std::type_identity<Tree>) {
  using namespace vornek::codec::fields;
  return record("Tree", field("id", &Tree::id), field("level", &Tree::level),
                optional("count", &Tree::count), defaulted("ratio", &Tree::ratio),
                defaulted("weight", &Tree::weight), defaulted("leaves", &Tree::leaves),
                defaulted("groups", &Tree::groups), optional("colour", &Tree::colour),
                defaulted("shapes", &Tree::shapes), optional("mark", &Tree::mark),
                defaulted("extra", &Tree::extra), defaulted("floats", &Tree::floats),
                defaulted("doubles", &Tree::doubles));
}

// Infinite floats write as null, which the float kinds do not read back: such records stop here.
void check_round_trip(const Tree& tree) {
  if (!std::isfinite(tree.ratio) || !std::isfinite(tree.weight)) return;
  for (const float x : tree.floats)
    if (!std::isfinite(x)) return;
  for (const auto& list : tree.doubles)
    for (const double x : list)
      if (!std::isfinite(x)) return;
  const JsonValue written = vornek::codec::to_value(tree);
  auto again = vornek::codec::from_text<Tree>(vornek::codec::to_text(tree));
  if (!again || vornek::codec::to_value(*again) != written) __builtin_trap();
}

// JSON values from outside text are capped at the text reader's depth by whoever builds them
// (the JavaScript conversion stops at 128 levels); deeper ones are not fed to the value reader.
bool nests_deeper_than(const JsonValue& value, int levels) {
  if (!value.is_structured()) return false;
  if (levels == 0) return true;
  for (const auto& child : value)
    if (nests_deeper_than(child, levels - 1)) return true;
  return false;
}

// The same floats bit for bit (an equality of values would take -0 for 0).
bool same_floats(const Tree& a, const Tree& b) {
  if (a.floats.size() != b.floats.size() || a.doubles != b.doubles) return false;
  for (std::size_t i = 0; i < a.floats.size(); ++i)
    if (std::bit_cast<std::uint32_t>(a.floats[i]) != std::bit_cast<std::uint32_t>(b.floats[i]))
      return false;
  for (std::size_t i = 0; i < a.doubles.size(); ++i)
    for (std::size_t j = 0; j < a.doubles[i].size(); ++j)
      if (std::bit_cast<std::uint64_t>(a.doubles[i][j]) !=
          std::bit_cast<std::uint64_t>(b.doubles[i][j]))
        return false;
  return true;
}

}  // namespace fuzz_records

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fuzz_records;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto from_text = vornek::codec::from_text<Tree>(text);
  if (from_text)
    check_round_trip(*from_text);
  else
    (void)from_text.error().message();

  // Skipping at any depth changes nothing until the counted reader would stop at its limit:
  // the same record, or the same failure when the counted one was not the limit.
  auto unbounded = vornek::codec::from_text<Tree>(
      text, {.skipped_depth = vornek::codec::SkippedDepth::Unbounded});
  if (from_text) {
    if (!unbounded || vornek::codec::to_value(*unbounded) != vornek::codec::to_value(*from_text))
      __builtin_trap();
  } else if (from_text.error().kind() != vornek::codec::CodecError::Kind::RecursionLimitExceeded) {
    if (unbounded || unbounded.error().message() != from_text.error().message()) __builtin_trap();
  } else if (unbounded) {
    check_round_trip(*unbounded);
  }

  // Float lists read ahead, in shares that cut the text anywhere, change nothing: the same
  // record with the same bits, or the same failure.
  vornek::codec::PreReadFloats pre_read{.text = text, .lists = {}};
  const std::size_t shares = size == 0 ? 1 : 1 + data[size / 2] % 7;
  const std::size_t share = (size + shares - 1) / shares;
  for (std::size_t from = 0; from < size; from += share) {
    auto lists = vornek::codec::TextReader::pre_read_floats(text, from, from + share);
    pre_read.lists.insert(pre_read.lists.end(), std::make_move_iterator(lists.begin()),
                          std::make_move_iterator(lists.end()));
  }
  auto ahead = vornek::codec::from_text<Tree>(text, {.pre_read = &pre_read});
  if (from_text) {
    if (!ahead || vornek::codec::to_value(*ahead) != vornek::codec::to_value(*from_text) ||
        !same_floats(*ahead, *from_text))
      __builtin_trap();
  } else if (ahead || ahead.error().message() != from_text.error().message()) {
    __builtin_trap();
  }

  // What the text reader reads, the value reader reads the same from the text's JSON value: a
  // reply read as text falls back to the value reader only where the text reader fails.
  JsonValue value = JsonValue::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_discarded() && !nests_deeper_than(value, 128)) {
    auto from_value = vornek::codec::from_value<Tree>(std::move(value));
    if (from_value)
      check_round_trip(*from_value);
    else
      (void)from_value.error().message();
    if (from_text && (!from_value ||
                      vornek::codec::to_value(*from_value) != vornek::codec::to_value(*from_text)))
      __builtin_trap();
  }
  return 0;
}
