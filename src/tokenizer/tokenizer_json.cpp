// Reading a tokenizer.json text into a Tokenizer's parts. The only source of the library that
// parses JSON.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "common/utf8.hpp"
#include "tokenizer/bpe_model.hpp"
#include "tokenizer/tokenizer_impl.hpp"
#include "tokenizer/unigram_model.hpp"
#include "tokenizer/wordpiece_model.hpp"

namespace vornek::tokenizer {

namespace {

using json = nlohmann::json;

// Thrown inside this file only, and turned into a value by load_tokenizer_json.
struct LoadFault {
  // Complete when thrown, as only the place that finds the fault knows its path in the JSON; the
  // handler adds nothing.
  TokenizerError error;
};

// Being noreturn, it can end a function that has to return a value, as in behavior_of. A message
// reads like "model.vocab[3]: expected [piece, score]".
[[noreturn]] void fail(const std::string& path, std::string_view what) {
  throw LoadFault{TokenizerError::invalid(fmt::format("{}: {}", path, what))};
}

// Sequences nest; files never go deeper than a few levels.
constexpr int k_max_depth = 16;

std::string child(const std::string& path, std::string_view key) {
  // Members of the root have an empty parent path and are named by their key alone: "model", not
  // ".model".
  return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

std::string item(const std::string& path, std::size_t index) {
  return fmt::format("{}[{}]", path, index);
}

// The member `key`, or null when it is missing or null.
const json* member(const json& object, std::string_view key) {
  // A value that is no object counts as having no members. Callers that must tell a wrong kind
  // from a missing member check is_object() themselves. The pointer returned leads into the parsed
  // document and is valid only as long as that is.
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

const json& require(const json& object, std::string_view key, const std::string& path) {
  // An explicit null is reported as missing, because member() does not tell the two apart.
  const json* value = member(object, key);
  if (value == nullptr) fail(child(path, key), "missing");
  return *value;
}

std::string text_of(const json& value, const std::string& path) {
  if (!value.is_string()) fail(path, "expected a string");
  return value.get<std::string>();
}

std::string text_or(const json& object, std::string_view key, const std::string& path,
                    std::string fallback) {
  // The fallback stands in only for a missing or null member; a value of the wrong type is still
  // an error. flag_or and count_or follow the same rule.
  const json* value = member(object, key);
  return value ? text_of(*value, child(path, key)) : std::move(fallback);
}

bool flag_or(const json& object, std::string_view key, const std::string& path, bool fallback) {
  const json* value = member(object, key);
  if (value == nullptr) return fallback;
  // Only JSON booleans pass; 0, 1 and "true" are refused.
  if (!value->is_boolean()) fail(child(path, key), "expected true or false");
  return value->get<bool>();
}

std::uint64_t count_of(const json& value, const std::string& path, std::uint64_t max) {
  // The parser stores 5 as unsigned and -1 as signed, and 5.0 as floating point, which is refused
  // even though it is whole. The second test admits a non-negative number held in the signed form.
  if (!value.is_number_unsigned() &&
      !(value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
    fail(path, "expected a non-negative integer");
  }
  const auto n = value.get<std::uint64_t>();
  // The limit itself is allowed: with 0xFFFFFFFF as max, 4294967295 passes and 4294967296 fails.
  if (n > max) fail(path, fmt::format("{} is too large", n));
  return n;
}

std::uint32_t id_of(const json& value, const std::string& path) {
  // The limit is the largest 32-bit value, so the cast loses nothing.
  return static_cast<std::uint32_t>(count_of(value, path, 0xFFFFFFFFu));
}

std::uint64_t count_or(const json& object, std::string_view key, const std::string& path,
                       std::uint64_t fallback, std::uint64_t max = 0xFFFFFFFFu) {
  // The default max fits 32 bits, and callers that narrow the result to std::uint32_t depend on
  // that. The fallback is returned without a check against max.
  const json* value = member(object, key);
  return value ? count_of(*value, child(path, key), max) : fallback;
}

// A single character, as the Metaspace and Strip components take them.
char32_t char_of(const std::string& text, const std::string& path) {
  std::size_t at = 0;
  // Validity is checked before decoding, so next_char gets only well-formed, non-empty text.
  if (text.empty() || !common::utf8_valid(text)) fail(path, "expected one character");
  const char32_t c = unicode::next_char(text, at);
  // One character means one code point, not one byte: "é" as a single code point takes two bytes
  // and passes, while "ab" leaves a byte over and fails. A letter followed by a separate combining
  // mark is two code points and fails too.
  if (at != text.size()) fail(path, "expected one character");
  return c;
}

std::string type_of(const json& value, const std::string& path) {
  // Checked first, since require() would report a string or an array as a missing "type".
  if (!value.is_object()) fail(path, "expected an object");
  return text_of(require(value, "type", path), child(path, "type"));
}

const json& array_of(const json& object, std::string_view key, const std::string& path) {
  const json& value = require(object, key, path);
  if (!value.is_array()) fail(child(path, key), "expected an array");
  return value;
}

void check_depth(int depth, const std::string& path) {
  // The outermost component has depth 0, so depths 0 to 16 are accepted and 17 is refused. Each
  // recursive reader checks this on entry, which bounds its use of the stack.
  if (depth > k_max_depth) fail(path, "sequences nest too deeply");
}

// {"String": text} or {"Regex": pattern}.
Regex pattern_of(const json& value, const std::string& path) {
  // Exactly one member is allowed, so a pattern with both forms is refused instead of one being
  // preferred. A single member that is null or has another name falls through to the last line.
  if (!value.is_object() || value.size() != 1)
    fail(path, "expected {\"String\": …} or {\"Regex\": …}");
  if (const json* s = member(value, "String"))
    return Regex::literal(text_of(*s, child(path, "String")));
  if (const json* r = member(value, "Regex")) {
    // Compiled while loading, so a bad pattern fails here with its path and not at the first text
    // encoded.
    auto regex = Regex::compile(text_of(*r, child(path, "Regex")));
    if (!regex) fail(child(path, "Regex"), "the pattern does not compile: " + regex.error());
    return std::move(*regex);
  }
  fail(path, "expected {\"String\": …} or {\"Regex\": …}");
}

SplitBehavior behavior_of(const std::string& text, const std::string& path) {
  static constexpr std::pair<std::string_view, SplitBehavior> k_behaviors[] = {
      {"Removed", SplitBehavior::Removed},
      {"Isolated", SplitBehavior::Isolated},
      {"MergedWithPrevious", SplitBehavior::MergedWithPrevious},
      {"MergedWithNext", SplitBehavior::MergedWithNext},
      {"Contiguous", SplitBehavior::Contiguous},
  };
  // Names are compared exactly, capitals included; "isolated" is unknown.
  for (const auto& [name, behavior] : k_behaviors)
    if (name == text) return behavior;
  fail(path, fmt::format("unknown split behavior '{}'", text));
}

// "prepend_scheme", or the older "add_prefix_space" it replaced.
PrependScheme prepend_scheme_of(const json& value, const std::string& path) {
  // When present, "prepend_scheme" decides alone and "add_prefix_space" is not even read. The
  // older flag can only give Always or Never, and with neither member the result is Always.
  if (const json* scheme = member(value, "prepend_scheme")) {
    const std::string text = text_of(*scheme, child(path, "prepend_scheme"));
    if (text == "always") return PrependScheme::Always;
    if (text == "first") return PrependScheme::First;
    if (text == "never") return PrependScheme::Never;
    fail(child(path, "prepend_scheme"), fmt::format("unknown scheme '{}'", text));
  }
  return flag_or(value, "add_prefix_space", path, true) ? PrependScheme::Always
                                                        : PrependScheme::Never;
}

// Normalizers.

std::unique_ptr<Normalizer> precompiled_of(const json& value, const std::string& path) {
  const std::string at = child(path, "precompiled_charsmap");
  const auto bytes =
      common::base64_decode(text_of(require(value, "precompiled_charsmap", path), at));
  // The two steps fail separately: text that is not base64 is reported as such, and bytes that
  // decode but are no valid map give the parser's own message. Both name the same member.
  if (!bytes) fail(at, "not base64: " + bytes.error());
  auto charsmap = PrecompiledCharsmap::parse(*bytes);
  if (!charsmap) fail(at, charsmap.error());
  return std::make_unique<PrecompiledNormalizer>(std::move(*charsmap));
}

std::unique_ptr<Normalizer> normalizer_of(const json& value, const std::string& path, int depth) {
  // Builds one normalizer from its "type", calling itself for the parts of a Sequence. The parts
  // keep the file's order, which matters because each works on what the one before it left:
  // lowercasing before a Replace can change what its pattern finds.
  check_depth(depth, path);
  const std::string type = type_of(value, path);
  if (type == "Sequence") {
    const json& list = array_of(value, "normalizers", path);
    std::vector<std::unique_ptr<Normalizer>> parts;
    for (std::size_t i = 0; i < list.size(); ++i)
      parts.push_back(normalizer_of(list[i], item(child(path, "normalizers"), i), depth + 1));
    return std::make_unique<SequenceNormalizer>(std::move(parts));
  }
  if (type == "NFC") return std::make_unique<UnicodeNormalizer>(unicode::NormalForm::Nfc);
  if (type == "NFD") return std::make_unique<UnicodeNormalizer>(unicode::NormalForm::Nfd);
  if (type == "NFKC") return std::make_unique<UnicodeNormalizer>(unicode::NormalForm::Nfkc);
  if (type == "NFKD") return std::make_unique<UnicodeNormalizer>(unicode::NormalForm::Nfkd);
  if (type == "Lowercase") return std::make_unique<LowercaseNormalizer>();
  if (type == "Precompiled") return precompiled_of(value, path);
  if (type == "StripAccents") return std::make_unique<StripAccentsNormalizer>();
  if (type == "Strip") {
    return std::make_unique<StripNormalizer>(flag_or(value, "strip_left", path, true),
                                             flag_or(value, "strip_right", path, true));
  }
  if (type == "Replace") {
    return std::make_unique<ReplaceNormalizer>(
        pattern_of(require(value, "pattern", path), child(path, "pattern")),
        text_of(require(value, "content", path), child(path, "content")));
  }
  if (type == "Prepend") {
    return std::make_unique<PrependNormalizer>(
        text_of(require(value, "prepend", path), child(path, "prepend")));
  }
  if (type == "BertNormalizer") {
    BertNormalizer::Options options;
    options.clean_text = flag_or(value, "clean_text", path, true);
    options.handle_chinese_chars = flag_or(value, "handle_chinese_chars", path, true);
    options.lowercase = flag_or(value, "lowercase", path, true);
    // Follows `lowercase` unless the file sets it, so lowercase has to be read first.
    // {"lowercase": false} alone turns accent stripping off as well; a null here counts as not
    // set.
    options.strip_accents = flag_or(value, "strip_accents", path, options.lowercase);
    return std::make_unique<BertNormalizer>(options);
  }
  // An unknown type ends the load. Leaving the step out would give a tokenizer that works but
  // produces other ids than the file describes.
  throw LoadFault{TokenizerError::unsupported("normalizer", type)};
}

// Pre-tokenizers.

std::unique_ptr<PreTokenizer> pre_tokenizer_of(const json& value, const std::string& path,
                                               int depth) {
  // Built like the normalizers: a Sequence calls this function for its parts, one level deeper,
  // and keeps their order.
  check_depth(depth, path);
  const std::string type = type_of(value, path);
  if (type == "Sequence") {
    const json& list = array_of(value, "pretokenizers", path);
    std::vector<std::unique_ptr<PreTokenizer>> parts;
    for (std::size_t i = 0; i < list.size(); ++i)
      parts.push_back(pre_tokenizer_of(list[i], item(child(path, "pretokenizers"), i), depth + 1));
    return std::make_unique<SequencePreTokenizer>(std::move(parts));
  }
  if (type == "ByteLevel") {
    return std::make_unique<ByteLevelPreTokenizer>(flag_or(value, "add_prefix_space", path, true),
                                                   flag_or(value, "use_regex", path, true));
  }
  if (type == "Split") {
    // Pattern and behavior have no defaults and must be in the file; only "invert" may be left
    // out.
    return std::make_unique<SplitPreTokenizer>(
        pattern_of(require(value, "pattern", path), child(path, "pattern")),
        behavior_of(text_of(require(value, "behavior", path), child(path, "behavior")),
                    child(path, "behavior")),
        flag_or(value, "invert", path, false));
  }
  if (type == "Metaspace") {
    // The default is one character of three bytes, so it passes char_of. The Metaspace decoder has
    // the same default, and the two must agree for decoding to find what was put in here.
    const std::string replacement = text_or(value, "replacement", path, "\xE2\x96\x81");
    return std::make_unique<MetaspacePreTokenizer>(char_of(replacement, child(path, "replacement")),
                                                   prepend_scheme_of(value, path),
                                                   flag_or(value, "split", path, true));
  }
  if (type == "Whitespace") return std::make_unique<WhitespacePreTokenizer>();
  if (type == "WhitespaceSplit") return std::make_unique<WhitespaceSplitPreTokenizer>();
  if (type == "BertPreTokenizer") return std::make_unique<BertPreTokenizer>();
  if (type == "Punctuation") {
    // The default goes through behavior_of as well, so it must stay one of the names listed there.
    return std::make_unique<PunctuationPreTokenizer>(
        behavior_of(text_or(value, "behavior", path, "Isolated"), child(path, "behavior")));
  }
  if (type == "Digits") {
    return std::make_unique<DigitsPreTokenizer>(flag_or(value, "individual_digits", path, false));
  }
  throw LoadFault{TokenizerError::unsupported("pre-tokenizer", type)};
}

// Models.

Vocab vocab_of(const json& value, const std::string& path) {
  if (!value.is_object()) fail(path, "expected an object of token ids");
  Vocab vocab;
  // The parsed object is sorted by key, so tokens are added in the order of their text and not by
  // id or by place in the file. The path of a bad id names its token, as in model.vocab['the'].
  for (const auto& [token, id] : value.items())
    vocab.add(token, id_of(id, fmt::format("{}['{}']", path, token)));
  return vocab;
}

std::vector<std::pair<std::string, std::string>> merges_of(const json& value,
                                                           const std::string& path) {
  if (!value.is_array()) fail(path, "expected an array");
  std::vector<std::pair<std::string, std::string>> merges;
  merges.reserve(value.size());
  // The order of the list is kept, as a merge's place in it is its priority in BPE.
  for (std::size_t i = 0; i < value.size(); ++i) {
    const json& merge = value[i];
    if (merge.is_string()) {
      const std::string text = merge.get<std::string>();
      const std::size_t space = text.find(' ');
      // Exactly one space may occur: "a b" gives a and b, while "a b c" could be split in two ways
      // and is refused. Tokens that contain a space need the array form.
      if (space == std::string::npos || text.find(' ', space + 1) != std::string::npos) {
        fail(item(path, i), "expected two tokens separated by a space");
      }
      merges.emplace_back(text.substr(0, space), text.substr(space + 1));
    } else if (merge.is_array() && merge.size() == 2) {
      merges.emplace_back(text_of(merge[0], item(item(path, i), 0)),
                          text_of(merge[1], item(item(path, i), 1)));
    } else {
      fail(item(path, i), "expected \"a b\" or [\"a\", \"b\"]");
    }
  }
  return merges;
}

template <class T>
std::unique_ptr<Model> value_or_fault(std::expected<std::unique_ptr<T>, TokenizerError> made) {
  // Turns a model's error value into the exception the rest of the loader uses, so model_of can
  // return plain pointers. The error is passed on as the model made it, without a JSON path in
  // front.
  if (!made) throw LoadFault{std::move(made.error())};
  return std::move(*made);
}

std::unique_ptr<Model> model_of(const json& value, const std::string& path) {
  if (!value.is_object()) fail(path, "expected an object");
  std::string type;
  // A model without a "type" is recognised by its members, tried in this order: merges mean BPE, a
  // vocabulary given as an array means Unigram, and a word length limit means WordPiece. An object
  // as vocabulary settles nothing, as BPE and WordPiece both have one, so with no other sign the
  // load fails.
  if (const json* t = member(value, "type")) {
    type = text_of(*t, child(path, "type"));
  } else if (member(value, "merges")) {
    type = "BPE";
  } else if (const json* v = member(value, "vocab"); v && v->is_array()) {
    type = "Unigram";
  } else if (member(value, "max_input_chars_per_word")) {
    type = "WordPiece";
  } else {
    fail(child(path, "type"), "missing");
  }
  if (type == "BPE") {
    // Dropout skips merges at random, which would make the ids of a text vary. Null, 0 and 0.0 all
    // mean none and are accepted; 0.1 is refused, and so is anything that is not a number.
    if (const json* dropout = member(value, "dropout");
        dropout && !(dropout->is_number() && dropout->get<double>() == 0.0)) {
      fail(child(path, "dropout"), "BPE dropout is not supported");
    }
    BpeModel::Options options;
    // Stays unset when the file names no unknown token; no default is put in its place.
    if (const json* unk = member(value, "unk_token"))
      options.unk_token = text_of(*unk, child(path, "unk_token"));
    options.continuing_subword_prefix = text_or(value, "continuing_subword_prefix", path, "");
    options.end_of_word_suffix = text_or(value, "end_of_word_suffix", path, "");
    options.fuse_unk = flag_or(value, "fuse_unk", path, false);
    options.byte_fallback = flag_or(value, "byte_fallback", path, false);
    options.ignore_merges = flag_or(value, "ignore_merges", path, false);
    Vocab vocab = vocab_of(require(value, "vocab", path), child(path, "vocab"));
    const json* merges = member(value, "merges");
    // The decltype only names the return type of merges_of and does not call it: a BPE model
    // without merges gets an empty list.
    return value_or_fault(BpeModel::make(
        std::move(vocab),
        merges ? merges_of(*merges, child(path, "merges")) : decltype(merges_of(value, path)){},
        std::move(options)));
  }
  if (type == "WordPiece") {
    WordPieceModel::Options options;
    // The defaults are those of WordPieceModel::Options, so they are kept in one place.
    options.unk_token = text_or(value, "unk_token", path, options.unk_token);
    options.continuing_subword_prefix =
        text_or(value, "continuing_subword_prefix", path, options.continuing_subword_prefix);
    options.max_input_chars_per_word =
        count_or(value, "max_input_chars_per_word", path, options.max_input_chars_per_word);
    return std::make_unique<WordPieceModel>(
        vocab_of(require(value, "vocab", path), child(path, "vocab")), std::move(options));
  }
  if (type == "Unigram") {
    const json& list = array_of(value, "vocab", path);
    std::vector<std::pair<std::string, double>> pieces;
    pieces.reserve(list.size());
    // Entries carry no id, only a piece and its score, so their order has to be kept and none may
    // be left out: a piece is known by its index.
    for (std::size_t i = 0; i < list.size(); ++i) {
      const json& entry = list[i];
      const std::string at = item(child(path, "vocab"), i);
      // The size is tested before entry[1] is read, since indexing a constant JSON array past its
      // end is undefined. The score may be written as an integer.
      if (!entry.is_array() || entry.size() != 2 || !entry[1].is_number()) {
        fail(at, "expected [piece, score]");
      }
      pieces.emplace_back(text_of(entry[0], item(at, 0)), entry[1].get<double>());
    }
    // Optional, because 0 is a valid id and could not stand for "none".
    std::optional<std::uint32_t> unk_id;
    if (const json* unk = member(value, "unk_id")) unk_id = id_of(*unk, child(path, "unk_id"));
    return value_or_fault(UnigramModel::make(std::move(pieces), unk_id,
                                             flag_or(value, "byte_fallback", path, false)));
  }
  throw LoadFault{TokenizerError::unsupported("model", type)};
}

// Post-processors.

SpecialToken special_of(const json& value, const std::string& path) {
  // A pair such as ["[SEP]", 102]: text first, then id. The size is checked before either element
  // is read.
  if (!value.is_array() || value.size() != 2) fail(path, "expected [token, id]");
  return {text_of(value[0], item(path, 0)), id_of(value[1], item(path, 1))};
}

std::unique_ptr<PostProcessor> template_of(const json& value, const std::string& path) {
  std::map<std::string, TemplateProcessor::Special> specials;
  // Read before the template, whose pieces are checked against this map. A file may leave it out
  // if its template names no special token.
  if (const json* list = member(value, "special_tokens")) {
    if (!list->is_object()) fail(child(path, "special_tokens"), "expected an object");
    for (const auto& [key, special] : list->items()) {
      const std::string at = fmt::format("{}['{}']", child(path, "special_tokens"), key);
      // One name can stand for several tokens, kept in two parallel lists: ids[i] belongs to
      // tokens[i].
      TemplateProcessor::Special s;
      const json& ids = array_of(special, "ids", at);
      for (std::size_t i = 0; i < ids.size(); ++i)
        s.ids.push_back(id_of(ids[i], item(child(at, "ids"), i)));
      const json& tokens = array_of(special, "tokens", at);
      for (std::size_t i = 0; i < tokens.size(); ++i)
        s.tokens.push_back(text_of(tokens[i], item(child(at, "tokens"), i)));
      // Lists of different length could not be paired up, so they are refused at load time.
      if (s.ids.size() != s.tokens.size()) fail(at, "ids and tokens differ in length");
      specials.emplace(key, std::move(s));
    }
  }
  // Only the template for a single text is read, as the tokenizer encodes one text at a time.
  const json& single = array_of(value, "single", path);
  std::vector<TemplateProcessor::Piece> pieces;
  for (std::size_t i = 0; i < single.size(); ++i) {
    const std::string at = item(child(path, "single"), i);
    TemplateProcessor::Piece piece;
    // A piece marks either the place of the text or a special token; if an entry has both members,
    // "Sequence" is taken. Type ids default to 0.
    if (const json* seq = member(single[i], "Sequence")) {
      piece.is_text = true;
      piece.type_id =
          static_cast<std::uint32_t>(count_or(*seq, "type_id", child(at, "Sequence"), 0));
    } else if (const json* sp = member(single[i], "SpecialToken")) {
      piece.special =
          text_of(require(*sp, "id", child(at, "SpecialToken")), child(at, "SpecialToken.id"));
      piece.type_id =
          static_cast<std::uint32_t>(count_or(*sp, "type_id", child(at, "SpecialToken"), 0));
      // Every name a piece uses is in the map once loading succeeds, so a template cannot refer to
      // a token without ids.
      if (!specials.contains(piece.special)) {
        fail(at, fmt::format("the special token '{}' is not among special_tokens", piece.special));
      }
    } else {
      fail(at, "expected {\"Sequence\": …} or {\"SpecialToken\": …}");
    }
    pieces.push_back(std::move(piece));
  }
  return std::make_unique<TemplateProcessor>(std::move(pieces), std::move(specials));
}

std::unique_ptr<PostProcessor> post_processor_of(const json& value, const std::string& path,
                                                 int depth) {
  // Works like the other component readers, with nested processors kept in the file's order.
  check_depth(depth, path);
  const std::string type = type_of(value, path);
  if (type == "Sequence") {
    const json& list = array_of(value, "processors", path);
    std::vector<std::unique_ptr<PostProcessor>> parts;
    for (std::size_t i = 0; i < list.size(); ++i)
      parts.push_back(post_processor_of(list[i], item(child(path, "processors"), i), depth + 1));
    return std::make_unique<SequenceProcessor>(std::move(parts));
  }
  if (type == "TemplateProcessing") return template_of(value, path);
  if (type == "BertProcessing") {
    // sep comes before cls. Both have the same type, so swapping them would still compile and
    // would exchange the two tokens. The same holds for RobertaProcessor and its two flags.
    return std::make_unique<BertProcessor>(
        special_of(require(value, "sep", path), child(path, "sep")),
        special_of(require(value, "cls", path), child(path, "cls")));
  }
  if (type == "RobertaProcessing") {
    return std::make_unique<RobertaProcessor>(
        special_of(require(value, "sep", path), child(path, "sep")),
        special_of(require(value, "cls", path), child(path, "cls")),
        flag_or(value, "trim_offsets", path, true), flag_or(value, "add_prefix_space", path, true));
  }
  if (type == "ByteLevel") {
    return std::make_unique<ByteLevelProcessor>(flag_or(value, "trim_offsets", path, true),
                                                flag_or(value, "add_prefix_space", path, true));
  }
  throw LoadFault{TokenizerError::unsupported("post-processor", type)};
}

// Decoders.

std::unique_ptr<Decoder> decoder_of(const json& value, const std::string& path, int depth) {
  // The decoders of a Sequence keep the file's order, since each one takes the token list the one
  // before it produced.
  check_depth(depth, path);
  const std::string type = type_of(value, path);
  if (type == "Sequence") {
    const json& list = array_of(value, "decoders", path);
    std::vector<std::unique_ptr<Decoder>> parts;
    for (std::size_t i = 0; i < list.size(); ++i)
      parts.push_back(decoder_of(list[i], item(child(path, "decoders"), i), depth + 1));
    return std::make_unique<SequenceDecoder>(std::move(parts));
  }
  if (type == "ByteLevel") return std::make_unique<ByteLevelDecoder>();
  if (type == "Metaspace") {
    const std::string replacement = text_or(value, "replacement", path, "\xE2\x96\x81");
    // The decoder takes only a yes or no: Always and First both count as prepending, and just
    // Never turns it off. With neither member in the file the answer is yes.
    return std::make_unique<MetaspaceDecoder>(
        char_of(replacement, child(path, "replacement")),
        prepend_scheme_of(value, path) != PrependScheme::Never);
  }
  if (type == "WordPiece") {
    return std::make_unique<WordPieceDecoder>(text_or(value, "prefix", path, "##"),
                                              flag_or(value, "cleanup", path, true));
  }
  if (type == "Replace") {
    return std::make_unique<ReplaceDecoder>(
        pattern_of(require(value, "pattern", path), child(path, "pattern")),
        text_of(require(value, "content", path), child(path, "content")));
  }
  if (type == "ByteFallback") return std::make_unique<ByteFallbackDecoder>();
  if (type == "Fuse") return std::make_unique<FuseDecoder>();
  if (type == "Strip") {
    // "content" is required and must be one character; "start" and "stop" are counts that default
    // to 0.
    return std::make_unique<StripDecoder>(
        char_of(text_of(require(value, "content", path), child(path, "content")),
                child(path, "content")),
        count_or(value, "start", path, 0), count_or(value, "stop", path, 0));
  }
  if (type == "BPEDecoder")
    return std::make_unique<BpeDecoder>(text_or(value, "suffix", path, "</w>"));
  throw LoadFault{TokenizerError::unsupported("decoder", type)};
}

// Added tokens, truncation, padding.

std::vector<AddedToken> added_tokens_of(const json& value, const std::string& path) {
  if (!value.is_array()) fail(path, "expected an array");
  std::vector<AddedToken> tokens;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const std::string at = item(path, i);
    const json& entry = value[i];
    if (!entry.is_object()) fail(at, "expected an object");
    AddedToken token;
    // The listed id must be present and fit 32 bits, yet it is only provisional: assign_added_ids
    // replaces it.
    token.id = id_of(require(entry, "id", at), child(at, "id"));
    token.content = text_of(require(entry, "content", at), child(at, "content"));
    token.single_word = flag_or(entry, "single_word", at, false);
    token.lstrip = flag_or(entry, "lstrip", at, false);
    token.rstrip = flag_or(entry, "rstrip", at, false);
    token.special = flag_or(entry, "special", at, false);
    // Defaults to the opposite of `special`, so that has to be read first: a special token is not
    // normalized unless the file says so, and any other token is.
    token.normalized = flag_or(entry, "normalized", at, !token.special);
    tokens.push_back(std::move(token));
  }
  return tokens;
}

Side side_of(const json& value, const std::string& path) {
  // Shared by truncation and padding. Left out, the direction is Right; names are compared
  // exactly, so "left" is refused.
  const std::string text = text_or(value, "direction", path, "Right");
  if (text == "Right") return Side::Right;
  if (text == "Left") return Side::Left;
  fail(child(path, "direction"), fmt::format("unknown direction '{}'", text));
}

Truncation truncation_of(const json& value, const std::string& path) {
  if (!value.is_object()) fail(path, "expected an object");
  Truncation t;
  // The one required member. Whether the limit leaves room for the special tokens is not known
  // here; that is checked when a text is encoded.
  t.max_length =
      count_of(require(value, "max_length", path), child(path, "max_length"), 0xFFFFFFFFu);
  t.stride = count_or(value, "stride", path, 0);
  t.side = side_of(value, path);
  // Checked against the known names but not stored, as Truncation has no field for it.
  const std::string strategy = text_or(value, "strategy", path, "LongestFirst");
  if (strategy != "LongestFirst" && strategy != "OnlyFirst" && strategy != "OnlySecond") {
    fail(child(path, "strategy"), fmt::format("unknown strategy '{}'", strategy));
  }
  return t;
}

// Padding lengths beyond this are refused: far above any model's context, and a file asking for
// more would make every encoding that large.
constexpr std::uint64_t k_max_padding = 1u << 20;

Padding padding_of(const json& value, const std::string& path) {
  if (!value.is_object()) fail(path, "expected an object");
  Padding p;
  // Without a strategy fixed_length stays empty, which is the same as "BatchLongest". The fixed
  // form is an object, such as {"Fixed": 128}.
  if (const json* strategy = member(value, "strategy")) {
    if (strategy->is_object()) {
      p.fixed_length = count_of(require(*strategy, "Fixed", child(path, "strategy")),
                                child(path, "strategy.Fixed"), k_max_padding);
    } else if (text_of(*strategy, child(path, "strategy")) != "BatchLongest") {
      fail(child(path, "strategy"), "expected \"BatchLongest\" or {\"Fixed\": n}");
    }
  }
  p.side = side_of(value, path);
  if (const json* multiple = member(value, "pad_to_multiple_of")) {
    // Limited like the fixed length, because it can set the size by itself: one token with a
    // multiple of 1000 is padded to 1000. A 0 is accepted and has no effect in pad().
    p.multiple_of = count_of(*multiple, child(path, "pad_to_multiple_of"), k_max_padding);
  }
  p.pad_id = static_cast<std::uint32_t>(count_or(value, "pad_id", path, 0));
  p.pad_type_id = static_cast<std::uint32_t>(count_or(value, "pad_type_id", path, 0));
  // The fallback is the default member value of Padding, so it is written down only there.
  p.pad_token = text_or(value, "pad_token", path, p.pad_token);
  return p;
}

// The ids the added tokens get, which are not always the ones the file lists: a content in the
// model's vocabulary keeps the model's id, and any other takes the next id after the vocabulary
// and the tokens before it. The files' own library assigns them so (it only warns when the
// listed id differs), and the ids must be the ones it encodes with.
void assign_added_ids(std::vector<AddedToken>& tokens, const Vocab& vocab) {
  std::unordered_map<std::string, std::uint32_t> assigned;
  // The highest id given to an added token so far, counting those taken from the vocabulary; empty
  // until the first.
  std::optional<std::uint32_t> highest;
  const auto vocab_size = static_cast<std::uint32_t>(vocab.size());
  for (AddedToken& token : tokens) {
    // A content listed twice gets one id and takes up no new one. With a vocabulary of 100, new
    // tokens X, Y, X get 100, 101, 100.
    if (const auto it = assigned.find(token.content); it != assigned.end()) {
      token.id = it->second;
      continue;
    }
    if (const auto id = vocab.id_of(token.content)) {
      token.id = *id;
    } else if (!highest) {
      token.id = vocab_size;
    } else {
      // Ids taken from inside the vocabulary do not move the counter: with size 100 and highest 5,
      // the next new token gets 100. If the vocabulary has gaps and a token took its id 150, the
      // next gets 151, past the size.
      token.id = *highest >= vocab_size || vocab_size == 0 ? *highest + 1 : vocab_size;
    }
    assigned.emplace(token.content, token.id);
    highest = std::max(highest.value_or(0), token.id);
  }
}

std::shared_ptr<Tokenizer::Impl> tokenizer_of(const json& root) {
  if (!root.is_object()) fail("(root)", "expected an object");
  auto impl = std::make_shared<Tokenizer::Impl>();
  // The model is the only part a file must have. It is built first because the ids of the added
  // tokens depend on its vocabulary. The empty path makes a missing one read "model: missing".
  impl->model = model_of(require(root, "model", ""), "model");
  if (const json* v = member(root, "normalizer"))
    impl->normalizer = normalizer_of(*v, "normalizer", 0);
  if (const json* v = member(root, "pre_tokenizer")) {
    impl->pre_tokenizer = pre_tokenizer_of(*v, "pre_tokenizer", 0);
  }
  if (const json* v = member(root, "post_processor")) {
    impl->post_processor = post_processor_of(*v, "post_processor", 0);
  }
  if (const json* v = member(root, "decoder")) impl->decoder = decoder_of(*v, "decoder", 0);
  std::vector<AddedToken> added;
  if (const json* v = member(root, "added_tokens")) added = added_tokens_of(*v, "added_tokens");
  // Ids first, then finish(), which takes the tokens over with their final ids. The normalizer
  // must be built by now, as finish() is given it; it stays owned by the Impl.
  assign_added_ids(added, impl->model->vocab());
  impl->added.finish(std::move(added), impl->normalizer.get());
  if (const json* v = member(root, "truncation"))
    impl->truncation = truncation_of(*v, "truncation");
  if (const json* v = member(root, "padding")) impl->padding = padding_of(*v, "padding");
  return impl;
}

}  // namespace

std::expected<std::shared_ptr<Tokenizer::Impl>, TokenizerError> load_tokenizer_json(
    std::string_view text) {
  // Outlives both try blocks: the readers pass around references and pointers into this document
  // until the parts are built.
  json root;
  try {
    // Parsing has its own handler, so text that is not JSON gives a different kind of error from
    // JSON that does not describe a tokenizer.
    root = json::parse(text);
  } catch (const json::exception& e) {
    return std::unexpected(TokenizerError::json(e.what()));
  }
  try {
    // No LoadFault leaves this function: each becomes the returned error, and the half-built Impl
    // is freed as the stack unwinds.
    return tokenizer_of(root);
  } catch (const LoadFault& fault) {
    return std::unexpected(fault.error);
  } catch (const json::exception& e) {
    // Catches what the JSON library itself throws while values are read, for which there is no
    // path to report. Other exceptions, such as running out of memory, pass through to the caller.
    return std::unexpected(TokenizerError::invalid(e.what()));
  }
}

}  // namespace vornek::tokenizer
