/*
 * Checks a codec that turns C++ records and sums into JSON and back from compile-time
 * descriptions. The types in test_records come first, each with a description that
 * argument-dependent lookup can find through std::type_identity, or with read and write functions
 * of its own. The tables then feed one input to the codec as text and as a parsed JsonValue,
 * because the two differ in positions, repeated keys and some numbers. A value that was read is
 * written out again, and that text is compared with the expected one, so most rows test reading
 * and writing together. The tests at the end build values directly to reach what the tables cannot
 * show.
 */
#include "codec/record.hpp"

#include <gtest/gtest.h>

#include "codec/uuid_key.hpp"

#include <limits>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace record_test {

namespace test_records {

using vornek::codec::JsonValue;

struct Inner {
  std::string name;
  std::optional<std::uint64_t> size;
};
constexpr auto codec_record(std::type_identity<Inner>) {
  using namespace vornek::codec::fields;
  // The order given here is also the order of the array form: ["x",null] reads as the name "x"
  // with no size. An absent size is read as no value and written as null.
  return record("Inner", field("name", &Inner::name), optional("size", &Inner::size));
}

// One field of each mark, in an order that makes the array form interesting.
struct Probe {
  std::string id;
  // A u8 gives the tables a narrow range to step over: 255 is read, while 256 and -1 are refused
  // as invalid values that name u8.
  std::uint8_t level = 0;
  std::optional<std::string> note;
  // The initializer and the default in the description differ on purpose. A Probe built in C++
  // starts at 0, and one read from input without "count" gets 7, so a test can tell which of the
  // two was applied.
  std::uint32_t count = 0;
  std::vector<Inner> items;
  // The initial element shows that reading leaves this member alone. It has no name in JSON, so an
  // input key "cache" counts as unknown.
  std::vector<std::string> cache{"kept"};
};
constexpr auto codec_record(std::type_identity<Probe>) {
  using namespace vornek::codec::fields;
  // This order decides three things: the order of members in the output, the positions in the
  // array form, and which missing field is reported first. In an array only the defaulted fields
  // at the end may be left out, so ["a",1,null] is read but ["a",1] is not. The skipped member
  // does not count, hence "5 elements" in the messages.
  return record("Probe", field("id", &Probe::id), field("level", &Probe::level),
                optional("note", &Probe::note), defaulted("count", &Probe::count, 7u),
                defaulted("items", &Probe::items), skipped(&Probe::cache));
}

enum class Role { User, Assistant, System };
// The names are compared with their case, so "User" is unknown. Their order here is the order in
// which the failure message lists them.
constexpr auto codec_enum(std::type_identity<Role>) {
  return vornek::codec::enumeration<Role>(
      "Role", {{"user", Role::User}, {"assistant", Role::Assistant}, {"system", Role::System}});
}

struct Single {
  // With one field the length message must use the singular, "with 1 element", which the records
  // with more fields cannot show.
  bool on = false;
};
constexpr auto codec_record(std::type_identity<Single>) {
  using namespace vornek::codec::fields;
  return record("Single", field("on", &Single::on));
}

// An internally tagged sum with a unit, a struct and a newtype variant.
struct Png {};
struct Other {
  // Media describes this type as a struct variant, so a length failure calls it "struct variant
  // Media::Other". ImageInfo below is a newtype variant and keeps its own name, "struct
  // ImageInfo".
  std::string mime;
};
constexpr auto codec_record(std::type_identity<Other>) {
  using namespace vornek::codec::fields;
  return record("Other", field("mime", &Other::mime));
}
struct ImageInfo {
  std::string url;
  std::uint32_t width = 0;
};
constexpr auto codec_record(std::type_identity<ImageInfo>) {
  using namespace vornek::codec::fields;
  // No default value is given for the width, so an absent one becomes 0:
  // {"type":"image","url":"u"} is written back with "width":0.
  return record("ImageInfo", field("url", &ImageInfo::url), defaulted("width", &ImageInfo::width));
}
// Deriving from std::variant makes this a type of its own, so its description cannot be taken for
// that of another variant with the same alternatives. The inherited constructors still let a Png
// or an Other be passed where a Media is wanted.
struct Media : std::variant<Png, Other, ImageInfo> {
  using variant::variant;
};
constexpr auto codec_enum(std::type_identity<Media>) {
  using namespace vornek::codec::fields;
  // The tag sits among the members of the variant's own object, under the key "type". It may
  // follow the fields it governs, so {"mime":"a/b","type":"other"} must read the same as with the
  // tag first. In the array form the tag is the first element, as in ["other","a/b"].
  return internally_tagged("Media", "type", unit_variant<Png>("png"),
                           struct_variant<Other>("other", "Other"),
                           newtype_variant<ImageInfo>("image"));
}

// An externally tagged sum whose variants may carry data.
struct Dot {};
struct Circle {
  // A double lets the tables show that whole numbers are accepted and change their look:
  // {"circle":[2]} is written back with "r":2.0.
  double r = 0;
};
constexpr auto codec_record(std::type_identity<Circle>) {
  using namespace vornek::codec::fields;
  return record("Circle", field("r", &Circle::r));
}
struct Box {
  std::uint32_t w = 0;
  std::uint32_t h = 0;
};
constexpr auto codec_record(std::type_identity<Box>) {
  using namespace vornek::codec::fields;
  // Neither field has a default, so the array form needs both numbers: [1,2] is read and [1] fails
  // with "invalid length 1".
  return record("Box", field("w", &Box::w), field("h", &Box::h));
}
using Shape = std::variant<Dot, Circle, std::string, Box>;
constexpr auto codec_enum(std::type_identity<Shape>) {
  using namespace vornek::codec::fields;
  // A unit variant is written as its bare name, "dot", and the others as an object with one key,
  // such as {"label":"x"}. On reading, {"dot":null} is also taken for the unit variant, while the
  // bare string "circle" is refused because that variant needs data.
  return externally_tagged("Shape", unit_variant<Dot>("dot"),
                           struct_variant<Circle>("circle", "Circle"),
                           newtype_variant<std::string>("label"), newtype_variant<Box>("box"));
}

// A record that holds itself: only the nesting limit bounds how deep a value of it goes.
struct Tree {
  // std::vector may be declared with an element type that is not complete yet, which lets the
  // record hold itself directly.
  std::vector<Tree> children;
};
constexpr auto codec_record(std::type_identity<Tree>) {
  using namespace vornek::codec::fields;
  // The field has a default so that the empty array is a whole Tree. In the array form one Tree
  // inside another costs two brackets, one for the record and one for its list: [[[]]] is a Tree
  // with one child that has none.
  return record("Tree", defaulted("children", &Tree::children));
}

// A defaulted field before a required one, and a field both defaulted and optional.
struct Late {
  std::uint32_t first = 0;
  std::string second;
  std::optional<std::uint32_t> third;
};
constexpr auto codec_record(std::type_identity<Late>) {
  using namespace vornek::codec::fields;
  // An empty array fails with "invalid length 1", not 0: the first field may be absent and is
  // passed over, and the required second one is where reading stops. For the third, absent and
  // null differ: absent gives 5 and null gives no value.
  return record("Late", defaulted("first", &Late::first), field("second", &Late::second),
                defaulted("third", &Late::third, 5u));
}

// One optional field per kind, so that each row sets just the one it is about.
struct Kinds {
  std::optional<std::string> s;
  std::optional<bool> b;
  std::optional<std::uint8_t> u8;
  std::optional<std::uint32_t> u32;
  std::optional<std::uint64_t> u64;
  std::optional<float> f32;
  std::optional<double> f64;
  std::optional<std::map<std::string, std::uint32_t>> map;
  std::optional<std::vector<std::uint32_t>> list;
  std::optional<Role> role;
  std::optional<Single> single;
  // A JsonValue can hold null itself, so this member needs no std::optional. It is marked as
  // defaulted and is null when absent.
  JsonValue any;
  std::optional<Media> media;
  std::optional<Shape> shape;
  std::optional<Late> late;
};
constexpr auto codec_record(std::type_identity<Kinds>) {
  using namespace vornek::codec::fields;
  // All of the fields may be absent, so "{}" is valid input and a row can name just one member.
  // The order must match the text in kKindsEmpty, which is compared as a string.
  return record(
      "Kinds", optional("s", &Kinds::s), optional("b", &Kinds::b), optional("u8", &Kinds::u8),
      optional("u32", &Kinds::u32), optional("u64", &Kinds::u64), optional("f32", &Kinds::f32),
      optional("f64", &Kinds::f64), optional("map", &Kinds::map), optional("list", &Kinds::list),
      optional("role", &Kinds::role), optional("single", &Kinds::single),
      defaulted("any", &Kinds::any), optional("media", &Kinds::media),
      optional("shape", &Kinds::shape), optional("late", &Kinds::late));
}

// A custom kind: bytes written as a string of lowercase hex digit pairs.
struct HexBytes {
  std::vector<std::uint8_t> bytes;
};
// The reader type is a template parameter, so this one function serves both text and JsonValue
// input. The caller passes the kind of token that comes next, and the function has to consume that
// token itself.
template <class R>
vornek::codec::Result codec_read(std::type_identity<HexBytes>, R& r, HexBytes& out,
                                 vornek::codec::Token token) {
  namespace codec = vornek::codec;
  if (token != codec::Token::String) return codec::wrong_type(r, token, "a hex string");
  auto value = r.scalar();
  if (!value) return codec::failure(value.error());
  // Upper-case letters give -1 just like any other character outside the set, so "0A" is refused
  // while "0a" becomes the byte 10.
  auto digit = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
  };
  const std::string& text = value->text;
  // The target may already hold bytes, and the loop below only appends.
  out.bytes.clear();
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int high = digit(text[i]);
    // An odd length leaves the last digit without a partner, and the -1 turns that into a failure.
    // With "abc" the first round stores 0xab, and the second finds "c" alone and refuses the whole
    // string.
    int low = i + 1 < text.size() ? digit(text[i + 1]) : -1;
    // locate adds the line and column when the input is text. The tables expect the same message
    // without a position for a JsonValue.
    if (high < 0 || low < 0)
      return codec::failure(
          r.locate(codec::CodecError::invalid_value(codec::describe(*value), "a hex string")));
    out.bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return {};
}
inline std::string hex_text(const HexBytes& value) {
  std::string text;
  for (auto b : value.bytes) {
    // The high half goes first, so 254 becomes "fe" and a small value such as 1 keeps its leading
    // zero, "01".
    text += "0123456789abcdef"[b >> 4];
    text += "0123456789abcdef"[b & 15];
  }
  return text;
}
// This and codec_write_value below must produce the same string, since a record may be written in
// either form. CustomKindTable compares the two.
inline void codec_write_text(std::string& out, const HexBytes& value) {
  vornek::codec::append_quoted(out, hex_text(value));
}
inline JsonValue codec_write_value(const HexBytes& value) {
  return JsonValue(hex_text(value));
}

