// The YAML form of prompt files. yaml-cpp's event parser feeds a flat list of events (no node
// tree): anchored nodes are read again through their aliases only where a value is used, the
// text that aliases bring in is bounded, and nesting is counted while parsing. yaml-cpp's
// emitter writes the files; which strings it must quote, and the literal blocks, are ours.

#include <yaml-cpp/emitter.h>
#include <yaml-cpp/emittermanip.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <limits>
#include <sstream>
#include <utility>

#include "codec/error.hpp"
#include "common/hex_digit.hpp"
#include "common/utf8.hpp"
#include "prompts/prompt_file.hpp"

namespace vornek::prompts {

std::string YamlError::message() const {
  if (!position) return text;
  return fmt::format("{} at line {} column {}", text, position->line, position->column);
}

namespace {

// Collections may nest this deep, the root counting as the first level.
constexpr std::size_t kYamlMaxDepth = 128;

YamlError yaml_error_at(std::string text, const YAML::Mark& mark) {
  YamlError error{std::move(text), std::nullopt};
  if (!mark.is_null() && mark.line >= 0 && mark.column >= 0)
    error.position = YamlError::Position{static_cast<std::size_t>(mark.line) + 1,
                                         static_cast<std::size_t>(mark.column) + 1};
  return error;
}

// Where the text after `before` starts, placed as yaml-cpp places its marks: lines and characters
// counted from 1, after a byte order mark.
YamlError::Position yaml_position_after(std::string_view before) {
  if (before.starts_with("\xef\xbb\xbf")) before.remove_prefix(3);
  const std::size_t line_break = before.rfind('\n');
  const std::string_view line =
      line_break == std::string_view::npos ? before : before.substr(line_break + 1);
  const auto starts_character = [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  };
  return YamlError::Position{
      static_cast<std::size_t>(std::ranges::count(before, '\n')) + 1,
      static_cast<std::size_t>(std::ranges::count_if(line, starts_character)) + 1};
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// ---- What plain scalars mean to a reader -----------------------------------------------------

bool yaml_null_word(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// YAML 1.2 knows true and false; readers of YAML 1.1 also take these short and word forms.
bool yaml_bool_word(std::string_view s, bool with_yaml11_words) {
  static constexpr std::array<std::string_view, 6> kCore = {"true",  "True",  "TRUE",
                                                            "false", "False", "FALSE"};
  static constexpr std::array<std::string_view, 16> kOld = {"y",  "Y",   "yes", "Yes", "YES", "n",
                                                            "N",  "no",  "No",  "NO",  "on",  "On",
                                                            "ON", "off", "Off", "OFF"};
  if (std::find(kCore.begin(), kCore.end(), s) != kCore.end()) return true;
  return with_yaml11_words && std::find(kOld.begin(), kOld.end(), s) != kOld.end();
}

bool all_of_chars(std::string_view s, bool (*accept)(char)) {
  return !s.empty() && std::all_of(s.begin(), s.end(), accept);
}
bool is_decimal_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_octal_digit(char c) {
  return c >= '0' && c <= '7';
}
bool is_hex_digit(char c) {
  return common::hex_digit_value(c) >= 0;
}

std::string_view without_sign(std::string_view s) {
  return !s.empty() && (s[0] == '-' || s[0] == '+') ? s.substr(1) : s;
}

// The integers of the YAML 1.2 core schema: decimal with a sign, 0o octal, 0x hexadecimal.
bool yaml_core_int(std::string_view s) {
  if (s.starts_with("0o")) return all_of_chars(s.substr(2), is_octal_digit);
  if (s.starts_with("0x")) return all_of_chars(s.substr(2), is_hex_digit);
  return all_of_chars(without_sign(s), is_decimal_digit);
}

// The floats of the YAML 1.2 core schema, infinities and NaN included.
bool yaml_core_float(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  std::string_view t = without_sign(s);
  if (t == ".inf" || t == ".Inf" || t == ".INF") return true;
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < t.size() && is_decimal_digit(t[i])) ++i;
    return i - from;
  };
  const std::size_t whole = digits();
  std::size_t fraction = 0;
  if (i < t.size() && t[i] == '.') {
    ++i;
    fraction = digits();
  }
  if (whole == 0 && fraction == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    if (digits() == 0) return false;
  }
  return i == t.size();
}

// What else a YAML 1.1 reader may take for a number (or a date): a sign, then a digit or a dot
// and a digit, then only characters of number forms (0b, 0x, 1_000, 1:30, 2001-12-14). Wider
// than the exact forms; quoting a few strings more costs nothing.
bool yaml_loose_number(std::string_view s) {
  const std::string_view t = without_sign(s);
  if (t.empty()) return false;
  if (!is_decimal_digit(t[0]) && !(t[0] == '.' && t.size() > 1 && is_decimal_digit(t[1])))
    return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return is_decimal_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
           c == '.' || c == ':' || c == '+' || c == '-';
  });
}

