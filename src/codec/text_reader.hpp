#pragma once
// TextReader: reads JSON text (UTF-8) one token at a time for the field kinds of record.hpp.
// It never builds a tree of the whole input: the kinds pull what they need, so failures come
// out in text order, each placed at the line and column where the reader stood.
//
// Depth: arrays and objects that are read nest at most 127 deep, the outermost value being the
// first level; opening a 128th fails with "recursion limit exceeded" at that bracket. What a
// skipped value (the value of an unknown key, or any value skip() drops) may do is a read
// option, ReadOptions::skipped_depth:
// - SkippedDepth::Counted (the default): a skipped value's levels count like read ones, so 128
//   open at once fail even inside it.
// - SkippedDepth::Unbounded: a skipped value may nest at any depth. It is still checked as JSON
//   in full, with the usual failures and places, and its levels add nothing to the count of
//   what is read after it. This is what a JsonValue input does too, which never refuses a value
//   it drops.
// skip() keeps its open brackets in a list of its own rather than recursing, so no depth of
// text can exhaust the stack; take_any() recurses, but only as deep as the count allows.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/error.hpp"
#include "codec/fwd.hpp"
#include "codec/scalar.hpp"

namespace vornek::codec {

//! Whether the levels of a skipped value count toward the reader's depth limit.
enum class SkippedDepth : std::uint8_t {
  Counted,    //!< 128 arrays or objects open at once fail, inside a skipped value too
  Unbounded,  //!< a skipped value may nest at any depth; it is checked as JSON all the same
};

//! Lists of floats found in a text ahead of reading it, so that the many numbers of a large
//! reply (an embeddings answer) can be converted on several threads: see pre_read_floats().
struct PreReadFloats {
  struct List {
    std::size_t open = 0;  //!< the place of its "["
    std::size_t end = 0;   //!< just past its "]"
    std::vector<double> values;
  };
  std::string_view text;    //!< the text they were found in; a reader of any other ignores them
  std::vector<List> lists;  //!< by `open`, ascending
};

//! How one call of the text entry point reads its input.
struct ReadOptions {
  SkippedDepth skipped_depth = SkippedDepth::Counted;
  //! When set, a list of floats that opens at a place found there takes its values from there
  //! instead of converting its numbers again; what is read, and every failure, stay the same.
  const PreReadFloats* pre_read = nullptr;
};

class TextReader {
 public:
  static constexpr bool kFromText = true;
  //! Most arrays and objects open at once; opening one more fails.
  static constexpr int kMaxDepth = 127;

  explicit TextReader(std::string_view text, ReadOptions options = {})
      : text_(text), options_(options) {}

  const ReadOptions& options() const { return options_; }

  //! The type of the next value, after white space; fails at the end or on no value start.
  std::expected<Token, CodecError> peek();
  //! Reads the next value, which peek() said is not an array or object.
  std::expected<Scalar, CodecError> scalar();
  //! The number at the reader's place, read and consumed, when it is one with a fraction or an
  //! exponent that reads as a double; otherwise nothing, and nothing consumed. What it reads
  //! scalar() would read to the same value: a list of floats reads faster through it, and any
  //! other text (integers, whose conversion differs, and every failure) goes the general way.
  std::optional<double> plain_float();

  //! The values of the list of floats that opens at the reader's place (peek() said Array), when
  //! options().pre_read found one there for this text; null otherwise.
  const PreReadFloats::List* pre_read_here() const;
  //! After begin_array() of the list pre_read_here() gave: stands past its "]", as end_array()
  //! would after reading its elements.
  void end_pre_read(const PreReadFloats::List& list) {
    pos_ = list.end;
    --depth_;
  }
  //! The lists whose "[" lies in [from, to) that read_list would read through plain_float()
  //! alone: "[", then plain floats separated by commas, with white space between, then "]".
  //! Anything else there (an empty list, a string that happens to hold brackets) is no list of
  //! these; a list that begins before `to` is followed past it. Ranges that split a text give,
  //! put together in order, the lists of the whole text. Never fails.
  static std::vector<PreReadFloats::List> pre_read_floats(std::string_view text, std::size_t from,
                                                          std::size_t to);