// The custom kind appears as a required field, inside an optional and inside a list, so the table
// can check that its functions are used in all three places.
struct Blob {
  std::string name;
  HexBytes data;
  std::optional<HexBytes> extra;
  std::vector<HexBytes> parts;
};
constexpr auto codec_record(std::type_identity<Blob>) {
  using namespace vornek::codec::fields;
  return record("Blob", field("name", &Blob::name), field("data", &Blob::data),
                optional("extra", &Blob::extra), defaulted("parts", &Blob::parts));
}

// Content in the shape of a chat message: a text, one picture, or a list of tagged parts.
enum class Medium { Image, Audio, Other };
constexpr auto codec_enum(std::type_identity<Medium>) {
  // These names repeat ones used elsewhere, such as "image" and "other", without conflict: a name
  // only has meaning within the sum or enumeration that lists it.
  return vornek::codec::enumeration<Medium>(
      "Medium", {{"image", Medium::Image}, {"audio", Medium::Audio}, {"other", Medium::Other}});
}
struct Handle {
  std::string id;
  Medium medium = Medium::Image;
  std::optional<std::uint64_t> size;
};
constexpr auto codec_record(std::type_identity<Handle>) {
  using namespace vornek::codec::fields;
  // Leaving out an empty size is different from writing null, and it depends on whether a value is
  // held, not on the value. A size of 0 is therefore still written as "size":0.
  return record("Handle", field("id", &Handle::id), field("medium", &Handle::medium),
                optional("size", &Handle::size).omit_when_empty());
}
struct UrlSource {
  std::string url;
};
constexpr auto codec_record(std::type_identity<UrlSource>) {
  using namespace vornek::codec::fields;
  return record("UrlSource", field("url", &UrlSource::url));
}
struct HandleSource {
  Handle handle;
};
constexpr auto codec_record(std::type_identity<HandleSource>) {
  using namespace vornek::codec::fields;
  return record("HandleSource", field("handle", &HandleSource::handle));
}
// UrlSource is the first alternative and HandleSource the second. That order becomes part of the
// accepted input once tags may be given as indexes, so swapping them would change what 0 and 1
// mean.
struct Source : std::variant<UrlSource, HandleSource> {
  using variant::variant;
};
constexpr auto codec_enum(std::type_identity<Source>) {
  using namespace vornek::codec::fields;
  // With index_tags a number can stand for the variant, 0 for "url" and 1 for "handle", but only
  // in content that was set aside earlier. Read directly, {"type":0,"url":"u"} fails as an invalid
  // identifier. The output uses the name in both cases.
  return internally_tagged("Source", "type", struct_variant<UrlSource>("url", "Url"),
                           struct_variant<HandleSource>("handle", "Handle"))
      .index_tags();
}
struct Picture {
  Source source;
  std::optional<std::string> media_type;
};
constexpr auto codec_record(std::type_identity<Picture>) {
  using namespace vornek::codec::fields;
  // In the array form the media type may be null but not absent, because the field is optional and
  // has no default. This keeps [] and one-element lists from being read as a Picture.
  return record("Picture", field("source", &Picture::source),
                optional("media_type", &Picture::media_type).omit_when_empty());
}
struct Words {
  std::string text;
};
constexpr auto codec_record(std::type_identity<Words>) {
  using namespace vornek::codec::fields;
  return record("Words", field("text", &Words::text));
}
struct Part : std::variant<Words, Picture> {
  using variant::variant;
};
constexpr auto codec_enum(std::type_identity<Part>) {
  using namespace vornek::codec::fields;
  // The picture is a newtype variant, so its members stand beside the tag:
  // {"type":"image","source":{...}}.
  return internally_tagged("Part", "type", struct_variant<Words>("text", "Text"),
                           newtype_variant<Picture>("image"))
      .index_tags();
}
struct Body : std::variant<std::string, Picture, std::vector<Part>> {
  using variant::variant;
};
constexpr auto codec_enum(std::type_identity<Body>) {
  using namespace vornek::codec::fields;
  // The variants are tried in this order, and the first that reads the value wins. A two-element
  // array of a source and a string is thus a Picture in its array form, not a list of parts. An
  // empty array is too short for a Picture and falls through to the list.
  return untagged("Body", newtype_variant<std::string>("text"), newtype_variant<Picture>("picture"),
                  newtype_variant<std::vector<Part>>("parts"));
}
struct Note {
  // The content is required and not optional, so null goes to the variants of Body, which all
  // refuse it, while an absent key gives the usual missing field message.
  Body content;
};
constexpr auto codec_record(std::type_identity<Note>) {
  using namespace vornek::codec::fields;
  return record("Note", field("content", &Note::content));
}

// An untagged sum of each variant form.
using Spot = std::variant<Dot, std::uint32_t, Circle>;
constexpr auto codec_enum(std::type_identity<Spot>) {
  using namespace vornek::codec::fields;
  // With no tag to go by, the kind of value decides: null is the Dot, 3 is the count, and both
  // {"r":1.5} and [2.5] are a Circle.
  return untagged("Spot", unit_variant<Dot>("none"), newtype_variant<std::uint32_t>("count"),
                  struct_variant<Circle>("round", "Round"));
}

// Whatever a Held holds is read from set-aside content: the members of its tagged object.
struct Held {
  std::optional<Media> media;
  std::optional<Source> source;
  std::optional<Role> role;
  std::optional<Shape> shape;
  std::optional<Box> box;
};
constexpr auto codec_record(std::type_identity<Held>) {
  using namespace vornek::codec::fields;
  // The members are left out when empty, so that the expected text of a row names only the one it
  // is about. Their types cover both kinds of tagged sum, an enumeration and a plain record,
  // because those are what behave differently once content has been set aside.
  return record("Held", optional("media", &Held::media).omit_when_empty(),
                optional("source", &Held::source).omit_when_empty(),
                optional("role", &Held::role).omit_when_empty(),
                optional("shape", &Held::shape).omit_when_empty(),
                optional("box", &Held::box).omit_when_empty());
}
struct Holder : std::variant<Held> {
  using variant::variant;
};
constexpr auto codec_enum(std::type_identity<Holder>) {
  using namespace vornek::codec::fields;
  // One variant is enough here. The tag may come after other members, so these are collected first
  // and decoded once the variant is known, and that detour is what the rows with "holder" test.
  return internally_tagged("Holder", "type", newtype_variant<Held>("held"));
}

struct Usage {
  std::optional<std::uint32_t> prompt_tokens;
  std::uint32_t completion_tokens = 0;
  std::vector<std::string> notes;
};
constexpr auto codec_record(std::type_identity<Usage>) {
  using namespace vornek::codec::fields;
  // An alias is accepted on input only, and the output uses the main key. Both keys fill the same
  // field, so giving both is a duplicate even in a JsonValue, where the two keys are distinct and
  // survive parsing. The failure names the main key.
  return record("Usage", optional("prompt_tokens", &Usage::prompt_tokens).alias("input_tokens"),
                defaulted("completion_tokens", &Usage::completion_tokens).alias("output_tokens"),
                defaulted("notes", &Usage::notes).omit_when_empty());
}

// Offsets in a text: counts that the messages call "usize".
struct Span {
  // The three members hold the count directly, in an optional and in a list, so the table can
  // check that its range and its name in messages hold in all three.
  vornek::codec::Usize start;
  std::optional<vornek::codec::Usize> end;
  std::vector<vornek::codec::Usize> marks;
};
constexpr auto codec_record(std::type_identity<Span>) {
  using namespace vornek::codec::fields;
  return record("Span", field("start", &Span::start), optional("end", &Span::end),
                defaulted("marks", &Span::marks));
}

// Every field is left out when it holds nothing, so that a row shows only what it set.
struct Envelope {
  std::optional<Body> body;
  std::optional<Note> note;
  std::vector<Spot> spots;
  std::optional<Source> source;
  std::optional<Holder> holder;
  std::optional<Usage> usage;
  std::optional<Medium> medium;
  std::optional<Box> box;
  std::optional<float> f32;
  std::optional<std::uint64_t> u64;
};
constexpr auto codec_record(std::type_identity<Envelope>) {
  using namespace vornek::codec::fields;
  using E = Envelope;
  // This order is the order of the output, not of the input, as the pretty layout test shows with
  // a "body" that comes last in the input and first in the result.
  return record(
      "Envelope", optional("body", &E::body).omit_when_empty(),
      optional("note", &E::note).omit_when_empty(), defaulted("spots", &E::spots).omit_when_empty(),
      optional("source", &E::source).omit_when_empty(),
      optional("holder", &E::holder).omit_when_empty(),
      optional("usage", &E::usage).omit_when_empty(),
      optional("medium", &E::medium).omit_when_empty(), optional("box", &E::box).omit_when_empty(),
      optional("f32", &E::f32).omit_when_empty(), optional("u64", &E::u64).omit_when_empty());
}