// ---- Reading: the events of one document ------------------------------------------------------

enum class YamlEventKind : std::uint8_t { Null, Scalar, Alias, SequenceStart, MapStart, End };

struct YamlEvent {
  YamlEventKind kind = YamlEventKind::Null;
  bool plain = false;  //!< a scalar without tag or quotes: may read as null, boolean or number
  YAML::Mark mark;
  //! A scalar's text in the recorder's arena; for a collection, the arena text of everything
  //! inside it.
  std::size_t text_at = 0;
  std::size_t text_size = 0;
  std::size_t tag_at = 0;  //!< an explicit tag ("!user"), in the arena
  std::size_t tag_size = 0;
  //! SequenceStart and MapStart: the index just past the matching End; Alias: the index of the
  //! anchored node's first event.
  std::size_t link = 0;
};

// Thrown from the event handler to stop yaml-cpp's parser; caught in from_yaml.
struct YamlParseStop {
  YamlError error;
};

class YamlEventRecorder final : public YAML::EventHandler {
 public:
  // yaml-cpp's marks count from after a byte order mark.
  explicit YamlEventRecorder(std::string_view source)
      : source_(source.starts_with("\xef\xbb\xbf") ? source.substr(3) : source) {}

  const std::vector<YamlEvent>& events() const { return events_; }
  std::string_view arena_text(std::size_t at, std::size_t size) const {
    return std::string_view(arena_).substr(at, size);
  }

  void OnDocumentStart(const YAML::Mark&) override {
    if (document_seen_)
      throw YamlParseStop{
          {"deserializing from YAML containing more than one document is not supported", {}}};
    document_seen_ = true;
  }
  void OnDocumentEnd() override {}

