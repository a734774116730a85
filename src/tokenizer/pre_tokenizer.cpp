/*
 * Cuts pieces of text into smaller ones and, in the byte-level and metaspace forms, rewrites their
 * characters too. Where a piece is split, a scan first turns it into Parts, byte ranges that are
 * either matches or the gaps between them. Then split_by applies a SplitBehavior to those ranges
 * and appends the resulting slices to a new list, which split_each puts in place of the old one.
 * The byte-level alphabet is a table built on first use, and byte_level_byte inverts it by
 * arithmetic alone.
 */
#include "tokenizer/pre_tokenizer.hpp"

#include <algorithm>
#include <utility>

#include "tokenizer/unicode.hpp"

namespace vornek::tokenizer {

namespace {

// A half-open byte range of one piece. The functions that build Parts keep text order and leave no
// byte out, so split_by can merge neighbours by moving one end of a range.
struct Part {
  std::size_t from;
  std::size_t to;
  bool is_match;
};
using Parts = std::vector<Part>;

// The whole of `text` as matches and the gaps between them.
Parts parts_of(const std::vector<std::pair<std::size_t, std::size_t>>& matches, std::size_t size,
               bool invert) {
  Parts parts;
  // n matches have at most n + 1 gaps around them.
  parts.reserve(matches.size() * 2 + 1);
  std::size_t done = 0;
  // The match 1-3 in 5 bytes gives 0-1, 1-3 and 3-5. With `invert` the flags swap and the gaps
  // count as the matches.
  for (const auto& [from, to] : matches) {
    if (done < from) parts.push_back({done, from, invert});
    parts.push_back({from, to, !invert});
    done = to;
  }
  if (done < size) parts.push_back({done, size, invert});
  return parts;
}

// Each character for which `pred` holds is a match of its own; the runs between are gaps.
template <class Pred>
Parts char_parts(const std::string& s, Pred pred) {
  Parts parts;
  std::size_t gap = 0;
  for (std::size_t at = 0; at < s.size();) {
    const std::size_t start = at;
    // This moves `at` past the character, so the `continue` below goes on with the next one while
    // `gap` stays at the start of the run.
    const char32_t c = unicode::next_char(s, at);
    if (!pred(c)) continue;
    if (gap < start) parts.push_back({gap, start, false});
    parts.push_back({start, at, true});
    gap = at;
  }
  if (gap < s.size()) parts.push_back({gap, s.size(), false});
  return parts;
}

// `\w+|[^\w\s]+` as the files' library runs it, with the Unicode definition of \w (which also
// takes the join controls inside emoji sequences) from ICU's tables: runs of word characters and
// runs of other non-space characters are kept, the white space between them is the match.
Parts word_parts(const std::string& s) {
  enum class Kind { Space, Word, Other };
  const auto kind_of = [](char32_t c) {
    return unicode::is_white_space(c) ? Kind::Space
           : unicode::is_word(c)      ? Kind::Word
                                      : Kind::Other;
  };
  Parts parts;
  std::size_t run = 0;
  Kind run_kind = Kind::Space;
  for (std::size_t at = 0; at < s.size();) {
    const std::size_t start = at;
    const Kind kind = kind_of(unicode::next_char(s, at));
    // The first character only opens a run, as there is none to close yet. "hi, you" gives 0-2 and
    // 2-3 as gaps, 3-4 as the match, then 4-7 as a gap.
    if (start > 0 && kind == run_kind) continue;
    if (start > 0) parts.push_back({run, start, run_kind == Kind::Space});
    run = start;
    run_kind = kind;
  }
  if (!s.empty()) parts.push_back({run, s.size(), run_kind == Kind::Space});
  return parts;
}

// The pieces that `behavior` makes of `parts`, appended to `out` (empty ones left out).
void split_by(const NormalizedText& text, Parts parts, SplitBehavior behavior, Pieces& out) {
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  ranges.reserve(parts.size());
  bool previous_match = false;
  switch (behavior) {
    case SplitBehavior::Removed:
      for (const Part& p : parts)
        if (!p.is_match) ranges.emplace_back(p.from, p.to);
      break;
    case SplitBehavior::Isolated:
      for (const Part& p : parts) ranges.emplace_back(p.from, p.to);
      break;
    case SplitBehavior::MergedWithPrevious:
      for (const Part& p : parts) {
        // Only the first match in a row joins the range before it: with "-" as the match, "a--b"
        // gives "a-", "-", "b". A match at the very start has nothing to join and stays alone.
        if (p.is_match && !previous_match && !ranges.empty()) {
          ranges.back().second = p.to;
        } else {
          ranges.emplace_back(p.from, p.to);
        }
        previous_match = p.is_match;
      }
      break;
    case SplitBehavior::MergedWithNext:
      // Going backwards, the range that follows a match is already in the list and only its start
      // has to move. "a--b" gives "a", "-", "-b" once the order is turned round again.
      for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (it->is_match && !previous_match && !ranges.empty()) {
          ranges.back().first = it->from;
        } else {
          ranges.emplace_back(it->from, it->to);
        }
        previous_match = it->is_match;
      }
      std::reverse(ranges.begin(), ranges.end());
      break;
    case SplitBehavior::Contiguous:
      for (std::size_t i = 0; i < parts.size(); ++i) {
        // Gaps join like matches do. The test of i keeps the first part from being compared with
        // the initial flag, when there is no range to extend.
        if (i > 0 && parts[i].is_match == previous_match) {
          ranges.back().second = parts[i].to;
        } else {
          ranges.emplace_back(parts[i].from, parts[i].to);
        }
        previous_match = parts[i].is_match;
      }
      break;
  }
  if (ranges.size() == 1 && ranges[0].first == 0 && ranges[0].second == text.size()) {
    out.push_back(text);
    return;
  }
  // An empty match arrives here as a range with equal ends and makes no piece.
  for (const auto& [from, to] : ranges)
    if (from < to) out.push_back(text.slice(from, to));
}

// Replaces every piece by what `split(piece, out)` makes of it.
template <class F>
void split_each(Pieces& pieces, F split) {
  Pieces out;
  out.reserve(pieces.size() * 2);
  for (const NormalizedText& piece : pieces) split(piece, out);
  pieces = std::move(out);
}

const Regex& gpt2_pattern() {
  // Compiled once, on the first call. The look-ahead leaves the last space of a run to the word
  // after it: "a", two spaces, "b" gives "a", " ", " b".
  static const Regex pattern =
      Regex::compile(
          R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)")
          .value();
  return pattern;
}

struct ByteAlphabet {
  std::array<std::string, 256> chars;
  ByteAlphabet() {
    int extra = 0;
    for (int b = 0; b < 256; ++b) {
      // Visible bytes keep their own code point. The other 68 take 256 and up in byte order, so
      // the space (32) becomes 288 and byte 127 becomes 289.
      const bool visible = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174);
      const char32_t c = visible ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + extra++);
      unicode::append_utf8(chars[static_cast<std::size_t>(b)], c);
    }
  }
};