// A custom kind that reads into a plain integer through .as<Ticket>(): the text "#" and digits,
// failing with a message of its own.
struct Ticket {
  std::uint64_t value = 0;
};
template <class R>
vornek::codec::Result codec_read(std::type_identity<Ticket>, R& r, Ticket& out,
                                 vornek::codec::Token token) {
  namespace codec = vornek::codec;
  // The expected text "a ticket" ends up in the message: the number 5 gives "invalid type: integer
  // `5`, expected a ticket".
  if (token != codec::Token::String) return codec::wrong_type(r, token, "a ticket");
  auto value = r.scalar();
  if (!value) return codec::failure(value.error());
  const std::string& text = value->text;
  // The size check refuses the empty string and a lone "#". The search starts after the "#" and
  // lets only digits through, so std::stoull below does not get the leading space or sign that it
  // would accept by itself.
  if (text.size() < 2 || text[0] != '#' || text.find_first_not_of("0123456789", 1) != text.npos)
    return codec::failure(r.locate(codec::CodecError::custom("ticket parsing failed: " + text)));
  out.value = std::stoull(text.substr(1));
  return {};
}
// The "#" that reading strips is put back here, so 5 is written as "#5" and can be read again.
inline void codec_write_text(std::string& out, const Ticket& ticket) {
  vornek::codec::append_quoted(out, "#" + std::to_string(ticket.value));
}
inline JsonValue codec_write_value(const Ticket& ticket) {
  return JsonValue("#" + std::to_string(ticket.value));
}

// Counts: one held as a Usize, one a plain integer read as a Usize, one read as a Ticket.
struct Tally {
  vornek::codec::Usize count;
  std::uint64_t position = 0;
  std::uint64_t ticket = 0;
};
constexpr auto codec_record(std::type_identity<Tally>) {
  using namespace vornek::codec::fields;
  // With as, the member stays a plain integer in C++ while the named kind decides how it is read,
  // written and described in failures. The position is therefore called "usize" in messages, and
  // the ticket travels as a string such as "#5".
  return record("Tally", field("count", &Tally::count),
                field("position", &Tally::position).as<vornek::codec::Usize>(),
                defaulted("ticket", &Tally::ticket).as<Ticket>());
}

}  // namespace test_records

namespace {

using test_records::Kinds;
using test_records::Probe;
using vornek::codec::from_text;
using vornek::codec::from_value;
using vornek::codec::JsonValue;
using vornek::codec::to_text;
using vornek::codec::to_value;

// Each row is decoded twice: as JSON text, and as the JsonValue that the same text parses to
// (nullptr: that form is not tried). An outcome starting with "=" is a success and gives the
// record's compact text; any other outcome is the whole failure message.
struct Case {
  const char* label;
  const char* input;
  const char* from_text;
  const char* from_value;
};

// This is the shared result of the rows that give only "id" and "level", or that add something
// without effect. The count of 7 comes from the description.
constexpr const char* kProbeA = R"(={"id":"a","level":1,"note":null,"count":7,"items":[]})";

// Positions in the "invalid type" rows follow a pattern. A scalar is reported at its last
// character: in {"id":null the null ends at column 10. An array or object is reported just before
// it opens, so the list in "level":[1] gives column 18, the colon. A repeated key fails as soon as
// it is read in text, but a JsonValue has kept only the later value, so that form succeeds with
// "b".
const Case kProbeCases[] = {
    // Object form.
    {"required only", R"({"id":"a","level":1})", kProbeA, kProbeA},
    {"all fields, written in declaration order",
     R"({"items":[{"name":"x","size":5}],"count":3,"note":"n","level":1,"id":"a"})",
     R"(={"id":"a","level":1,"note":"n","count":3,"items":[{"name":"x","size":5}]})",
     R"(={"id":"a","level":1,"note":"n","count":3,"items":[{"name":"x","size":5}]})"},
    {"white space around tokens", " {\n \"id\" : \"a\" ,\t\"level\":1\r\n} ", kProbeA, kProbeA},
    {"null optional", R"({"id":"a","level":1,"note":null})", kProbeA, kProbeA},
    {"unknown keys skipped whatever their value",
     R"({"x":{"deep":[1,{"y":null}]},"id":"a","Level":"no","level":1,"x":-1e5})", kProbeA, kProbeA},
    {"skipped field is an unknown key", R"({"id":"a","level":1,"cache":7})", kProbeA, kProbeA},
    {"escapes in a key are decoded before matching", R"({"\u0069d":"a","le\u0076el":1})", kProbeA,
     kProbeA},
    {"empty object", "{}", "missing field `id` at line 1 column 2", "missing field `id`"},
    {"first missing in declaration order", R"({"level":1})",
     "missing field `id` at line 1 column 11", "missing field `id`"},
    {"second required missing", R"({"id":"a"})", "missing field `level` at line 1 column 10",
     "missing field `level`"},
    {"key in other case is unknown", R"({"ID":"a","level":1})",
     "missing field `id` at line 1 column 20", "missing field `id`"},
    {"duplicate field", R"({"id":"a","id":"b","level":1})",
     "duplicate field `id` at line 1 column 14",
     R"(={"id":"b","level":1,"note":null,"count":7,"items":[]})"},
    {"null for required string", R"({"id":null,"level":1})",
     "invalid type: null, expected a string at line 1 column 10",
     "invalid type: null, expected a string"},
    {"null for defaulted u32", R"({"id":"a","level":1,"count":null})",
     "invalid type: null, expected u32 at line 1 column 32", "invalid type: null, expected u32"},
    {"u8 upper bound", R"({"id":"a","level":255})",
     R"(={"id":"a","level":255,"note":null,"count":7,"items":[]})",
     R"(={"id":"a","level":255,"note":null,"count":7,"items":[]})"},
    {"u8 above range", R"({"id":"a","level":256})",
     "invalid value: integer `256`, expected u8 at line 1 column 21",
     "invalid value: integer `256`, expected u8"},
    {"u8 negative", R"({"id":"a","level":-1})",
     "invalid value: integer `-1`, expected u8 at line 1 column 20",
     "invalid value: integer `-1`, expected u8"},
    {"whole float for integer", R"({"id":"a","level":5.0})",
     "invalid type: floating point `5.0`, expected u8 at line 1 column 21",
     "invalid type: floating point `5.0`, expected u8"},
    {"string for integer", R"({"id":"a","level":"1"})",
     "invalid type: string \"1\", expected u8 at line 1 column 21",
     "invalid type: string \"1\", expected u8"},
    {"array for integer is not read", R"({"id":"a","level":[1]})",
     "invalid type: sequence, expected u8 at line 1 column 18",
     "invalid type: sequence, expected u8"},
    {"object for list", R"({"id":"a","level":1,"items":{}})",
     "invalid type: map, expected a sequence at line 1 column 28",
     "invalid type: map, expected a sequence"},
    {"nested record missing field", R"({"id":"a","level":1,"items":[{"name":"x"},{"size":1}]})",
     "missing field `name` at line 1 column 52", "missing field `name`"},
    {"string for record", R"("a")",
     "invalid type: string \"a\", expected struct Probe at line 1 column 3",
     "invalid type: string \"a\", expected struct Probe"},
    {"integer for record", "5",
     "invalid type: integer `5`, expected struct Probe at line 1 column 1",
     "invalid type: integer `5`, expected struct Probe"},
    {"null for record", "null", "invalid type: null, expected struct Probe at line 1 column 4",
     "invalid type: null, expected struct Probe"},
    // Array form.
    {"array, defaulted left out", R"(["a",1,null])", kProbeA, kProbeA},
    {"array, all given", R"(["a",1,"n",3,[["x",null]]])",
     R"(={"id":"a","level":1,"note":"n","count":3,"items":[{"name":"x","size":null}]})",
     R"(={"id":"a","level":1,"note":"n","count":3,"items":[{"name":"x","size":null}]})"},
    {"empty array", "[]",
     "invalid length 0, expected struct Probe with 5 elements at line 1 column 2",
     "invalid length 0, expected struct Probe with 5 elements"},
    {"array too short", R"(["a"])",
     "invalid length 1, expected struct Probe with 5 elements at line 1 column 5",
     "invalid length 1, expected struct Probe with 5 elements"},
    {"optional not defaulted may not be left out", R"(["a",1])",
     "invalid length 2, expected struct Probe with 5 elements at line 1 column 7",
     "invalid length 2, expected struct Probe with 5 elements"},
    {"array too long", R"(["a",1,null,3,[],"x"])", "trailing characters at line 1 column 18",
     "invalid length 6, expected fewer elements in array"},
    {"nested array too long", R"({"id":"a","level":1,"items":[["x",1,2]]})",
     "trailing characters at line 1 column 37",
     "invalid length 3, expected fewer elements in array"},
    {"array element of wrong type", R"(["a","1"])",
     "invalid type: string \"1\", expected u8 at line 1 column 8",
     "invalid type: string \"1\", expected u8"},
    // Text after the value.
    {"trailing text", R"({"id":"a","level":1} x)", "trailing characters at line 1 column 22",
     nullptr},
};

// The text with the white space between tokens taken out.
std::string squeezed(std::string_view text) {
  std::string out;
  // White space inside a string is part of the value and must be kept, so the loop has to know
  // whether it is inside one.
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      out += c;
      // The character after a backslash is copied without being looked at, so an escaped quote
      // does not end the string. This relies on a backslash being followed by another character,
      // as it is in the text the writers produce.
      if (c == '\\')
        out += text[++i];
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
      out += c;
    } else if (c != ' ' && c != '\n') {
      out += c;
    }
  }
  return out;
}

// For every record read, the layout writer agrees with the compact writer: laid out compactly it
// writes the same text, pretty-printed the same tokens in the same order.
template <class T>
std::string outcome(const std::expected<T, vornek::codec::CodecError>& result) {
  // A failure is returned as its bare message and a success with "=" in front, so one expected
  // string can stand for either, and a row that fails shows what was read or why it was not.
  if (!result) return result.error().message();
  const std::string compact = to_text(*result);
  std::string laid_out;
  // The false asks for the compact layout, which makes the result directly comparable with the
  // text from to_text.
  vornek::codec::JsonText w(laid_out, false);
  vornek::codec::write_layout(w, *result);
  EXPECT_EQ(laid_out, compact);
  // The pretty text cannot be compared as it stands. Without its line feeds and indentation it
  // must be the compact text again, which shows that the layout adds nothing but white space.
  EXPECT_EQ(squeezed(vornek::codec::to_pretty_text(*result)), compact);
  return "=" + compact;
}