  // yaml-cpp reports a plain "~", "null", "Null" or "NULL" as it reports an empty node; the
  // word is taken back from the text, so that it stays a scalar with that text (a name "~" is
  // "~"; where a collection is expected it is a null, not an empty one).
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    const std::string_view word = null_word_at(mark, node_begins());
    if (word.empty()) {
      anchor_complete(anchor, push(YamlEvent{.kind = YamlEventKind::Null, .mark = mark}));
      return;
    }
    YamlEvent event{.kind = YamlEventKind::Scalar, .plain = true, .mark = mark};
    event.text_at = arena_.size();
    event.text_size = word.size();
    arena_ += word;
    anchor_complete(anchor, push(event));
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    if (anchor >= anchors_.size() || !anchors_[anchor].complete)
      // The alias stands inside its own anchored node: endless nesting.
      throw YamlParseStop{yaml_error_at("recursion limit exceeded", mark)};
    node_begins();
    push(YamlEvent{.kind = YamlEventKind::Alias, .mark = mark, .link = anchors_[anchor].node});
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    // yaml-cpp marks an untagged plain scalar "?" and an untagged quoted one "!".
    node_begins();
    if (tag != "?") refuse_unclosed_quotes(mark);
    YamlEvent event{.kind = YamlEventKind::Scalar, .plain = tag == "?", .mark = mark};
    store_tag(event, tag);
    event.text_at = arena_.size();
    append_as_utf8(value);
    event.text_size = arena_.size() - event.text_at;
    anchor_complete(anchor, push(event));
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(YamlEventKind::SequenceStart, mark, tag, anchor);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(YamlEventKind::MapStart, mark, tag, anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  struct OpenCollection {
    std::size_t event;
    YAML::anchor_t anchor;
    std::size_t children = 0;  //!< of a mapping: keys and values alternate
  };
  struct Anchored {
    std::size_t node = 0;
    bool complete = false;
  };

  // yaml-cpp gives the escapes \N and \_ of a double-quoted scalar (next line, no-break space)
  // as the single bytes 0x85 and 0xA0, not as UTF-8. Every other byte of its scalars comes from
  // the text, which is UTF-8, or from an escape that it does encode: a lone 0x85 or 0xA0 can
  // only be one of those two, and is encoded here.
  void append_as_utf8(std::string_view value) {
    while (const std::optional<common::Utf8Fault> fault = common::utf8_fault(value)) {
      const std::size_t length = fault->length.value_or(value.size() - fault->index);
      arena_ += value.substr(0, fault->index);
      const auto byte = static_cast<unsigned char>(value[fault->index]);
      if (length == 1 && (byte == 0x85 || byte == 0xA0)) arena_ += '\xc2';
      arena_ += value.substr(fault->index, length);
      value.remove_prefix(fault->index + length);
    }
    arena_ += value;
  }

  // Counts a node into its parent; true when it is a mapping's key.
  bool node_begins() {
    if (open_.empty()) return false;
    OpenCollection& parent = open_.back();
    const bool key =
        events_[parent.event].kind == YamlEventKind::MapStart && parent.children % 2 == 0;
    ++parent.children;
    return key;
  }

  // The null word at a node's mark, or "" when the node is empty: the mark of an empty value is
  // that of the token after it, which may be the next key, named null (then followed by ':').
  std::string_view null_word_at(const YAML::Mark& mark, bool key) const {
    const std::string_view rest = node_text_at(mark);
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    for (const std::string_view word : {"~", "null", "Null", "NULL"}) {
      if (!rest.starts_with(word)) continue;
      std::string_view after = rest.substr(word.size());
      if (!after.empty() && !blank(after[0]) && after[0] != '\n' && after[0] != '\r' &&
          after[0] != ',' && after[0] != ']' && after[0] != '}' && after[0] != ':')
        return {};
      while (!after.empty() && blank(after[0])) after.remove_prefix(1);
      if (!key && after.starts_with(':') &&
          (after.size() == 1 || blank(after[1]) || after[1] == '\n' || after[1] == '\r'))
        return {};
      return word;
    }
    return {};
  }

  // The text from a node's mark on, after the node's properties (an anchor, a tag), which the
  // mark stands before.
  std::string_view node_text_at(const YAML::Mark& mark) const {
    if (mark.is_null() || mark.pos < 0 || static_cast<std::size_t>(mark.pos) >= source_.size())
      return {};
    std::string_view rest = source_.substr(static_cast<std::size_t>(mark.pos));
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    for (int properties = 0; properties < 2 && !rest.empty() && (rest[0] == '&' || rest[0] == '!');
         ++properties) {
      std::size_t end = 0;
      while (end < rest.size() && !blank(rest[end]) && rest[end] != '\n') ++end;
      while (end < rest.size() && blank(rest[end])) ++end;
      rest.remove_prefix(end);
    }
    return rest;
  }

  // yaml-cpp takes a quoted scalar that the text's end cuts off after a line break for one that
  // ends there: a file cut short inside a quoted text would read as if it were whole. Such a
  // scalar fails here as yaml-cpp fails it when no line break comes before the end.
  void refuse_unclosed_quotes(const YAML::Mark& mark) const {
    const std::string_view text = node_text_at(mark);
    if (text.empty() || (text[0] != '"' && text[0] != '\'')) return;
    const char quote = text[0];
    for (std::size_t at = 1; at < text.size(); ++at) {
      if (quote == '"' && text[at] == '\\') {
        ++at;  // an escape: the next byte is not the closing quote
      } else if (text[at] == quote) {
        if (quote == '"' || at + 1 >= text.size() || text[at + 1] != '\'') return;
        ++at;  // '' in a single-quoted scalar is a quote
      }
    }
    throw YamlParseStop{YamlError{"illegal EOF in scalar", yaml_position_after(source_)}};
  }

  std::size_t push(const YamlEvent& event) {
    events_.push_back(event);
    return events_.size() - 1;
  }

  void store_tag(YamlEvent& event, const std::string& tag) {
    if (tag == "?" || tag == "!") return;
    event.tag_at = arena_.size();
    event.tag_size = tag.size();
    arena_ += tag;
  }

  // From now on aliases may use the node.
  void anchor_complete(YAML::anchor_t anchor, std::size_t event) {
    if (anchor == YAML::NullAnchor) return;
    if (anchor >= anchors_.size()) anchors_.resize(anchor + 1);
    anchors_[anchor] = Anchored{event, true};
  }

  void open(YamlEventKind kind, const YAML::Mark& mark, const std::string& tag,
            YAML::anchor_t anchor) {
    if (open_.size() + 1 > kYamlMaxDepth)
      throw YamlParseStop{yaml_error_at("recursion limit exceeded", mark)};
    node_begins();
    YamlEvent event{.kind = kind, .mark = mark};
    store_tag(event, tag);
    if (anchor != YAML::NullAnchor) {
      // Known from here on, but an alias met before the node ends is one inside it.
      if (anchor >= anchors_.size()) anchors_.resize(anchor + 1);
      anchors_[anchor] = Anchored{};
    }
    open_.push_back(OpenCollection{push(event), anchor});
    // A collection's text_at and text_size span the arena text of everything inside it.
    events_.back().text_at = arena_.size();
  }

  void close() {
    const OpenCollection done = open_.back();
    open_.pop_back();
    push(YamlEvent{.kind = YamlEventKind::End, .mark = YAML::Mark()});
    YamlEvent& start = events_[done.event];
    start.link = events_.size();
    start.text_size = arena_.size() - start.text_at;
    anchor_complete(done.anchor, done.event);
  }

  std::string_view source_;
  std::vector<YamlEvent> events_;
  std::string arena_;
  std::vector<OpenCollection> open_;
  std::vector<Anchored> anchors_;  //!< by yaml-cpp's anchor number (from 1)
  bool document_seen_ = false;
};

// ---- Reading: the prompt file from the events -------------------------------------------------

class PromptYamlReader {
 public:
  template <class T>
  using Read = std::expected<T, YamlError>;