const ByteAlphabet& byte_alphabet() {
  static const ByteAlphabet alphabet;
  return alphabet;
}

}  // namespace

const std::string& byte_level_char(unsigned char b) {
  return byte_alphabet().chars[b];
}

int byte_level_byte(char32_t c) {
  if ((c >= 33 && c <= 126) || (c >= 161 && c <= 172) || (c >= 174 && c <= 255)) {
    return static_cast<int>(c);
  }
  // An invisible byte's own code point, such as a plain space, is not in the alphabet either.
  if (c < 256 || c >= 256 + 68) return -1;
  // The invisible bytes in order: 0-32, 127-160, 173.
  const int k = static_cast<int>(c - 256);
  // 33 bytes come first, then 34, then one: 288 gives k = 32 and byte 32, 289 gives k = 33 and
  // byte 127, 323 gives k = 67 and byte 173.
  if (k <= 32) return k;
  if (k <= 32 + 34) return 127 + (k - 33);
  return 173;
}

void SequencePreTokenizer::pre_tokenize(Pieces& pieces) const {
  // Order matters: each part works on the pieces, and the rewritten text, that the part before it
  // left.
  for (const auto& part : parts_) part->pre_tokenize(pieces);
}

void SplitPreTokenizer::pre_tokenize(Pieces& pieces) const {
  split_each(pieces, [&](const NormalizedText& piece, Pieces& out) {
    split_by(piece, parts_of(pattern_.find_all(piece.text()), piece.size(), invert_), behavior_,
             out);
  });
}

ByteLevelPreTokenizer::ByteLevelPreTokenizer(bool add_prefix_space, bool use_regex)
    : add_prefix_space_(add_prefix_space), use_regex_(use_regex) {
  // Compiles the shared pattern now rather than during the first split.
  if (use_regex_) gpt2_pattern();
}