template <class T>
void run_cases(const Case* cases, std::size_t count) {
  // The record type is named by the caller, and the table comes as a pointer and a count, so one
  // function serves tables of different lengths.
  for (std::size_t i = 0; i < count; ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.label);
    EXPECT_EQ(outcome(from_text<T>(c.input)), c.from_text);
    // Text that is not well-formed has no JsonValue to try, as in the row with trailing text, so
    // such rows hold nullptr here.
    if (c.from_value) {
      EXPECT_EQ(outcome(from_value<T>(JsonValue::parse(c.input))), c.from_value);
    }
  }
}

TEST(CodecRecord, ProbeTable) {
  run_cases<Probe>(kProbeCases, std::size(kProbeCases));
}

// The messages of the custom kind must carry positions like those of the built-in ones: "0g" is
// refused at column 23, where its closing quote stands, and the array at column 19, just before it
// opens.
const Case kBlobCases[] = {
    {"custom kind in every place", R"({"name":"a","data":"00ff","extra":"10","parts":["","ab"]})",
     R"(={"name":"a","data":"00ff","extra":"10","parts":["","ab"]})",
     R"(={"name":"a","data":"00ff","extra":"10","parts":["","ab"]})"},
    {"custom kind in the array form", R"(["a","0a",null])",
     R"(={"name":"a","data":"0a","extra":null,"parts":[]})",
     R"(={"name":"a","data":"0a","extra":null,"parts":[]})"},
    {"custom kind's own failure", R"({"name":"a","data":"0g"})",
     "invalid value: string \"0g\", expected a hex string at line 1 column 23",
     "invalid value: string \"0g\", expected a hex string"},
    {"custom kind's wrong type", R"({"name":"a","data":[]})",
     "invalid type: sequence, expected a hex string at line 1 column 19",
     "invalid type: sequence, expected a hex string"},
    {"custom kind in a list", R"({"name":"a","data":"","parts":["abc"]})",
     "invalid value: string \"abc\", expected a hex string at line 1 column 36",
     "invalid value: string \"abc\", expected a hex string"},
    {"custom kind missing", R"({"name":"a"})", "missing field `data` at line 1 column 12",
     "missing field `data`"},
};

TEST(CodecRecord, CustomKindTable) {
  run_cases<test_records::Blob>(kBlobCases, std::size(kBlobCases));
  // The bytes 1 and 254 are written as "01fe", which covers a leading zero and a letter digit.
  // Parsing the text and comparing it with the value form shows that the two writers of the custom
  // kind agree.
  test_records::Blob blob{"b", {{1, 254}}, std::nullopt, {}};
  EXPECT_EQ(to_value(blob), JsonValue::parse(to_text(blob)));
}

// Two rows lie at the upper limit: 18446744073709551615 is the largest count, and one more no
// longer fits 64 bits and arrives as a float. The whole float 4294967296.0 is refused in text,
// where its form is visible, but accepted as a count in a JsonValue.
const Case kSpanCases[] = {
    {"largest", R"({"start":18446744073709551615,"end":null})",
     R"(={"start":18446744073709551615,"end":null,"marks":[]})",
     R"(={"start":18446744073709551615,"end":null,"marks":[]})"},
    {"in an optional and a list", R"({"start":0,"end":7,"marks":[1,2]})",
     R"(={"start":0,"end":7,"marks":[1,2]})", R"(={"start":0,"end":7,"marks":[1,2]})"},
    {"negative", R"({"start":-1})",
     "invalid value: integer `-1`, expected usize at line 1 column 11",
     "invalid value: integer `-1`, expected usize"},
    {"fraction", R"({"start":0,"end":2.5})",
     "invalid type: floating point `2.5`, expected usize at line 1 column 20",
     "invalid type: floating point `2.5`, expected usize"},
    {"whole float: refused in text", R"({"start":4294967296.0})",
     "invalid type: floating point `4294967296.0`, expected usize at line 1 column 21",
     R"(={"start":4294967296,"end":null,"marks":[]})"},
    {"beyond u64 is a float", R"({"start":18446744073709551616})",
     "invalid type: floating point `1.8446744073709552e19`, expected usize at line 1 column 29",
     "invalid type: floating point `1.8446744073709552e19`, expected usize"},
    {"a string", R"({"start":"1"})",
     "invalid type: string \"1\", expected usize at line 1 column 12",
     "invalid type: string \"1\", expected usize"},
    {"element of a list", R"({"start":0,"marks":[1,-2]})",
     "invalid value: integer `-2`, expected usize at line 1 column 24",
     "invalid value: integer `-2`, expected usize"},
};

TEST(CodecRecord, UsizeTable) {
  run_cases<test_records::Span>(kSpanCases, std::size(kSpanCases));
  // The members are set directly, without reading, so this checks that the optional count is
  // written as a plain number and the empty list as [].
  test_records::Span span{{5}, vornek::codec::Usize{9}, {}};
  EXPECT_EQ(to_value(span), JsonValue::parse(R"({"start":5,"end":9,"marks":[]})"));
}

// Whatever form a key had in the input, it is written in lower case with hyphens, so the rows for
// the different forms share this one result.
constexpr const char* kOneId = R"(={"67e55044-10b1-426f-9247-bb680e5fe0c8":1})";

// A map keyed by a key kind: the UUID key in its four text forms.
const Case kUuidKeyCases[] = {
    {"hyphenated", R"({"67e55044-10b1-426f-9247-bb680e5fe0c8":1})", kOneId, kOneId},
    {"simple", R"({"67e5504410b1426f9247bb680e5fe0c8":1})", kOneId, kOneId},
    {"braced", R"({"{67e55044-10b1-426f-9247-bb680e5fe0c8}":1})", kOneId, kOneId},
    {"URN", R"({"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8":1})", kOneId, kOneId},
    {"upper case", R"({"67E55044-10B1-426F-9247-BB680E5FE0C8":1})", kOneId, kOneId},
    {"two forms of one key are one entry holding the later value",
     R"({"67E55044-10B1-426F-9247-BB680E5FE0C8":2,"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8":1})",
     kOneId, kOneId},
    {"keys are ordered by their bytes",
     R"({"ff000000-0000-0000-0000-000000000000":1,"{00000000-0000-0000-0000-0000000000ff}":2})",
     R"(={"00000000-0000-0000-0000-0000000000ff":2,"ff000000-0000-0000-0000-000000000000":1})",
     R"(={"00000000-0000-0000-0000-0000000000ff":2,"ff000000-0000-0000-0000-000000000000":1})"},
    {"empty object", "{}", "={}", "={}"},
    {"31 hex digits", R"({"67e5504410b1426f9247bb680e5fe0c":1})",
     "UUID parsing failed: invalid length: expected length 32 for simple format, found 31 at "
     "line 1 column 34",
     "UUID parsing failed: invalid length: expected length 32 for simple format, found 31"},
    {"a bad key fails before its value is read", R"({"x":tru})",
     "UUID parsing failed: invalid character: found `x` at 1 at line 1 column 4", nullptr},
    {"the value's own failure", R"({"67e55044-10b1-426f-9247-bb680e5fe0c8":-1})",
     "invalid value: integer `-1`, expected u32 at line 1 column 42",
     "invalid value: integer `-1`, expected u32"},
    {"not an object", "[]", "invalid type: sequence, expected a map at line 1 column 0",
     "invalid type: sequence, expected a map"},
};

TEST(CodecRecord, MapKeyKindTable) {
  // The map sorts and compares the parsed keys, not their text. Two spellings of one UUID
  // therefore fall on the same entry, and the output order is that of the bytes: 00... goes before
  // ff... although the input has them the other way round. A bad key is reported at its closing
  // quote, before the value is looked at.
  run_cases<std::map<vornek::common::Uuid, std::uint32_t>>(kUuidKeyCases, std::size(kUuidKeyCases));
}

// The leading "=" matches what outcome returns for a success. Code that needs the JSON alone has
// to step over that one character.
constexpr const char* kKindsEmpty =
    R"(={"s":null,"b":null,"u8":null,"u32":null,"u64":null,"f32":null,"f64":null,"map":null,)"
    R"("list":null,"role":null,"single":null,"any":null,"media":null,"shape":null,"late":null})";

// Only the member a row is about is shown: the rest of the expected text is kKindsEmpty.
struct KindCase {
  const char* label;
  const char* input;
  const char* from_text;   //!< "=" + the member's text, or the message
  const char* from_value;  //!< nullptr: not tried
};

