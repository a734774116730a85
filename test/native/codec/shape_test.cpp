/*
 * Pins down the exact text that shape_text builds from the compile-time codec descriptions of a
 * set of sample records. Each sample pairs a plain struct or variant with a constexpr codec_record
 * or codec_enum overload, and the tests hand only the type to shape_text, with no value involved.
 * Larger samples nest the smaller ones, so a change to Leaf, Png or Odd alters the expected text
 * of several tests. The expectations cover kinds that are fully described, kinds that collapse to
 * "x", and a recursive record cut off by a depth limit.
 */
#include "codec/shape.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "events/json_field_codec.hpp"

namespace shape_test {

namespace records {

struct Leaf {
  std::string name;
};
// std::type_identity<Leaf> names the type without needing a Leaf value, and its template argument
// makes argument-dependent lookup consider this namespace. Keep each overload in the same
// namespace as its type.
constexpr auto codec_record(std::type_identity<Leaf>) {
  using namespace vornek::codec::fields;
  return record("Leaf", field("name", &Leaf::name));
}

struct Png {};
struct Odd {
  std::string mime;
};
constexpr auto codec_record(std::type_identity<Odd>) {
  using namespace vornek::codec::fields;
  return record("Odd", field("mime", &Odd::mime));
}
// A struct deriving from the variant, not an alias: Outside and Either hold the same alternatives,
// and as aliases all three would be one type, unable to carry different codec_enum overloads.
struct Kind : std::variant<Png, Odd> {
  using variant::variant;
};
constexpr auto codec_enum(std::type_identity<Kind>) {
  using namespace vornek::codec::fields;
  return internally_tagged("Kind", "type", unit_variant<Png>("png"),
                           struct_variant<Odd>("odd", "Odd"));
}

struct Whole {
  std::string text;
  bool flag = false;
  std::uint8_t small = 0;
  std::uint32_t count = 0;
  std::uint64_t big = 0;
  float narrow = 0;
  double wide = 0;
  std::optional<std::uint32_t> maybe;
  std::vector<Leaf> leaves;
  vornek::events::OwnedJson data;
  vornek::codec::JsonValue raw;
  Kind kind;
  std::optional<std::string> note;
  int ignored = 0;
};
constexpr auto codec_record(std::type_identity<Whole>) {
  using namespace vornek::codec::fields;
  using W = Whole;
  // The order of this list is the order of the entries in the expected text. A skipped member such
  // as ignored gets no entry at all.
  return record("Whole", field("text", &W::text), field("flag", &W::flag),
                field("small", &W::small), defaulted("count", &W::count), field("big", &W::big),
                field("narrow", &W::narrow), field("wide", &W::wide), optional("maybe", &W::maybe),
                defaulted("leaves", &W::leaves), field("data", &W::data), field("raw", &W::raw),
                field("kind", &W::kind), optional("note", &W::note).omit_when_empty(),
                skipped(&W::ignored));
}

// Each field is read some way of its own that a checker cannot follow from the shape.
enum class Role { User, Model };
constexpr auto codec_enum(std::type_identity<Role>) {
  return vornek::codec::enumeration<Role>("Role", {{"user", Role::User}, {"model", Role::Model}});
}
struct Outside : std::variant<Png, Odd> {
  using variant::variant;
};
// Same alternatives as Kind, but tagged from outside. Kind's internal tagging is spelled out in
// the shape, while this sum and the untagged Either come out as "x".
constexpr auto codec_enum(std::type_identity<Outside>) {
  using namespace vornek::codec::fields;
  return externally_tagged("Outside", unit_variant<Png>("png"), struct_variant<Odd>("odd", "Odd"));
}
struct Either : std::variant<Png, Odd> {
  using variant::variant;
};
constexpr auto codec_enum(std::type_identity<Either>) {
  using namespace vornek::codec::fields;
  return untagged("Either", unit_variant<Png>("png"), struct_variant<Odd>("odd", "Odd"));
}
struct Wrapped : std::variant<Png, Leaf> {
  using variant::variant;
};
// Described only in part: the sum and its png variant are written out, but the newtype variant
// leaf gets "x" with a null payload, even though Leaf itself can be described.
constexpr auto codec_enum(std::type_identity<Wrapped>) {
  using namespace vornek::codec::fields;
  return internally_tagged("Wrapped", "type", unit_variant<Png>("png"),
                           newtype_variant<Leaf>("leaf"));
}
// Has no codec_record or codec_enum overload, and its field is expected to read "x".
struct Opaque {
  int value = 0;
};
struct Unusual {
  std::map<std::string, int> map;
  Role role = Role::User;
  Outside outside;
  Either either;
  Wrapped wrapped;
  Opaque opaque;
};
constexpr auto codec_record(std::type_identity<Unusual>) {
  using namespace vornek::codec::fields;
  using U = Unusual;
  return record("Unusual", field("map", &U::map), field("role", &U::role),
                field("outside", &U::outside), field("either", &U::either),
                field("wrapped", &U::wrapped), field("opaque", &U::opaque));
}

// Records whose own reading a checker cannot follow: a field with a second key, one read as
// another kind, one with a stated default.
struct Aliased {
  std::optional<std::uint32_t> tokens;
};
constexpr auto codec_record(std::type_identity<Aliased>) {
  using namespace vornek::codec::fields;
  return record("Aliased", optional("tokens", &Aliased::tokens).alias("input_tokens"));
}
struct AsKind {
  std::uint64_t position = 0;
};
constexpr auto codec_record(std::type_identity<AsKind>) {
  using namespace vornek::codec::fields;
  return record("AsKind", field("position", &AsKind::position).as<vornek::codec::Usize>());
}
struct Stated {
  std::uint32_t retries = 0;
};
constexpr auto codec_record(std::type_identity<Stated>) {
  using namespace vornek::codec::fields;
  // The explicit 3u is what matters here. Whole also uses defaulted for count, without a value,
  // and stays described with mark "d"; stating a value turns the whole record into "x".
  return record("Stated", defaulted("retries", &Stated::retries, 3u));
}
struct Holder {
  Aliased aliased;
  AsKind as_kind;
  Stated stated;
  Leaf leaf;
};
constexpr auto codec_record(std::type_identity<Holder>) {
  using namespace vornek::codec::fields;
  return record("Holder", field("aliased", &Holder::aliased), field("as_kind", &Holder::as_kind),
                field("stated", &Holder::stated), field("leaf", &Holder::leaf));
}

// A record that holds itself: its shape stops at the depth bound.
struct Node {
  std::vector<Node> children;
};
constexpr auto codec_record(std::type_identity<Node>) {
  using namespace vornek::codec::fields;
  return record("Node", defaulted("children", &Node::children));
}

}  // namespace records

using vornek::codec::shape_text;

// An entry is key, mark, shape: "r" for field, "d" for defaulted, "o" for optional. For example,
// maybe gives ["maybe","o",{"o":"u32"}], and omit_when_empty adds the trailing 1 seen on note. The
// comparison is exact, so the adjacent raw strings must join without stray spaces.
TEST(CodecShape, DescribesEachKindMarkAndSumAsTheTablesRead) {
  EXPECT_EQ(shape_text<records::Whole>(),
            R"({"r":"Whole","f":[["text","r","s"],["flag","r","b"],["small","r","u8"],)"
            R"(["count","d","u32"],["big","r","u64"],["narrow","r","f32"],["wide","r","f64"],)"
            R"(["maybe","o",{"o":"u32"}],["leaves","d",{"l":{"r":"Leaf","f":[["name","r","s"]]}}],)"
            R"(["data","r","j"],["raw","r","j"],)"
            R"(["kind","r",{"t":"type","n":"Kind","v":[["png","u",null],)"
            R"(["odd","s",{"r":"Odd","f":[["mime","r","s"]]}]]}],)"
            R"(["note","o",{"o":"s"},1]]})");
}

TEST(CodecShape, LeavesUndescribedWhatItsCheckerCannotFollow) {
  EXPECT_EQ(shape_text<records::Unusual>(),
            R"({"r":"Unusual","f":[["map","r","x"],["role","r","x"],["outside","r","x"],)"
            R"(["either","r","x"],)"
            R"(["wrapped","r",{"t":"type","n":"Wrapped","v":[["png","u",null],["leaf","x",null]]}],)"
            R"(["opaque","r","x"]]})");
  // One unusual field makes its entire record "x" in the holder, yet the effect stops there: the
  // sibling leaf is still written out in full.
  EXPECT_EQ(shape_text<records::Holder>(),
            R"({"r":"Holder","f":[["aliased","r","x"],["as_kind","r","x"],["stated","r","x"],)"
            R"(["leaf","r",{"r":"Leaf","f":[["name","r","s"]]}]]})");
}

TEST(CodecShape, ARecordThatHoldsItselfEndsAtTheDepthBound) {
  const std::string shape = shape_text<records::Node>();
  // Left without a closing brace so that it matches the opening of every nested Node, whatever
  // follows the name.
  const std::string level = R"({"r":"Node")";
  std::size_t levels = 0;
  // Resuming one character past each hit, not past the end of the record, lets the search find the
  // levels nested inside it.
  for (std::size_t at = shape.find(level); at != std::string::npos; at = shape.find(level, at + 1))
    ++levels;
  // Each Node level uses two steps of depth, one for the record and one for its list, and the
  // outermost record adds one. A bound of 8, say, would give 8 / 2 + 1 = 5 levels.
  EXPECT_EQ(levels, vornek::codec::kMaxShapeDepth / 2 + 1);
  // At the cut the children field keeps its key and its "d" mark, with "x" standing where the list
  // would be, so the text still ends as a complete record.
  EXPECT_NE(shape.find(R"(["children","d","x"])"), std::string::npos) << shape;
}

}  // namespace shape_test