  PromptYamlReader(const YamlEventRecorder& doc, std::uint64_t alias_budget)
      : doc_(doc), events_(doc.events()), alias_budget_(alias_budget) {}

  Read<PromptFile> read_file() {
    auto root = resolve(0);
    if (!root) return std::unexpected(root.error());
    const YamlEvent& node = events_[*root];
    if (is_empty(node)) return std::unexpected(yaml_error_at("missing field `prompts`", node.mark));
    if (node.kind != YamlEventKind::MapStart)
      return std::unexpected(wrong_type(node, "struct PromptFile", node.mark));
    PromptFile file;
    bool seen = false;
    for (std::size_t key = *root + 1; key + 1 < node.link;) {
      const std::size_t value = after(key);
      auto name = read_key(key);
      if (!name) return std::unexpected(name.error());
      if (*name == "prompts") {
        if (seen)
          return std::unexpected(yaml_error_at("duplicate field `prompts`", events_[key].mark));
        seen = true;
        auto prompts = read_prompts(value);
        if (!prompts) return std::unexpected(prompts.error());
        file.prompts = std::move(*prompts);
      }
      key = after(value);
    }
    if (!seen) return std::unexpected(yaml_error_at("missing field `prompts`", node.mark));
    return file;
  }

 private:
  // The node an event stands for: an alias becomes its anchored node, whose own text (its
  // scalars and tags, and one per event) is charged to the budget first. Aliases inside that
  // node are charged when they are read in turn, so what a read costs stays within the budget
  // however the anchors nest.
  Read<std::size_t> resolve(std::size_t at) {
    const YamlEvent& event = events_[at];
    if (event.kind != YamlEventKind::Alias) return at;
    const YamlEvent& target = events_[event.link];
    const std::size_t event_count = after(event.link) - event.link;
    const std::uint64_t weight = saturating_add(target.text_size, event_count);
    if (weight > alias_budget_)
      return std::unexpected(yaml_error_at("repetition limit exceeded", event.mark));
    alias_budget_ -= weight;
    return event.link;
  }

  // The event after a node, its value skipped whole: an alias is one event and is never
  // followed here.
  std::size_t after(std::size_t at) const {
    const YamlEvent& event = events_[at];
    if (event.kind == YamlEventKind::SequenceStart || event.kind == YamlEventKind::MapStart)
      return event.link;
    return at + 1;
  }

  std::string_view text_of(const YamlEvent& event) const {
    return doc_.arena_text(event.text_at, event.text_size);
  }
  std::string_view tag_of(const YamlEvent& event) const {
    return doc_.arena_text(event.tag_at, event.tag_size);
  }

  // Nothing written: an empty node, which stands for an empty collection where one is expected.
  bool is_empty(const YamlEvent& event) const {
    return event.kind == YamlEventKind::Null ||
           (event.kind == YamlEventKind::Scalar && event.plain && event.text_size == 0);
  }

  bool is_null(const YamlEvent& event) const {
    return event.kind == YamlEventKind::Null ||
           (event.kind == YamlEventKind::Scalar && event.plain && yaml_null_word(text_of(event)));
  }

  // How a type failure names the value it found.
  std::string describe(const YamlEvent& event) const {
    switch (event.kind) {
      case YamlEventKind::SequenceStart:
        return "sequence";
      case YamlEventKind::MapStart:
        return "map";
      case YamlEventKind::Null:
        return "null";
      default:
        break;
    }
    const std::string_view text = text_of(event);
    if (event.plain) {
      if (yaml_null_word(text)) return "null";
      if (yaml_bool_word(text, false)) return fmt::format("boolean `{}`", text);
      if (yaml_core_int(text)) return fmt::format("integer `{}`", text);
      if (yaml_core_float(text)) return fmt::format("floating point `{}`", text);
    }
    return codec::quote_for_message(text);
  }

  // A value of the wrong kind; `site` is where it was met (an alias's own place, not its
  // anchor's).
  YamlError wrong_type(const YamlEvent& event, std::string_view expected,
                       const YAML::Mark& site) const {
    return yaml_error_at(fmt::format("invalid type: {}, expected {}", describe(event), expected),
                         site);
  }