// The first key of each input must be the member the row is about, since the test takes the name
// from there. In the rows with "media", the members are checked for syntax before any is decoded,
// yet failures keep their own place: in {"media":{"mime":5,"type":"other"}} the 5 is reported at
// column 18, although the tag that makes it wrong comes later.
const KindCase kKindCases[] = {
    {"string escapes decoded", R"({"s":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"})",
     "=\"a\\\"\\\\/\\b\\f\\n\\r\\t\xc3\xa9\xf0\x9f\x98\x80\"",
     "=\"a\\\"\\\\/\\b\\f\\n\\r\\t\xc3\xa9\xf0\x9f\x98\x80\""},
    {"boolean", R"({"b":false})", "=false", "=false"},
    {"integer for boolean", R"({"b":1})",
     "invalid type: integer `1`, expected a boolean at line 1 column 6",
     "invalid type: integer `1`, expected a boolean"},
    {"u32 maximum", R"({"u32":4294967295})", "=4294967295", "=4294967295"},
    {"u32 above range", R"({"u32":4294967296})",
     "invalid value: integer `4294967296`, expected u32 at line 1 column 17",
     "invalid value: integer `4294967296`, expected u32"},
    {"u64 maximum", R"({"u64":18446744073709551615})", "=18446744073709551615",
     "=18446744073709551615"},
    {"beyond u64 is a float", R"({"u64":18446744073709551616})",
     "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 27",
     "invalid type: floating point `1.8446744073709552e19`, expected u64"},
    {"negative for u64", R"({"u64":-5})",
     "invalid value: integer `-5`, expected u64 at line 1 column 9",
     "invalid value: integer `-5`, expected u64"},
    {"f32 keeps its own digits", R"({"f32":0.1})", "=0.1", "=0.1"},
    {"integer for f32", R"({"f32":3})", "=3.0", "=3.0"},
    {"f32 overflow is infinity", R"({"f32":-1e39})", "=null", "=null"},
    {"f64 exponent", R"({"f64":1.5E-7})", "=1.5e-7", "=1.5e-7"},
    {"f64 tiny underflows to zero", R"({"f64":1e-400})", "=0.0", nullptr},
    {"negative integer for f64", R"({"f64":-9223372036854775808})", "=-9.223372036854776e18",
     "=-9.223372036854776e18"},
    {"string for f64", R"({"f64":"x"})",
     "invalid type: string \"x\", expected f64 at line 1 column 10",
     "invalid type: string \"x\", expected f64"},
    {"map, later key wins", R"({"map":{"b":1,"a":2,"b":3}})", "={\"a\":2,\"b\":3}",
     "={\"a\":2,\"b\":3}"},
    {"sequence for map", R"({"map":[]})",
     "invalid type: sequence, expected a map at line 1 column 7",
     "invalid type: sequence, expected a map"},
    {"map value of wrong type", R"({"map":{"a":true}})",
     "invalid type: boolean `true`, expected u32 at line 1 column 16",
     "invalid type: boolean `true`, expected u32"},
    {"list", R"({"list":[1, 2 ,3]})", "=[1,2,3]", "=[1,2,3]"},
    {"list element fails", R"({"list":[1,-2]})",
     "invalid value: integer `-2`, expected u32 at line 1 column 13",
     "invalid value: integer `-2`, expected u32"},
    {"string for list", R"({"list":"x"})",
     "invalid type: string \"x\", expected a sequence at line 1 column 11",
     "invalid type: string \"x\", expected a sequence"},
    {"enumeration name", R"({"role":"assistant"})", "=\"assistant\"", "=\"assistant\""},
    {"enumeration as a one-key map", R"({"role":{"system":null}})", "=\"system\"", "=\"system\""},
    {"enumeration name in other case", R"({"role":"User"})",
     "unknown variant `User`, expected one of `user`, `assistant`, `system` at line 1 column 14",
     "unknown variant `User`, expected one of `user`, `assistant`, `system`"},
    {"number for enumeration", R"({"role":5})", "expected value at line 1 column 9",
     "invalid type: integer `5`, expected string or map"},
    {"enumeration map with two keys", R"({"role":{"user":null,"x":1}})",
     "expected value at line 1 column 21", "invalid value: map, expected map with a single key"},
    {"record with one field, array too short", R"({"single":[]})",
     "invalid length 0, expected struct Single with 1 element at line 1 column 12",
     "invalid length 0, expected struct Single with 1 element"},
    {"record with one field, array form", R"({"single":[true]})", "={\"on\":true}",
     "={\"on\":true}"},
    {"any value kept", R"({"any":{"z":[1,-2,2.5,null,"s",{}],"a":true}})",
     R"(={"a":true,"z":[1,-2,2.5,null,"s",{}]})", R"(={"a":true,"z":[1,-2,2.5,null,"s",{}]})"},
    {"duplicate optional field", R"({"b":true,"b":true})",
     "duplicate field `b` at line 1 column 13", "=true"},
    {"syntax failure inside a field", R"({"b":tru})", "expected ident at line 1 column 9", nullptr},
    {"null for a defaulted any value", R"({"any":null})", "=null", "=null"},
    {"defaulted and optional: absent takes the default", R"({"late":{"second":"x"}})",
     R"(={"first":0,"second":"x","third":5})", R"(={"first":0,"second":"x","third":5})"},
    {"defaulted and optional: null is no value", R"({"late":{"second":"x","third":null}})",
     R"(={"first":0,"second":"x","third":null})", R"(={"first":0,"second":"x","third":null})"},
    {"array, length counts a defaulted field left out", R"({"late":[]})",
     "invalid length 1, expected struct Late with 3 elements at line 1 column 10",
     "invalid length 1, expected struct Late with 3 elements"},
    {"array, defaulted fields at both ends", R"({"late":[2,"x"]})",
     R"(={"first":2,"second":"x","third":5})", R"(={"first":2,"second":"x","third":5})"},
    // Internally tagged, object form.
    {"unit variant", R"({"media":{"type":"png"}})", R"(={"type":"png"})", R"(={"type":"png"})"},
    {"unit variant ignores every other member", R"({"media":{"x":1,"type":"png","mime":[5]}})",
     R"(={"type":"png"})", R"(={"type":"png"})"},
    {"struct variant, tag after the fields", R"({"media":{"mime":"a/b","x":{},"type":"other"}})",
     R"(={"type":"other","mime":"a/b"})", R"(={"type":"other","mime":"a/b"})"},
    {"struct variant field missing", R"({"media":{"type":"other"}})",
     "missing field `mime` at line 1 column 25", "missing field `mime`"},
    {"struct variant field of wrong type", R"({"media":{"mime":5,"type":"other"}})",
     "invalid type: integer `5`, expected a string at line 1 column 18",
     "invalid type: integer `5`, expected a string"},
    {"struct variant field twice", R"({"media":{"mime":"a","type":"other","mime":"b"}})",
     "duplicate field `mime` at line 1 column 42", R"(={"type":"other","mime":"b"})"},
    {"newtype variant with a defaulted field", R"({"media":{"type":"image","url":"u"}})",
     R"(={"type":"image","url":"u","width":0})", R"(={"type":"image","url":"u","width":0})"},
    {"newtype variant field missing", R"({"media":{"url":"u","type":"image","width":-1}})",
     "invalid value: integer `-1`, expected u32 at line 1 column 45",
     "invalid value: integer `-1`, expected u32"},
    {"members are well-formed before any is decoded",
     R"({"media":{"mime":5,"type":"other","x":tru}})", "expected ident at line 1 column 42",
     nullptr},
    {"no tag", R"({"media":{"mime":"a"}})", "missing field `type` at line 1 column 21",
     "missing field `type`"},
    {"tag twice", R"({"media":{"type":"png","type":"png"}})",
     "duplicate field `type` at line 1 column 29", R"(={"type":"png"})"},
    {"tag not a string", R"({"media":{"type":5}})",
     "invalid type: integer `5`, expected variant identifier at line 1 column 18",
     "invalid type: integer `5`, expected variant identifier"},
    {"tag an object", R"({"media":{"type":{}}})",
     "invalid type: map, expected variant identifier at line 1 column 17",
     "invalid type: map, expected variant identifier"},
    {"unknown tag, other case", R"({"media":{"type":"PNG"}})",
     "unknown variant `PNG`, expected one of `png`, `other`, `image` at line 1 column 22",
     "unknown variant `PNG`, expected one of `png`, `other`, `image`"},
    {"unknown tag fails before later members are read", R"({"media":{"type":"gif","x":tru}})",
     "unknown variant `gif`, expected one of `png`, `other`, `image` at line 1 column 22", nullptr},
    {"string for internally tagged", R"({"media":"png"})",
     "invalid type: string \"png\", expected internally tagged enum Media at line 1 column 14",
     "invalid type: string \"png\", expected internally tagged enum Media"},
    {"null for internally tagged, optional", R"({"media":null})", "=null", "=null"},
    // Internally tagged, array form.
    {"array, unit variant", R"({"media":["png"]})", R"(={"type":"png"})", R"(={"type":"png"})"},
    {"array, unit variant with more", R"({"media":["png",1,2]})",
     "invalid length 2, expected 0 elements in sequence at line 1 column 20",
     "invalid length 2, expected 0 elements in sequence"},
    {"array, struct variant", R"({"media":["other","a/b"]})", R"(={"type":"other","mime":"a/b"})",
     R"(={"type":"other","mime":"a/b"})"},
    {"array, struct variant too short", R"({"media":["other"]})",
     "invalid length 0, expected struct variant Media::Other with 1 element at line 1 column 18",
     "invalid length 0, expected struct variant Media::Other with 1 element"},
    {"array, struct variant too long", R"({"media":["other","a",2,3]})",
     "invalid length 3, expected 1 element in sequence at line 1 column 26",
     "invalid length 3, expected 1 element in sequence"},
    {"array, struct variant field of wrong type", R"({"media":["other",true]})",
     "invalid type: boolean `true`, expected a string at line 1 column 22",
     "invalid type: boolean `true`, expected a string"},
    {"array, newtype variant defaulted left out", R"({"media":["image","u"]})",
     R"(={"type":"image","url":"u","width":0})", R"(={"type":"image","url":"u","width":0})"},
    {"array, newtype variant too short", R"({"media":["image"]})",
     "invalid length 0, expected struct ImageInfo with 2 elements at line 1 column 18",
     "invalid length 0, expected struct ImageInfo with 2 elements"},
    {"array, newtype variant too long", R"({"media":["image","u",1,2]})",
     "invalid length 3, expected 2 elements in sequence at line 1 column 26",
     "invalid length 3, expected 2 elements in sequence"},
    {"empty array", R"({"media":[]})", "missing field `type` at line 1 column 11",
     "missing field `type`"},
    {"array, tag not a string", R"({"media":[null]})",
     "invalid type: null, expected variant identifier at line 1 column 14",
     "invalid type: null, expected variant identifier"},
    // Externally tagged with data.
    {"external unit variant", R"({"shape":"dot"})", "=\"dot\"", "=\"dot\""},
    {"external unit variant as a map", R"({"shape":{"dot":null}})", "=\"dot\"", "=\"dot\""},
    {"external unit variant with data", R"({"shape":{"dot":1}})",
     "invalid type: integer `1`, expected unit at line 1 column 17",
     "invalid type: integer `1`, expected unit"},
    {"external struct variant", R"({"shape":{"circle":{"r":1.5}}})", R"(={"circle":{"r":1.5}})",
     R"(={"circle":{"r":1.5}})"},
    {"external struct variant, array form", R"({"shape":{"circle":[2]}})",
     R"(={"circle":{"r":2.0}})", R"(={"circle":{"r":2.0}})"},
    {"external struct variant too short", R"({"shape":{"circle":[]}})",
     "invalid length 0, expected struct variant Shape::Circle with 1 element at line 1 column 21",
     "invalid length 0, expected struct variant Shape::Circle with 1 element"},
    {"external struct variant of wrong type", R"({"shape":{"circle":"x"}})",
     "invalid type: string \"x\", expected struct variant Shape::Circle at line 1 column 22",
     "invalid type: string \"x\", expected struct variant Shape::Circle"},
    {"external struct variant field missing", R"({"shape":{"circle":{}}})",
     "missing field `r` at line 1 column 21", "missing field `r`"},
    {"external newtype variant", R"({"shape":{"label":"hi"}})", R"(={"label":"hi"})",
     R"(={"label":"hi"})"},
    {"external newtype record", R"({"shape":{"box":[1,2]}})", R"(={"box":{"w":1,"h":2}})",
     R"(={"box":{"w":1,"h":2}})"},
    {"external newtype record too short", R"({"shape":{"box":[1]}})",
     "invalid length 1, expected struct Box with 2 elements at line 1 column 19",
     "invalid length 1, expected struct Box with 2 elements"},
    {"struct variant named by a string", R"({"shape":"circle"})",
     "invalid type: unit variant, expected struct variant at line 1 column 17",
     "invalid type: unit variant, expected struct variant"},
    {"newtype variant named by a string", R"({"shape":"label"})",
     "invalid type: unit variant, expected newtype variant at line 1 column 16",
     "invalid type: unit variant, expected newtype variant"},
    {"external, empty map", R"({"shape":{}})", "expected value at line 1 column 11",
     "invalid value: map, expected map with a single key"},
    {"external, second key", R"({"shape":{"dot":null,"x":1}})",
     "expected value at line 1 column 21", "invalid value: map, expected map with a single key"},
    {"external, neither string nor map", R"({"shape":[]})", "expected value at line 1 column 10",
     "invalid type: sequence, expected string or map"},
    {"external, unknown variant", R"({"shape":{"Dot":null}})",
     "unknown variant `Dot`, expected one of `dot`, `circle`, `label`, `box` at line 1 column 15",
     "unknown variant `Dot`, expected one of `dot`, `circle`, `label`, `box`"},
    {"external, text ends after the data", R"({"shape":{"label":"x")",
     "EOF while parsing an object at line 1 column 21", nullptr},
};

