#include "tokenizer/normalizer.hpp"

#include <algorithm>

#include "common/utf8.hpp"

namespace vornek::tokenizer {

namespace {

bool all_ascii(const std::string& text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Rebuilds `text` character by character: `f(c, span, builder)` pushes what `c` becomes.
template <class F>
void map_chars(NormalizedText& text, F f) {
  NormalizedBuilder builder(text.original_begin(), text.size());
  const std::string& s = text.text();
  for (std::size_t at = 0; at < s.size();) {
    const Span span = text.span_at(at);
    const char32_t c = unicode::next_char(s, at);
    f(c, span, builder);
  }
  text = std::move(builder).finish();
}

template <class IsMark>
void strip_marks(NormalizedText& text, IsMark is_mark) {
  map_chars(text, [&](char32_t c, Span span, NormalizedBuilder& b) {
    if (!is_mark(c)) b.push(c, span);
  });
}

void lowercase_text(NormalizedText& text) {
  if (all_ascii(text.text())) {
    bool upper = false;
    for (const char c : text.text()) upper = upper || (c >= 'A' && c <= 'Z');
    if (!upper) return;
  }
  std::u32string lower;
  map_chars(text, [&](char32_t c, Span span, NormalizedBuilder& b) {
    lower.clear();
    unicode::lowercase(c, lower);
    for (const char32_t l : lower) b.push(l, span);
  });
}

// Bytes [from, to) of `text` (whole characters) replaced by `replacement`, into `builder`.
void precompiled_replace(const NormalizedText& text, std::size_t from, std::size_t to,
                         std::string_view replacement, NormalizedBuilder& builder) {
  std::vector<Span> spans;
  for (std::size_t at = from; at < to;) {
    spans.push_back(text.span_at(at));
    unicode::next_char(text.text(), at);
  }
  std::size_t k = 0;
  for (std::size_t at = 0; at < replacement.size(); ++k) {
    builder.push(unicode::next_char(replacement, at), spans[std::min(k, spans.size() - 1)]);
  }
}

}  // namespace

void SequenceNormalizer::normalize(NormalizedText& text) const {
  for (const auto& part : parts_) part->normalize(text);
}

void UnicodeNormalizer::normalize(NormalizedText& text) const {
  if (all_ascii(text.text())) return;
  std::u32string chars;
  std::vector<Span> spans;
  const std::string& s = text.text();
  for (std::size_t at = 0; at < s.size();) {
    spans.push_back(text.span_at(at));
    chars.push_back(unicode::next_char(s, at));
  }
  if (unicode::is_normalized(chars, form_)) return;
  // Segment by segment: a segment of n characters that becomes m keeps the first character's
  // range for its first output; a longer output repeats the last range for the characters it
  // adds, a shorter one drops the ranges of the characters it absorbed into the first. A
  // character the forms do not know is a segment of its own and stays as it is.
  NormalizedBuilder builder(text.original_begin(), text.size());
  std::size_t from = 0;
  while (from < chars.size()) {
    if (!unicode::normalization_knows(chars[from])) {
      builder.push(chars[from], spans[from]);
      ++from;
      continue;
    }
    std::size_t to = from + 1;
    while (to < chars.size() && !unicode::starts_segment(chars[to], form_) &&
           unicode::normalization_knows(chars[to])) {
      ++to;
    }
    const std::u32string_view segment(chars.data() + from, to - from);
    const std::u32string out = unicode::normalize(segment, form_);
    const std::size_t n = segment.size();
    const std::size_t m = out.size();
    for (std::size_t k = 0; k < m; ++k) {
      std::size_t source = 0;
      if (m >= n) {
        source = k < n ? k : n - 1;
      } else {
        source = k == 0 ? 0 : k + (n - m);
      }
      builder.push(out[k], spans[from + source]);
    }
    from = to;
  }
  text = std::move(builder).finish();
}

void LowercaseNormalizer::normalize(NormalizedText& text) const {
  lowercase_text(text);
}

void StripNormalizer::normalize(NormalizedText& text) const {
  const std::string& s = text.text();
  std::size_t from = 0, to = s.size();
  if (left_) {
    while (from < to) {
      std::size_t at = from;
      if (!unicode::is_white_space(unicode::next_char(s, at))) break;
      from = at;
    }
  }
  if (right_) {
    while (to > from) {
      std::size_t start = to - 1;
      while (start > from && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
      std::size_t at = start;
      if (!unicode::is_white_space(unicode::next_char(s, at))) break;
      to = start;
    }
  }
  if (from != 0 || to != s.size()) text.keep(from, to);
}

void StripAccentsNormalizer::normalize(NormalizedText& text) const {
  if (!all_ascii(text.text())) strip_marks(text, unicode::is_combining_mark);
}

void ReplaceNormalizer::normalize(NormalizedText& text) const {
  text.replace(pattern_.find_all(text.text()), content_);
}

void BertNormalizer::normalize(NormalizedText& text) const {
  if (options_.clean_text) {
    map_chars(text, [](char32_t c, Span span, NormalizedBuilder& b) {
      const bool control = c != '\t' && c != '\n' && c != '\r' && unicode::is_bert_control(c);
      if (c == 0 || c == 0xFFFD || control) return;
      const bool space = c == '\t' || c == '\n' || c == '\r' || unicode::is_white_space(c);
      b.push(space ? U' ' : c, span);
    });
  }
  if (options_.handle_chinese_chars && !all_ascii(text.text())) {
    map_chars(text, [](char32_t c, Span span, NormalizedBuilder& b) {
      if (!unicode::is_cjk_ideograph(c)) {
        b.push(c, span);
        return;
      }
      b.push(U' ', span);
      b.push(c, span);
      b.push(U' ', span);
    });
  }
  if (options_.strip_accents && !all_ascii(text.text())) {
    UnicodeNormalizer(unicode::NormalForm::Nfd).normalize(text);
    strip_marks(text, unicode::is_bert_accent);
  }
  if (options_.lowercase) lowercase_text(text);
}

std::optional<PrecompiledCharsmap::Match> PrecompiledNormalizer::rule_at(
    std::string_view text) const {
  auto match = charsmap_.shortest_prefix(text);
  // A rule must cover whole characters and give well-formed text: a file's rules are not
  // trusted to, and the components after this one step through the text by characters.
  if (!match || match->length == 0) return std::nullopt;
  if (match->length < text.size() &&
      (static_cast<unsigned char>(text[match->length]) & 0xC0) == 0x80) {
    return std::nullopt;
  }
  if (!common::utf8_valid(match->replacement)) return std::nullopt;
  return match;
}

void PrecompiledNormalizer::normalize(NormalizedText& text) const {
  const std::string& s = text.text();
  if (s.empty()) return;
  NormalizedBuilder builder(text.original_begin(), s.size());
  bool modified = false;
  const auto replace = [&](std::size_t from, std::size_t to, std::string_view replacement) {
    precompiled_replace(text, from, to, replacement, builder);
    modified = true;
  };
  std::size_t from = 0;
  for (const std::size_t end : unicode::grapheme_ends(s)) {
    // A short grapheme that a rule starts is replaced whole by the shortest such rule, marks
    // after the rule's key and all, as the files' own library does. A long one (a base with
    // many marks, a joined emoji) and one no rule starts are taken character by character.
    const auto whole =
        end - from < 6 ? rule_at(std::string_view(s).substr(from, end - from)) : std::nullopt;
    if (whole) {
      replace(from, end, whole->replacement);
      from = end;
      continue;
    }
    for (std::size_t at = from; at < end;) {
      const std::size_t length = unicode::char_length(static_cast<unsigned char>(s[at]));
      const auto rule = rule_at(std::string_view(s).substr(at, std::min(length, end - at)));
      if (rule) {
        replace(at, at + rule->length, rule->replacement);
        at += rule->length;
        continue;
      }
      const Span span = text.span_at(at);
      builder.push(unicode::next_char(s, at), span);
    }
    from = end;
  }
  if (modified) text = std::move(builder).finish();
}

}  // namespace vornek::tokenizer