void ByteLevelPreTokenizer::pre_tokenize(Pieces& pieces) const {
  split_each(pieces, [&](const NormalizedText& piece, Pieces& out) {
    if (!add_prefix_space_ && !use_regex_) {
      out.push_back(piece);
      return;
    }
    NormalizedText text = piece;
    // This applies to every piece that comes in, not just the first of the text.
    if (add_prefix_space_ && !text.text().starts_with(' ')) text.prepend(" ", true);
    if (!use_regex_) {
      out.push_back(std::move(text));
      return;
    }
    // Isolated keeps gaps as well as matches, so no text is lost here.
    split_by(text, parts_of(gpt2_pattern().find_all(text.text()), text.size(), false),
             SplitBehavior::Isolated, out);
  });
  const ByteAlphabet& alphabet = byte_alphabet();
  // The rewrite has to follow the split, because the pattern looks for real spaces and letters. An
  // alphabet character takes at most two UTF-8 bytes, hence the doubled size.
  for (NormalizedText& piece : pieces) {
    NormalizedBuilder builder(piece.original_begin(), piece.size() * 2);
    const std::string& s = piece.text();
    for (std::size_t at = 0; at < s.size(); ++at) {
      builder.push_bytes(alphabet.chars[static_cast<unsigned char>(s[at])], piece.span_at(at));
    }
    // `s` refers to this piece's text, so the piece is replaced only after the loop.
    piece = std::move(builder).finish();
  }
}

MetaspacePreTokenizer::MetaspacePreTokenizer(char32_t replacement, PrependScheme scheme, bool split)
    : replacement_(replacement), scheme_(scheme), split_(split) {
  unicode::append_utf8(replacement_text_, replacement);
}

void MetaspacePreTokenizer::pre_tokenize(Pieces& pieces) const {
  split_each(pieces, [&](const NormalizedText& piece, Pieces& out) {
    NormalizedText text = piece;
    std::vector<std::pair<std::size_t, std::size_t>> spaces;
    // A byte scan is enough, since 0x20 never occurs inside a multi-byte UTF-8 character.
    for (std::size_t at = 0; at < text.size(); ++at)
      if (text.text()[at] == ' ') spaces.emplace_back(at, at + 1);
    text.replace(spaces, replacement_text_);
    // Tested after the replacement, so a text that began with a space does not get a second mark.
    const bool starts = text.text().starts_with(replacement_text_);
    if (scheme_ == PrependScheme::Always && !starts) text.prepend(replacement_text_);
    // Only the piece that begins where the original text does qualifies, not later pieces of an
    // earlier split.
    if (scheme_ == PrependScheme::First && !starts && text.original_begin() == 0) {
      text.prepend(replacement_text_);
    }
    if (!split_) {
      if (!text.empty()) out.push_back(std::move(text));
      return;
    }
    // Each mark opens the piece that follows it; in a run of marks, all but the last stand alone.
    split_by(text, char_parts(text.text(), [&](char32_t c) { return c == replacement_; }),
             SplitBehavior::MergedWithNext, out);
  });
}

void WhitespacePreTokenizer::pre_tokenize(Pieces& pieces) const {
  split_each(pieces, [](const NormalizedText& piece, Pieces& out) {
    split_by(piece, word_parts(piece.text()), SplitBehavior::Removed, out);
  });
}

void WhitespaceSplitPreTokenizer::pre_tokenize(Pieces& pieces) const {
  split_each(pieces, [](const NormalizedText& piece, Pieces& out) {
    split_by(piece, char_parts(piece.text(), unicode::is_white_space), SplitBehavior::Removed, out);
  });
}

void BertPreTokenizer::pre_tokenize(Pieces& pieces) const {
  // "hi, you" becomes "hi," and "you" here, then "hi", ",", "you" below.
  WhitespaceSplitPreTokenizer().pre_tokenize(pieces);
  split_each(pieces, [](const NormalizedText& piece, Pieces& out) {
    split_by(piece, char_parts(piece.text(), unicode::is_bert_punctuation), SplitBehavior::Isolated,
             out);
  });
}

void PunctuationPreTokenizer::pre_tokenize(Pieces& pieces) const {
  split_each(pieces, [&](const NormalizedText& piece, Pieces& out) {
    split_by(piece, char_parts(piece.text(), unicode::is_bert_punctuation), behavior_, out);
  });
}

void DigitsPreTokenizer::pre_tokenize(Pieces& pieces) const {
  split_each(pieces, [&](const NormalizedText& piece, Pieces& out) {
    // "ab12" is scanned as "ab", "1", "2"; Contiguous joins the last two into "12".
    split_by(piece, char_parts(piece.text(), unicode::is_numeric),
             individual_ ? SplitBehavior::Isolated : SplitBehavior::Contiguous, out);
  });
}

}  // namespace vornek::tokenizer