std::string member_outcome(std::string_view key, const std::string& whole) {
  // Cut the member `key` out of the record's text; check that the rest stayed empty.
  if (whole.empty() || whole[0] != '=') return whole;
  // The member under test is set to null in a parsed copy, and the copy must then equal the empty
  // record. A value that landed in a different member would show up here. The + 1 below skips the
  // "=" of kKindsEmpty.
  auto rest = JsonValue::parse(whole.substr(1));
  rest[std::string(key)] = nullptr;
  EXPECT_EQ(rest, JsonValue::parse(kKindsEmpty + 1));
  // The other members are null, so the first match is the member itself and not a key nested in
  // another one.
  auto pos = whole.find("\"" + std::string(key) + "\":");
  // The 3 covers the two quotes and the colon. For ={"s":"x","b":null and the key s, the match is
  // at 2 and the value starts at 2 + 1 + 3 = 6.
  auto start = pos + key.size() + 3;
  // The member's text runs to the comma or brace that ends it at depth zero.
  int depth = 0;
  bool in_string = false;
  std::size_t end = start;
  for (; end < whole.size(); ++end) {
    char c = whole[end];
    if (in_string) {
      // An escaped character is stepped over, so that \" does not look like the end of the string.
      if (c == '\\')
        ++end;
      else if (c == '"')
        in_string = false;
      continue;
    }
    // Commas and brackets count only outside strings. A closing bracket met at depth zero belongs
    // to the record itself, which ends the last member; one met deeper just lowers the depth, and
    // the search goes on.
    if (c == '"')
      in_string = true;
    else if (c == '[' || c == '{')
      ++depth;
    else if ((c == ']' || c == '}') && depth-- == 0)
      break;
    else if (c == ',' && depth == 0)
      break;
  }
  return "=" + whole.substr(start, end - start);
}

TEST(CodecRecord, KindTable) {
  for (const auto& c : kKindCases) {
    SCOPED_TRACE(c.label);
    // The input starts with a brace and a quote, so the name begins at index 2 and runs to the
    // next quote: {"u8":1} gives "u8".
    auto key_end = std::string_view(c.input).find('"', 2);
    auto key = std::string_view(c.input).substr(2, key_end - 2);
    EXPECT_EQ(member_outcome(key, outcome(from_text<Kinds>(c.input))), c.from_text);
    if (c.from_value) {
      EXPECT_EQ(member_outcome(key, outcome(from_value<Kinds>(JsonValue::parse(c.input)))),
                c.from_value);
    }
  }
}

// The constants hold results that several rows share. The failure comes without a position, as a
// JsonValue gives it; the text rows spell it out again with line and column.
constexpr const char* kNoMatch = "data did not match any variant of untagged enum Body";
constexpr const char* kPictureU = R"(={"body":{"source":{"type":"url","url":"u"}}})";
constexpr const char* kPictureUPng =
    R"(={"body":{"source":{"type":"url","url":"u"},"media_type":"image/png"}})";

// An untagged value is read to its end before any variant is tried, so a value that fits none is
// reported where it ends: in {"body":5} at column 9. The reasons why the single variants failed
// are not part of the message. For the same reason a syntax mistake further on, like the tru in a
// list of parts, is reported itself rather than as a value that matched nothing.
const Case kEnvelopeCases[] = {
    // Untagged: each variant tried in turn on the same value.
    {"untagged, a string is the first variant", R"({"body":"hi"})", R"(={"body":"hi"})",
     R"(={"body":"hi"})"},
    {"untagged, an empty string", R"({"body":""})", R"(={"body":""})", R"(={"body":""})"},
    {"untagged, a record with unknown keys dropped",
     R"({"body":{"media_type":"image/png","x":[1],"source":{"type":"url","url":"u"}}})",
     kPictureUPng, kPictureUPng},
    {"untagged, a part object with a source is a picture whatever its tag",
     R"({"body":{"type":"text","source":{"type":"url","url":"u"}}})", kPictureU, kPictureU},
    {"untagged, a part object without a source matches nothing",
     R"({"body":{"type":"text","text":"a"}})",
     "data did not match any variant of untagged enum Body at line 1 column 34", kNoMatch},
    {"untagged, a record in the array form", R"({"body":[{"type":"url","url":"u"},"image/png"]})",
     kPictureUPng, kPictureUPng},
    {"untagged, a record in the array form with null",
     R"({"body":[{"type":"url","url":"u"},null]})", kPictureU, kPictureU},
    {"untagged, a failed attempt leaves the value for the next",
     R"({"body":[{"type":"text","text":"a"},{"type":"image","source":{"type":"url","url":"u"}}]})",
     R"(={"body":[{"type":"text","text":"a"},{"type":"image","source":{"type":"url","url":"u"}}]})",
     R"(={"body":[{"type":"text","text":"a"},{"type":"image","source":{"type":"url","url":"u"}}]})"},
    {"untagged, an empty array is the last variant", R"({"body":[]})", R"(={"body":[]})",
     R"(={"body":[]})"},
    {"untagged, no variant takes a number", R"({"body":5})",
     "data did not match any variant of untagged enum Body at line 1 column 9", kNoMatch},
    {"untagged, a required one given null", R"({"note":{"content":null}})",
     "data did not match any variant of untagged enum Body at line 1 column 23", kNoMatch},
    {"untagged, a required one missing", R"({"note":{}})",
     "missing field `content` at line 1 column 10", "missing field `content`"},
    {"untagged, the text is checked before any attempt",
     R"({"body":[{"type":"text","text":"a"},tru]})", "expected ident at line 1 column 40", nullptr},
    {"untagged, unit, newtype and struct variants", R"({"spots":[null,3,{"r":1.5},[2.5]]})",
     R"(={"spots":[null,3,{"r":1.5},{"r":2.5}]})", R"(={"spots":[null,3,{"r":1.5},{"r":2.5}]})"},
    {"untagged, no variant takes a string", R"({"spots":["x"]})",
     "data did not match any variant of untagged enum Spot at line 1 column 13",
     "data did not match any variant of untagged enum Spot"},
    // Set-aside content: tags given as variant indexes.
    {"index tags inside an attempt",
     R"({"body":[{"type":1,"source":{"type":1,"handle":{"id":"h","medium":{"audio":{}}}}}]})",
     R"(={"body":[{"type":"image","source":{"type":"handle","handle":{"id":"h","medium":"audio"}}}]})",
     R"(={"body":[{"type":"image","source":{"type":"handle","handle":{"id":"h","medium":"audio"}}}]})"},
    {"an index past the last fails the attempt", R"({"body":[{"type":2,"text":"a"}]})",
     "data did not match any variant of untagged enum Body at line 1 column 31", kNoMatch},
    {"an index read directly is no identifier", R"({"source":{"type":0,"url":"u"}})",
     "invalid type: integer `0`, expected variant identifier at line 1 column 19",
     "invalid type: integer `0`, expected variant identifier"},
    {"an index among set-aside members",
     R"({"holder":{"type":"held","source":{"type":0,"url":"u"}}})",
     R"(={"holder":{"type":"held","source":{"type":"url","url":"u"}}})",
     R"(={"holder":{"type":"held","source":{"type":"url","url":"u"}}})"},
    {"an index first in the array form, a present zero written",
     R"({"holder":{"type":"held","source":[1,{"id":"h","medium":"other","size":0}]}})",
     R"(={"holder":{"type":"held","source":{"type":"handle","handle":{"id":"h","medium":"other","size":0}}}})",
     R"(={"holder":{"type":"held","source":{"type":"handle","handle":{"id":"h","medium":"other","size":0}}}})"},
    {"an index past the last", R"({"holder":{"type":"held","source":{"type":9,"url":"u"}}})",
     "invalid value: integer `9`, expected variant index 0 <= i < 2 at line 1 column 43",
     "invalid value: integer `9`, expected variant index 0 <= i < 2"},
    {"a negative index is no identifier", R"({"holder":{"type":"held","source":{"type":-1}}})",
     "invalid type: integer `-1`, expected variant identifier at line 1 column 44",
     "invalid type: integer `-1`, expected variant identifier"},
    {"a sum without index tags takes strings only, set aside too",
     R"({"holder":{"type":"held","media":{"type":0}}})",
     "invalid type: integer `0`, expected variant identifier at line 1 column 42",
     "invalid type: integer `0`, expected variant identifier"},
    // Set-aside content: enumerations read by name.
    {"a unit variant takes an empty map set aside",
     R"({"holder":{"type":"held","role":{"user":{}},"shape":{"dot":{}}}})",
     R"(={"holder":{"type":"held","role":"user","shape":"dot"}})",
     R"(={"holder":{"type":"held","role":"user","shape":"dot"}})"},
    {"a unit variant refuses an empty map read directly", R"({"medium":{"image":{}}})",
     "invalid type: map, expected unit at line 1 column 19", "invalid type: map, expected unit"},
    {"a unit variant refuses other data set aside",
     R"({"holder":{"type":"held","role":{"user":[]}}})",
     "invalid type: sequence, expected unit at line 1 column 40",
     "invalid type: sequence, expected unit"},
    {"neither string nor map set aside", R"({"holder":{"type":"held","role":5}})",
     "invalid type: integer `5`, expected string or map at line 1 column 33",
     "invalid type: integer `5`, expected string or map"},
    {"neither string nor map set aside, a sum with data",
     R"({"holder":{"type":"held","shape":[]}})",
     "invalid type: sequence, expected string or map at line 1 column 33",
     "invalid type: sequence, expected string or map"},
    {"an empty map set aside", R"({"holder":{"type":"held","role":{}}})",
     "invalid value: map, expected map with a single key at line 1 column 32",
     "invalid value: map, expected map with a single key"},
    {"two keys set aside, counted before the name is judged",
     R"({"holder":{"type":"held","role":{"x":1,"user":null}}})",
     "invalid value: map, expected map with a single key at line 1 column 32",
     "invalid value: map, expected map with a single key"},
    // Set-aside content: elements left over in a record's array form.
    {"elements left over set aside", R"({"holder":{"type":"held","box":[1,2,3]}})",
     "invalid length 3, expected 2 elements in sequence at line 1 column 38",
     "invalid length 3, expected 2 elements in sequence"},
    {"elements left over read directly", R"({"box":[1,2,3]})",
     "trailing characters at line 1 column 13",
     "invalid length 3, expected fewer elements in array"},
    // Aliases.
    {"alias keys read, main keys written", R"({"usage":{"input_tokens":3,"output_tokens":4}})",
     R"(={"usage":{"prompt_tokens":3,"completion_tokens":4}})",
     R"(={"usage":{"prompt_tokens":3,"completion_tokens":4}})"},
    {"main key and alias together", R"({"usage":{"prompt_tokens":1,"input_tokens":2}})",
     "duplicate field `prompt_tokens` at line 1 column 42", "duplicate field `prompt_tokens`"},
    {"alias twice", R"({"usage":{"input_tokens":1,"input_tokens":2}})",
     "duplicate field `prompt_tokens` at line 1 column 41",
     R"(={"usage":{"prompt_tokens":2,"completion_tokens":0}})"},
    // Left out when empty, beside fields written as null.
    {"nothing held, nothing written", "{}", "={}", "={}"},
    {"a list with elements is written", R"({"usage":{"notes":["a"]}})",
     R"(={"usage":{"prompt_tokens":null,"completion_tokens":0,"notes":["a"]}})",
     R"(={"usage":{"prompt_tokens":null,"completion_tokens":0,"notes":["a"]}})"},
    // Numbers.
    {"infinity written as null", R"({"f32":-1e39})", R"(={"f32":null})", R"(={"f32":null})"},
    {"a whole float for u64 is an integer in a value only", R"({"u64":4.0})",
     "invalid type: floating point `4.0`, expected u64 at line 1 column 10", R"(={"u64":4})"},
};