  // A scalar's text, whatever it would mean to a typed reader; an empty node is "".
  Read<std::string> read_text(std::size_t at, std::string_view expected) {
    auto node = resolve(at);
    if (!node) return std::unexpected(node.error());
    const YamlEvent& event = events_[*node];
    if (event.kind == YamlEventKind::Null) return std::string();
    if (event.kind != YamlEventKind::Scalar)
      return std::unexpected(wrong_type(event, expected, events_[at].mark));
    return std::string(text_of(event));
  }

  Read<std::string> read_key(std::size_t at) { return read_text(at, "field identifier"); }

  Read<std::vector<PromptTemplate>> read_prompts(std::size_t at) {
    auto node = resolve(at);
    if (!node) return std::unexpected(node.error());
    const YamlEvent& event = events_[*node];
    std::vector<PromptTemplate> prompts;
    if (is_empty(event)) return prompts;
    if (event.kind != YamlEventKind::SequenceStart)
      return std::unexpected(wrong_type(event, "a sequence", events_[at].mark));
    for (std::size_t item = *node + 1; item + 1 < event.link; item = after(item)) {
      auto entry = read_entry(item);
      if (!entry) return std::unexpected(entry.error());
      prompts.push_back(std::move(*entry));
    }
    return prompts;
  }

  Read<PromptTemplate> read_entry(std::size_t at) {
    auto node = resolve(at);
    if (!node) return std::unexpected(node.error());
    const YamlEvent& event = events_[*node];
    if (!is_empty(event) && event.kind != YamlEventKind::MapStart)
      return std::unexpected(wrong_type(event, "struct PromptTemplate", events_[at].mark));
    static constexpr std::array<std::string_view, 6> kFields = {
        "name", "version", "role", "template", "description", "metadata"};
    PromptTemplate entry;
    std::bitset<kFields.size()> seen;
    const std::size_t end = is_empty(event) ? *node : event.link - 1;
    for (std::size_t key = *node + 1; key < end;) {
      const std::size_t value = after(key);
      auto name = read_key(key);
      if (!name) return std::unexpected(name.error());
      const auto field = std::find(kFields.begin(), kFields.end(), *name);
      if (field != kFields.end()) {
        const auto index = static_cast<std::size_t>(field - kFields.begin());
        if (seen[index])
          return std::unexpected(
              yaml_error_at(fmt::format("duplicate field `{}`", *field), events_[key].mark));
        seen[index] = true;
        auto read = read_field(index, value, entry);
        if (!read) return std::unexpected(read.error());
      }
      key = after(value);
    }
    for (const std::size_t required : {0, 2, 3})
      if (!seen[required])
        return std::unexpected(
            yaml_error_at(fmt::format("missing field `{}`", kFields[required]), events_[at].mark));
    return entry;
  }

  Read<void> read_field(std::size_t index, std::size_t value, PromptTemplate& entry) {
    switch (index) {
      case 0:
        return assign(read_text(value, "a string"), entry.name);
      case 1:
        return assign(read_text(value, "a string"), entry.version);
      case 2:
        return assign(read_role(value), entry.role);
      case 3:
        return assign(read_text(value, "a string"), entry.template_text);
      case 4:
        return assign(read_description(value), entry.description);
      default:
        return assign(read_metadata(value), entry.metadata);
    }
  }

  template <class T, class U>
  static Read<void> assign(Read<T> read, U& into) {
    if (!read) return std::unexpected(read.error());
    into = std::move(*read);
    return {};
  }

  Read<std::optional<std::string>> read_description(std::size_t at) {
    auto node = resolve(at);
    if (!node) return std::unexpected(node.error());
    const YamlEvent& event = events_[*node];
    if (is_null(event)) return std::optional<std::string>();
    if (event.kind != YamlEventKind::Scalar)
      return std::unexpected(wrong_type(event, "a string", events_[at].mark));
    return std::optional<std::string>(text_of(event));
  }

  // A role is a name, or a local tag on an empty node (!user).
  Read<TemplateRole> read_role(std::size_t at) {
    auto node = resolve(at);
    if (!node) return std::unexpected(node.error());
    const YamlEvent& event = events_[*node];
    const std::string_view tag = tag_of(event);
    std::string_view name;
    if (tag.starts_with('!')) {
      if (event.kind != YamlEventKind::Null &&
          !(event.kind == YamlEventKind::Scalar && yaml_null_word(text_of(event))))
        return std::unexpected(wrong_type(event, "unit", events_[at].mark));
      name = tag.substr(1);
    } else if (event.kind == YamlEventKind::SequenceStart ||
               event.kind == YamlEventKind::MapStart) {
      return std::unexpected(wrong_type(event, "a YAML tag starting with '!'", events_[at].mark));
    } else {
      name = text_of(event);
    }
    if (name == "system") return TemplateRole::System;
    if (name == "user") return TemplateRole::User;
    if (name == "assistant") return TemplateRole::Assistant;
    return std::unexpected(yaml_error_at(
        fmt::format("unknown variant `{}`, expected one of `system`, `user`, `assistant`", name),
        events_[at].mark));
  }