  //! Consumes "[" (peek() said Array) or fails with the recursion limit.
  std::expected<void, CodecError> begin_array();
  //! True when another element follows (its separator consumed); false before "]".
  std::expected<bool, CodecError> next_element();
  //! Consumes "]"; another element there fails with "trailing characters".
  std::expected<void, CodecError> end_array();
  //! Elements a value array holds; text does not say, so none.
  std::optional<std::size_t> array_size() const { return std::nullopt; }

  std::expected<void, CodecError> begin_object();
  //! The next key with its escapes decoded, or none before "}".
  std::expected<std::optional<std::string>, CodecError> next_key();
  //! Consumes the colon between a key and its value.
  std::expected<void, CodecError> begin_value();
  std::expected<void, CodecError> end_object();

  //! Reads and drops one well-formed value; how deep it may nest is options().skipped_depth.
  //! Its levels are gone once it is read: the depth after it is the depth before it.
  std::expected<void, CodecError> skip();
  //! Reads one value as a JsonValue; a repeated key keeps its later value.
  std::expected<JsonValue, CodecError> take_any();
  //! After the top-level value: only white space may remain.
  std::expected<void, CodecError> finish();

  //! A place in the text to come back to: where the reader stands, and how deep.
  struct Bookmark {
    std::size_t pos;
    int depth;
  };
  //! Where the reader stands now (after a key, or at an element), to read from there later.
  Bookmark bookmark() const { return {pos_, depth_}; }
  //! A reader standing at `at` in the same text, at the same depth and with the same options:
  //! it reads again what this reader read (or skipped) from there, and its failures carry their
  //! places in the text. What it reads is set-aside content (see set_aside()). Content skipped
  //! when it was set aside is held to the depth limit when the replay reads it.
  TextReader replay(Bookmark at) const {
    TextReader again(text_, options_);
    again.pos_ = at.pos;
    again.depth_ = at.depth;
    again.set_aside_ = true;
    return again;
  }
  //! The same as replay(): reading text never uses it up, so an attempt may read it again.
  TextReader replay_keeping(Bookmark at) const { return replay(at); }
  //! True when the reader reads content that was set aside to be read later (the members of an
  //! internally tagged object, the value an untagged enumeration tries its variants on), and
  //! everything nested in it. Such content was already read once, so it is well-formed.
  bool set_aside() const { return set_aside_; }
  //! The members of the object ahead (peek() said Object), counted by reading ahead without
  //! moving; meant for set-aside content, whose text is known to be well-formed.
  std::size_t object_size() const;

  //! Places an error that has no position yet at the reader's current place.
  CodecError locate(CodecError error) const;
  //! A syntax failure at the next byte that is not white space.
  CodecError syntax_here(CodecError::Kind kind);

 private:
  std::unexpected<CodecError> fail(CodecError::Kind kind, std::size_t at) const;
  //! Line and column of the place just before byte `end`.
  TextPosition position_of(std::size_t end) const;
  void skip_white();
  bool at_end() const { return pos_ >= text_.size(); }
  std::expected<void, CodecError> open(char bracket);
  //! next_element() and next_key() for a container whose "no element read yet" is `first`.
  std::expected<bool, CodecError> next_element_in(bool& first);
  std::expected<bool, CodecError> next_key_in(bool& first, std::string& key);
  std::expected<void, CodecError> read_string(std::string& out);
  std::expected<void, CodecError> read_hex_escape(std::string& out);
  std::expected<unsigned, CodecError> read_hex4();
  std::expected<void, CodecError> read_number(Scalar& out);
  std::expected<void, CodecError> read_ident(std::string_view rest);

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  bool set_aside_ = false;
  ReadOptions options_;
  bool first_[kMaxDepth + 1] = {};  //!< per open container: no element read yet
};

}  // namespace vornek::codec