// Besides the table's outcomes, the JsonValue written for each record read holds what its
// text holds: the same members left out, the same nulls.
TEST(CodecRecord, EnvelopeTable) {
  for (const auto& c : kEnvelopeCases) {
    SCOPED_TRACE(c.label);
    auto text = from_text<test_records::Envelope>(c.input);
    EXPECT_EQ(outcome(text), c.from_text);
    // Rows that expect a failure have no record to write, so the two writers are compared only
    // after a successful read.
    if (text) {
      EXPECT_EQ(to_value(*text), JsonValue::parse(to_text(*text)));
    }
    if (c.from_value) {
      // The record read from the JsonValue is checked separately, because some rows succeed only
      // in this form, such as 4.0 for a u64.
      auto value = from_value<test_records::Envelope>(JsonValue::parse(c.input));
      EXPECT_EQ(outcome(value), c.from_value);
      if (value) {
        EXPECT_EQ(to_value(*value), JsonValue::parse(to_text(*value)));
      }
    }
  }
}

TEST(CodecRecord, NonFiniteFloatsWriteNull) {
  const double values[] = {std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()};
  for (double v : values) {
    SCOPED_TRACE(v);
    Kinds kinds;
    kinds.f64 = v;
    // The cast keeps infinity, its sign and NaN, so both members hold the same kind of value.
    kinds.f32 = static_cast<float>(v);
    auto text = to_text(kinds);
    // The two members are neighbours in the description, so one search covers both, and it also
    // shows that they are written as null and not left out.
    EXPECT_NE(text.find(R"("f32":null,"f64":null)"), std::string::npos) << text;
    auto value = to_value(kinds);
    EXPECT_TRUE(value["f32"].is_null());
    EXPECT_TRUE(value["f64"].is_null());
  }
}

TEST(CodecRecord, EmptyObjectGivesDefaultsAndNoValues) {
  auto kinds = from_text<Kinds>("{}");
  ASSERT_TRUE(kinds);
  // The table test trusts kKindsEmpty as the state of untouched members, so the constant itself is
  // checked here against a record read from "{}".
  EXPECT_EQ("=" + to_text(*kinds), kKindsEmpty);
  auto probe = from_text<Probe>(R"({"id":"a","level":1})");
  ASSERT_TRUE(probe);
  // 7 is the default of the description; the member's own initializer would have left 0.
  EXPECT_EQ(probe->count, 7u);
  EXPECT_EQ(probe->cache, std::vector<std::string>{"kept"});  // skipped: left as constructed
}

// Numbers converted from JavaScript: whole numbers up to 2^32-1 are unsigned, every other
// number is a float, so the integer kinds judge the form, not the value; u64 alone also takes
// the whole floats that are exact integers, since sizes and counts may pass 2^32-1.
TEST(CodecRecord, ValueNumberForms) {
  struct Row {
    const char* label;
    JsonValue value;
    const char* outcome;
  };
  // The rows are built as values because some of these forms cannot come from parsing plain text,
  // such as a signed 5. The whole floats are accepted up to 2^53 = 9007199254740992; beyond it a
  // double no longer holds every integer, so 9007199254740994.0 is refused though it is whole.
  // Negative zero counts as 0, and a u32 takes no float at all, not even 5.0.
  const Row rows[] = {
      {"unsigned", JsonValue{{"u64", 5u}}, "=5"},
      {"signed non-negative counts as unsigned", JsonValue{{"u64", 5}}, "=5"},
      {"whole float", JsonValue{{"u64", 4294967296.0}}, "=4294967296"},
      {"whole float at 2^53", JsonValue{{"u64", 9007199254740992.0}}, "=9007199254740992"},
      {"whole float past 2^53", JsonValue{{"u64", 9007199254740994.0}},
       "invalid type: floating point `9007199254740994.0`, expected u64"},
      {"negative zero", JsonValue{{"u64", -0.0}}, "=0"},
      {"fraction", JsonValue{{"u64", 1.5}}, "invalid type: floating point `1.5`, expected u64"},
      {"negative whole float", JsonValue{{"u64", -1.0}},
       "invalid type: floating point `-1.0`, expected u64"},
      {"whole float for u32", JsonValue{{"u32", 5.0}},
       "invalid type: floating point `5.0`, expected u32"},
      {"negative", JsonValue{{"u32", -1}}, "invalid value: integer `-1`, expected u32"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // The value is an object with one entry, and its key is the member that member_outcome has to
    // cut out.
    auto key = row.value.begin().key();
    EXPECT_EQ(member_outcome(key, outcome(from_value<Kinds>(row.value))), row.outcome);
  }
}

// Infinity of either sign is written as null, so the tables cannot tell the two apart and the
// member itself is examined here. -1e39 and 1e300 are both ordinary doubles outside the range of a
// float.
TEST(CodecRecord, F32OverflowKeepsItsSign) {
  auto low = from_text<Kinds>(R"({"f32":-1e39})");
  ASSERT_TRUE(low);
  EXPECT_EQ(*low->f32, -std::numeric_limits<float>::infinity());
  auto high = from_value<Kinds>(JsonValue{{"f32", 1e300}});
  ASSERT_TRUE(high);
  EXPECT_EQ(*high->f32, std::numeric_limits<float>::infinity());
}

TEST(CodecRecord, ValueInputIsMovedFrom) {
  JsonValue value{{"id", std::string(64, 'x')}, {"level", 1}};
  // The test looks at the record only. It makes no claim about what is left in value after the
  // move.
  auto probe = from_value<Probe>(std::move(value));
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->id, std::string(64, 'x'));
}

TEST(CodecRecord, WriterEscapesAndValueForm) {
  Probe probe;
  // The explicit length counts ten bytes: q, a quote, b, a backslash, the letter n, a line feed,
  // 0x01, 0x1f and the two bytes of one UTF-8 character. The backslash before a plain n checks
  // that it is not confused with an escaped line feed.
  probe.id = std::string("q\"b\\n\n\x01\x1f\xc3\xa9", 10);
  probe.level = 2;
  probe.items = {{"x", std::nullopt}};
  EXPECT_EQ(to_text(probe),
            "{\"id\":\"q\\\"b\\\\n\\n\\u0001\\u001f\xc3\xa9\",\"level\":2,\"note\":null,"
            "\"count\":0,\"items\":[{\"name\":\"x\",\"size\":null}]}");
  // The value form holds the same members (sorted by key) and reads back to the same record.
  auto value = to_value(probe);
  EXPECT_EQ(value, JsonValue::parse(to_text(probe)));
  auto again = from_value<Probe>(value);
  // The second record is compared through its text, which also shows that the sorted order of the
  // keys in the JsonValue does not matter for reading.
  ASSERT_TRUE(again);
  EXPECT_EQ(to_text(*again), to_text(probe));
}