  Read<std::map<std::string, std::string>> read_metadata(std::size_t at) {
    auto node = resolve(at);
    if (!node) return std::unexpected(node.error());
    const YamlEvent& event = events_[*node];
    std::map<std::string, std::string> metadata;
    if (is_empty(event)) return metadata;
    if (event.kind != YamlEventKind::MapStart)
      return std::unexpected(wrong_type(event, "a map", events_[at].mark));
    for (std::size_t key = *node + 1; key + 1 < event.link;) {
      const std::size_t value = after(key);
      auto name = read_text(key, "a string");
      if (!name) return std::unexpected(name.error());
      auto text = read_text(value, "a string");
      if (!text) return std::unexpected(text.error());
      metadata.insert_or_assign(std::move(*name), std::move(*text));
      key = after(value);
    }
    return metadata;
  }

  const YamlEventRecorder& doc_;
  const std::vector<YamlEvent>& events_;
  std::uint64_t alias_budget_;  //!< what aliases may still bring in
};

// yaml-cpp's scanner takes a NUL for the end of its input, and inside a plain scalar for the
// start of an escape ("a<NUL>b" read as "a" and a backspace): a text holding one would read as
// another text. YAML allows none in a stream; the first one fails the read.
std::optional<YamlError> nul_character_error(std::string_view text) {
  const std::size_t at = text.find('\0');
  if (at == std::string_view::npos) return std::nullopt;
  return YamlError{"NUL characters are not allowed", yaml_position_after(text.substr(0, at))};
}

// ---- Writing ----------------------------------------------------------------------------------

// A string that another reader would take for a null, a boolean or a number.
bool yaml_needs_quotes(std::string_view s) {
  return yaml_null_word(s) || yaml_bool_word(s, true) || yaml_core_int(s) || yaml_core_float(s) ||
         yaml_loose_number(s);
}

// The code point that starts at byte `i` of `s` and its length in bytes; an ill-formed sequence
// reads as kIllFormed, one byte long.
constexpr std::uint32_t kIllFormed = 0xFFFFFFFF;
struct YamlCodePoint {
  std::uint32_t code;
  std::size_t length;
};
YamlCodePoint yaml_code_point(std::string_view s, std::size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  std::uint32_t code = 0;
  std::size_t length = 0;
  if (lead < 0x80) return {lead, 1};
  if ((lead & 0xE0) == 0xC0) {
    code = lead & 0x1F;
    length = 2;
  } else if ((lead & 0xF0) == 0xE0) {
    code = lead & 0x0F;
    length = 3;
  } else if ((lead & 0xF8) == 0xF0) {
    code = lead & 0x07;
    length = 4;
  } else {
    return {kIllFormed, 1};
  }
  if (i + length > s.size()) return {kIllFormed, 1};
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(s[i + k]);
    if ((next & 0xC0) != 0x80) return {kIllFormed, 1};
    code = (code << 6) | (next & 0x3F);
  }
  static constexpr std::uint32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kShortest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
    return {kIllFormed, 1};
  return {code, length};
}

// The code points that Unicode keeps out of interchange (U+FDD0 to U+FDEF, and the last two of
// every plane): yaml-cpp's emitter writes each as U+FFFD in a quoted scalar or a block.
constexpr bool yaml_noncharacter(std::uint32_t code) {
  return (code >= 0xFDD0 && code <= 0xFDEF) || (code & 0xFFFE) == 0xFFFE;
}

// Whether a literal block gives back exactly `s`: every character printable, and none that a
// reader changes or takes for a line break (carriage return, NEL, U+2028, U+2029) or a byte
// order mark. Ill-formed UTF-8 is not.
bool yaml_literal_safe(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto [code, length] = yaml_code_point(s, i);
    const bool printable = code == '\n' || code == '\t' || (code >= 0x20 && code < 0x7F) ||
                           (code >= 0xA0 && code != 0x2028 && code != 0x2029 && code != 0xFEFF &&
                            code != kIllFormed && !yaml_noncharacter(code));
    if (!printable) return false;
    i += length;
  }
  return true;
}