TEST(CodecRecord, SumWritersAgreeAndReadBack) {
  using test_records::Media;
  using test_records::Shape;
  // The sums are built from C++ values here, so a mistake in writing cannot be hidden by a
  // matching mistake in reading, as it could in a round trip that starts from text.
  const std::pair<Media, const char*> media[] = {
      {test_records::Png{}, R"({"type":"png"})"},
      {test_records::Other{"a/b"}, R"({"type":"other","mime":"a/b"})"},
      {test_records::ImageInfo{"u", 3}, R"({"type":"image","url":"u","width":3})"},
  };
  for (const auto& [value, text] : media) {
    SCOPED_TRACE(text);
    EXPECT_EQ(to_text(value), text);
    EXPECT_EQ(to_value(value), JsonValue::parse(text));
    // outcome writes the value that was read back and also runs it through the layout writer, so
    // the sums are checked there too.
    EXPECT_EQ(outcome(from_value<Media>(to_value(value))), std::string("=") + text);
  }
  const std::pair<Shape, const char*> shapes[] = {
      {test_records::Dot{}, R"("dot")"},
      {test_records::Circle{0.5}, R"({"circle":{"r":0.5}})"},
      {std::string("x"), R"({"label":"x"})"},
      {test_records::Box{1, 2}, R"({"box":{"w":1,"h":2}})"},
  };
  for (const auto& [value, text] : shapes) {
    SCOPED_TRACE(text);
    EXPECT_EQ(to_text(value), text);
    EXPECT_EQ(to_value(value), JsonValue::parse(text));
    EXPECT_EQ(outcome(from_value<Shape>(to_value(value))), std::string("=") + text);
  }
}

// A type that holds itself is read as deep as the input goes, up to the nesting limit: text
// and values alike stop at the 128th array open at once instead of recursing on.
TEST(CodecRecord, SelfHoldingRecordStopsAtTheNestingLimit) {
  // The depth counts the arrays: nested(2) is [[]]. The brackets serve in turn as a Tree and as
  // its list of children, so any depth of at least 1 is a valid Tree apart from the limit.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(from_text<test_records::Tree>(nested(127)));
  EXPECT_TRUE(from_value<test_records::Tree>(JsonValue::parse(nested(127))));
  // 128 is the first depth past the limit and 1000 lies far beyond it. Both must fail at the 128th
  // bracket, column 128, which shows that reading stops there and does not go on to the innermost
  // array.
  for (int depth : {128, 1000}) {
    auto text = from_text<test_records::Tree>(nested(depth));
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), "recursion limit exceeded at line 1 column 128");
    auto value = from_value<test_records::Tree>(JsonValue::parse(nested(depth)));
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().message(), "recursion limit exceeded");
  }
}

// The ticket rows show where its messages come from: "5" lacks the "#" and fails with the kind's
// own text, and the reader adds only the position. In the array form the absent ticket takes the
// integer's default 0, which is then written through the named kind as "#0".
const Case kTallyCases[] = {
    {"all given", R"({"count":3,"position":4,"ticket":"#5"})",
     R"(={"count":3,"position":4,"ticket":"#5"})", R"(={"count":3,"position":4,"ticket":"#5"})"},
    {"array form, defaulted left out", "[18446744073709551615,0]",
     R"(={"count":18446744073709551615,"position":0,"ticket":"#0"})",
     R"(={"count":18446744073709551615,"position":0,"ticket":"#0"})"},
    {"negative usize", R"({"count":-1,"position":0})",
     "invalid value: integer `-1`, expected usize at line 1 column 11",
     "invalid value: integer `-1`, expected usize"},
    {"fraction for usize", R"({"count":0,"position":1.5})",
     "invalid type: floating point `1.5`, expected usize at line 1 column 25",
     "invalid type: floating point `1.5`, expected usize"},
    {"string for usize", R"({"count":"1","position":0})",
     "invalid type: string \"1\", expected usize at line 1 column 12",
     "invalid type: string \"1\", expected usize"},
    {"whole float for usize is an integer in a value only",
     R"({"count":4294967296.0,"position":0})",
     "invalid type: floating point `4294967296.0`, expected usize at line 1 column 21",
     R"(={"count":4294967296,"position":0,"ticket":"#0"})"},
    {"the as kind's own message", R"({"count":0,"position":0,"ticket":"5"})",
     "ticket parsing failed: 5 at line 1 column 36", "ticket parsing failed: 5"},
    {"the as kind's wrong type", R"({"ticket":5,"count":0,"position":0})",
     "invalid type: integer `5`, expected a ticket at line 1 column 11",
     "invalid type: integer `5`, expected a ticket"},
    {"missing usize", R"({"count":1})", "missing field `position` at line 1 column 11",
     "missing field `position`"},
};

TEST(CodecRecord, UsizeAndAsKindTable) {
  run_cases<test_records::Tally>(kTallyCases, std::size(kTallyCases));
  // The members are set as plain integers, so the string "#9" in the result must come from the
  // writer of the named kind.
  test_records::Tally tally{{7}, 8, 9};
  EXPECT_EQ(to_value(tally), JsonValue::parse(R"({"count":7,"position":8,"ticket":"#9"})"));
}

template <class T>
std::string pretty_of(const char* text) {
  auto value = from_text<T>(text);
  // Returning the message makes a row whose input is refused show the reason in the failed
  // comparison.
  if (!value) return value.error().message();
  return vornek::codec::to_pretty_text(*value);
}

// The pretty layout itself: a line per member and element, two spaces per open container, ": "
// after names, "[]" and "{}" for empty containers, no line feed at the end.
TEST(CodecRecord, PrettyLayout) {
  struct Row {
    const char* label;
    // One instance of pretty_of per record type gives plain functions with the same signature, so
    // rows about different types fit into one table.
    std::string (*pretty)(const char*);
    const char* input;
    const char* expected;
  };
  // The output follows the order of the descriptions and not that of the input. Members of a plain
  // JsonValue are sorted by key instead, so "any" shows "a" before "z". The empty containers
  // inside it stay on one line as [] and {}, with no line break between the brackets.
  const Row rows[] = {
      {"record with an empty list", &pretty_of<Probe>, R"({"id":"a","level":1})",
       "{\n  \"id\": \"a\",\n  \"level\": 1,\n  \"note\": null,\n  \"count\": 7,\n"
       "  \"items\": []\n}"},
      {"nested records in a list", &pretty_of<Probe>,
       R"({"id":"a","level":1,"items":[{"name":"x","size":5},{"name":"y"}]})",
       "{\n  \"id\": \"a\",\n  \"level\": 1,\n  \"note\": null,\n  \"count\": 7,\n"
       "  \"items\": [\n    {\n      \"name\": \"x\",\n      \"size\": 5\n    },\n"
       "    {\n      \"name\": \"y\",\n      \"size\": null\n    }\n  ]\n}"},
      {"sums of each form and a JSON value", &pretty_of<test_records::Envelope>,
       R"({"spots":[null,3,{"r":0.5}],"holder":{"type":"held","shape":"dot"},)"
       R"("source":{"type":"url","url":"u"},"body":{"source":{"type":"url","url":"v"}},)"
       R"("box":{"w":1,"h":2},"f32":0.1})",
       "{\n  \"body\": {\n    \"source\": {\n      \"type\": \"url\",\n"
       "      \"url\": \"v\"\n    }\n  },\n  \"spots\": [\n    null,\n    3,\n"
       "    {\n      \"r\": 0.5\n    }\n  ],\n  \"source\": {\n    \"type\": \"url\",\n"
       "    \"url\": \"u\"\n  },\n  \"holder\": {\n    \"type\": \"held\",\n"
       "    \"shape\": \"dot\"\n  },\n  \"box\": {\n    \"w\": 1,\n    \"h\": 2\n  },\n"
       "  \"f32\": 0.1\n}"},
      {"externally tagged data and a JSON value", &pretty_of<test_records::Kinds>,
       R"({"shape":{"circle":{"r":1}},"any":{"z":[1,{}],"a":[]},"map":{"k":1},"role":"user"})",
       "{\n  \"s\": null,\n  \"b\": null,\n  \"u8\": null,\n  \"u32\": null,\n"
       "  \"u64\": null,\n  \"f32\": null,\n  \"f64\": null,\n  \"map\": {\n"
       "    \"k\": 1\n  },\n  \"list\": null,\n  \"role\": \"user\",\n"
       "  \"single\": null,\n  \"any\": {\n    \"a\": [],\n    \"z\": [\n      1,\n"
       "      {}\n    ]\n  },\n  \"media\": null,\n  \"shape\": {\n    \"circle\": {\n"
       "      \"r\": 1.0\n    }\n  },\n  \"late\": null\n}"},
      {"custom kinds write their compact token", &pretty_of<test_records::Blob>,
       R"({"name":"a","data":"00ff","parts":["ab"]})",
       "{\n  \"name\": \"a\",\n  \"data\": \"00ff\",\n  \"extra\": null,\n"
       "  \"parts\": [\n    \"ab\"\n  ]\n}"},
      {"a bare sum", &pretty_of<test_records::Media>, R"({"type":"png"})",
       "{\n  \"type\": \"png\"\n}"},
      {"a bare list", &pretty_of<std::vector<std::uint32_t>>, "[]", "[]"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(row.pretty(row.input), row.expected);
  }
}

// The joined names end a message such as "unknown variant `PNG`, expected one of `png`, `other`,
// `image`". The wording depends on the count: one name stands alone, two are joined with "or", and
// three are listed after "one of". The second argument limits how many names of the array are
// used.
TEST(CodecRecord, VariantNamesJoin) {
  std::string_view names[] = {"a", "b", "c"};
  EXPECT_EQ(vornek::codec::join_variant_names(names, 1), "`a`");
  EXPECT_EQ(vornek::codec::join_variant_names(names, 2), "`a` or `b`");
  EXPECT_EQ(vornek::codec::join_variant_names(names, 3), "one of `a`, `b`, `c`");
}

}  // namespace

}  // namespace record_test