// `s` as a double-quoted scalar, for a text that the emitter cannot write (one that holds a
// noncharacter): what a reader changes, or would not take as written, is escaped.
std::string yaml_double_quoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const auto [code, length] = yaml_code_point(s, i);
    if (code == '"' || code == '\\') {
      out += '\\';
      out += static_cast<char>(code);
    } else if (code == '\n') {
      out += "\\n";
    } else if (code == '\t') {
      out += "\\t";
    } else if (code == kIllFormed) {
      out += "\\ufffd";  // as the emitter writes it
    } else if (code < 0x20 || (code >= 0x7F && code < 0xA0) || code == 0x2028 || code == 0x2029 ||
               code == 0xFEFF || yaml_noncharacter(code)) {
      if (code <= 0xFF) {
        out += fmt::format("\\x{:02x}", code);
      } else if (code <= 0xFFFF) {
        out += fmt::format("\\u{:04x}", code);
      } else {
        out += fmt::format("\\U{:08x}", code);
      }
    } else {
      out += s.substr(i, length);
    }
    i += length;
  }
  out += '"';
  return out;
}

// yaml-cpp writes a literal block as "|" and the lines: a reader then adds a line break to a
// text without one at its end, drops all but one of several, and guesses the indentation from
// the first line (wrong when that line starts with a space). It also writes a noncharacter in a
// double-quoted text as U+FFFD. Each block it wrote, and each such text, is therefore written
// again here; a text as its own double-quoted form, a block from its "|": the indentation stated
// (two more than the key's column), the chomping that keeps exactly the text's line breaks at its
// end ("-" none, "" one, "+" several), and the lines.
class PromptYamlWriter {
 public:
  PromptYamlWriter() { out_.SetNullFormat(YAML::LowerNull); }

  std::expected<std::string, YamlError> write(const PromptFile& file) {
    out_ << YAML::BeginMap << YAML::Key << "prompts" << YAML::Value << YAML::BeginSeq;
    for (const PromptTemplate& t : file.prompts) {
      out_ << YAML::BeginMap;
      out_ << YAML::Key << "name" << YAML::Value;
      value(t.name);
      out_ << YAML::Key << "version" << YAML::Value;
      value(t.version);
      out_ << YAML::Key << "role" << YAML::Value << role_name(t.role);
      out_ << YAML::Key << "template" << YAML::Value;
      value(t.template_text);
      out_ << YAML::Key << "description" << YAML::Value;
      if (t.description)
        value(*t.description);
      else
        out_ << YAML::Null;
      out_ << YAML::Key << "metadata" << YAML::Value << YAML::BeginMap;
      for (const auto& [key, text] : t.metadata) {
        out_ << YAML::Key;
        if (key.find('\n') != std::string::npos || !plain_safe(key)) {
          double_quoted(key);
        } else {
          out_ << key;
        }
        out_ << YAML::Value;
        value(text);
      }
      out_ << YAML::EndMap << YAML::EndMap;
    }
    out_ << YAML::EndSeq << YAML::EndMap;
    if (!out_.good()) return std::unexpected(YamlError{out_.GetLastError(), std::nullopt});
    return rewrite();
  }

 private:
  // A scalar that the emitter wrote and rewrite() writes again: a literal block, or a
  // double-quoted text that holds a noncharacter.
  struct Rewritten {
    std::size_t from;  //!< the emitter's output before and after the scalar
    std::size_t to;
    const std::string* text;
    bool literal;
  };

  static const char* role_name(TemplateRole role) {
    switch (role) {
      case TemplateRole::System:
        return "system";
      case TemplateRole::Assistant:
        return "assistant";
      case TemplateRole::User:
        break;
    }
    return "user";
  }

  void value(const std::string& text) {
    if (text.find('\n') != std::string::npos) {
      if (!yaml_literal_safe(text)) {
        double_quoted(text);
        return;
      }
      const std::size_t from = out_.size();
      out_ << YAML::Literal << text;
      rewritten_.push_back(Rewritten{from, out_.size(), &text, true});
      return;
    }
    if (!plain_safe(text)) {
      double_quoted(text);
      return;
    }
    out_ << text;
  }

  void double_quoted(const std::string& text) {
    const std::size_t from = out_.size();
    out_ << YAML::DoubleQuoted << text;
    if (holds_noncharacter(text)) rewritten_.push_back(Rewritten{from, out_.size(), &text, false});
  }

  static bool holds_noncharacter(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
      const auto [code, length] = yaml_code_point(text, i);
      if (yaml_noncharacter(code)) return true;
      i += length;
    }
    return false;
  }

  // Whether a text of one line may be left to the emitter, which writes it plain when YAML
  // allows: not when a reader would take it for another type, nor when it holds a character
  // that a reader changes or takes for a line break (a carriage return ends a plain scalar
  // there), which the double-quoted form escapes.
  static bool plain_safe(std::string_view text) {
    return !yaml_needs_quotes(text) && yaml_literal_safe(text);
  }

  // Where the emitter wrote `marker` (a quoted text's opening quote, a block's "|") for `block`:
  // the first one after the scalar's start, with only characters of `before` ahead of it.
  static std::optional<std::size_t> marker_of(std::string_view emitted, const Rewritten& block,
                                              char marker, std::string_view before) {
    const std::size_t at = emitted.find(marker, block.from);
    if (at >= block.to ||
        emitted.substr(block.from, at - block.from).find_first_not_of(before) !=
            std::string_view::npos)
      return std::nullopt;
    return at;
  }

  std::expected<std::string, YamlError> rewrite() const {
    const std::string_view emitted(out_.c_str(), out_.size());
    std::string text;
    text.reserve(emitted.size() + 1);
    std::size_t at = 0;
    for (const Rewritten& block : rewritten_) {
      if (!block.literal) {
        // Before the quote the emitter writes only line breaks, indentation, a key's colon, a
        // sequence entry's dash or a long key's question mark.
        const std::optional<std::size_t> quote = marker_of(emitted, block, '"', ":-? \n");
        if (!quote)
          return std::unexpected(YamlError{"quoted text not where the emitter wrote it", {}});
        text.append(emitted.substr(at, *quote - at));
        text += yaml_double_quoted(*block.text);
        at = block.to;
        continue;
      }
      // Between the value's start and the "|" the emitter writes only the key's colon and
      // blanks (or a line break after a long key).
      const std::optional<std::size_t> found_bar = marker_of(emitted, block, '|', ": \n");
      if (!found_bar)
        return std::unexpected(YamlError{"literal block not where the emitter wrote it", {}});
      const std::size_t bar = *found_bar;
      text.append(emitted.substr(at, bar - at));
      const std::size_t line_start =
          emitted.rfind('\n', bar) == std::string_view::npos ? 0 : emitted.rfind('\n', bar) + 1;
      std::size_t key = line_start;
      const auto blank_at = [&](std::size_t i) { return i < bar && emitted[i] == ' '; };
      while (blank_at(key)) ++key;
      while (emitted[key] == '-' && blank_at(key + 1)) {
        key += 2;
        while (blank_at(key)) ++key;
      }
      const std::string indent(key - line_start + 2, ' ');
      const std::string& s = *block.text;
      const std::size_t last_other = s.find_last_not_of('\n');
      const std::size_t breaks_at_end =
          last_other == std::string::npos ? s.size() : s.size() - last_other - 1;
      // Clipping drops the breaks of a text that has nothing else: those are kept.
      text += breaks_at_end == 0                                      ? "|2-"
              : breaks_at_end == 1 && last_other != std::string::npos ? "|2"
                                                                      : "|2+";
      std::string_view rest(s);
      if (breaks_at_end > 0) rest.remove_suffix(1);  // the break that ends the last line
      for (;;) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        text += '\n';
        if (!line.empty()) text.append(indent).append(line);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
      }
      // The block's last line ends with the line break that follows it.
      at = block.to;
      if (at < emitted.size() && emitted[at] != '\n') text += '\n';
    }
    text.append(emitted.substr(at));
    text += '\n';
    return text;
  }

  YAML::Emitter out_;
  std::vector<Rewritten> rewritten_;
};

}  // namespace

std::expected<PromptFile, YamlError> PromptFile::from_yaml(std::string_view text) {
  if (auto nul = nul_character_error(text)) return std::unexpected(std::move(*nul));
  std::istringstream input{std::string(text)};
  YAML::Parser parser(input);
  YamlEventRecorder document(text);
  try {
    if (!parser.HandleNextDocument(document))
      return std::unexpected(YamlError{"EOF while parsing a value", std::nullopt});
  } catch (const YamlParseStop& stop) {
    return std::unexpected(stop.error);
  } catch (const YAML::Exception& e) {
    return std::unexpected(yaml_error_at(e.msg, e.mark));
  }
  // Aliases may bring in 16 times the text, and 1 MiB more for small files.
  const std::uint64_t budget =
      saturating_add(text.size() > std::numeric_limits<std::uint64_t>::max() / 16
                         ? std::numeric_limits<std::uint64_t>::max()
                         : text.size() * 16,
                     std::uint64_t{1} << 20);
  auto file = PromptYamlReader(document, budget).read_file();
  if (!file) return std::unexpected(file.error());
  // A second document stops the parser as it starts.
  try {
    parser.HandleNextDocument(document);
  } catch (const YamlParseStop& stop) {
    return std::unexpected(stop.error);
  } catch (const YAML::Exception& e) {
    return std::unexpected(yaml_error_at(e.msg, e.mark));
  }
  return file;
}

std::expected<std::string, YamlError> PromptFile::to_yaml() const {
  return PromptYamlWriter().write(*this);
}

}  // namespace vornek::prompts
