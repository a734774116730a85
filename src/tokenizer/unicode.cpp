/*
 * Decodes and encodes UTF-8 one code point at a time and sorts code points into classes, with
 * plain comparisons for ASCII and mostly ICU data for the rest. Classes pinned to an older Unicode
 * version share one test, in_class, which combines the present category, the version that assigned
 * the character and short exception lists. Lower-casing and normalization take UTF-32 and convert
 * to UTF-16 and back around the ICU calls. When ICU reports an error, these and the grapheme
 * segmentation give a plain fallback result instead of failing.
 */
#include "tokenizer/unicode.hpp"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "common/white_space.hpp"

namespace vornek::tokenizer::unicode {

char32_t next_char(std::string_view text, std::size_t& at) noexcept {
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t n = char_length(lead);
  // A sequence that would run past the end yields its lead byte as the value and moves on by one
  // byte, so nothing outside the text is read and a caller's loop still advances.
  if (n == 1 || at + n > text.size()) {
    ++at;
    return lead;
  }
  // The lead byte carries 5, 4 or 3 payload bits and each later byte adds 6. For C3 A9, 0xC3 &
  // 0x1F is 3, and 3 << 6 | 0x29 gives U+00E9.
  char32_t c = lead & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < n; ++k)
    c = (c << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3F);
  at += n;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_white_space(char32_t c) noexcept {
  return common::is_unicode_white_space(c);
}

bool is_alphabetic(char32_t c) noexcept {
  // Setting bit 0x20 folds 'A' (0x41) onto 'a' (0x61), while '@' and '[' land on 0x60 and 0x7B,
  // just outside the range.
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_numeric(char32_t c) noexcept {
  if (c < 0x80) return c >= '0' && c <= '9';
  const auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
  return (mask & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
}

bool is_alphanumeric(char32_t c) noexcept {
  return is_alphabetic(c) || is_numeric(c);
}

bool is_word(char32_t c) noexcept {
  if (c < 0x80)
    return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || (c >= '0' && c <= '9') || c == '_';
  const auto u = static_cast<UChar32>(c);
  return (U_GET_GC_MASK(u) & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0 ||
         u_hasBinaryProperty(u, UCHAR_ALPHABETIC) || u_hasBinaryProperty(u, UCHAR_JOIN_CONTROL);
}

namespace {

// A general-category class as a Unicode version had it: the characters of `categories` now
// that were assigned by then, except the few whose category changed since (`then_in` were in
// the class then and are not now, `then_out` the reverse).
struct VersionedClass {
  std::uint32_t categories;  //!< U_GC_*_MASK bits
  std::uint8_t major;
  std::uint8_t minor;
  std::span<const char32_t> then_in;
  std::span<const char32_t> then_out;
};

bool assigned_by(char32_t c, std::uint8_t major, std::uint8_t minor) noexcept {
  UVersionInfo age;
  u_charAge(static_cast<UChar32>(c), age);
  return age[0] < major || (age[0] == major && age[1] <= minor);
}

// The exception lists come first because they overrule both category and age. U+111C9 is Mn now,
// yet is_bert_punctuation accepts it through then_in and is_combining_mark rejects it through
// then_out.
bool in_class(char32_t c, const VersionedClass& k) noexcept {
  if (std::ranges::find(k.then_in, c) != k.then_in.end()) return true;
  if (std::ranges::find(k.then_out, c) != k.then_out.end()) return false;
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & k.categories) != 0 &&
         assigned_by(c, k.major, k.minor);
}

// The characters whose category has changed since in a way that moves them across these
// classes (then, now): U+166D (Po, So), U+111C9 (Po, Mn), U+1CF2 and U+1CF3 (Mc, Lo), U+1734
// (Mn, Mc), U+1885 and U+1886 (Lo in 8.0, Mn), U+A9BD (Mc, Mn). The whole-code-point sweeps
// of test/js/tokenizer_fidelity.test.js find any other.
constexpr char32_t k_punctuation_then[] = {0x166D, 0x111C9};
constexpr char32_t k_marks_then[] = {0x1CF2, 0x1CF3};
constexpr char32_t k_not_marks_then[] = {0x111C9};
constexpr char32_t k_accents_then[] = {0x1734};
constexpr char32_t k_not_accents_then[] = {0x1885, 0x1886, 0xA9BD, 0x111C9};

constexpr VersionedClass k_bert_control{
    U_GC_CC_MASK | U_GC_CF_MASK | U_GC_CO_MASK | U_GC_CS_MASK, 8, 0, {}, {}};
constexpr VersionedClass k_bert_punctuation{U_GC_P_MASK, 8, 0, k_punctuation_then, {}};
constexpr VersionedClass k_bert_accent{U_GC_MN_MASK, 8, 0, k_accents_then, k_not_accents_then};
constexpr VersionedClass k_combining_mark{U_GC_M_MASK, 9, 0, k_marks_then, k_not_marks_then};

}  // namespace

bool is_bert_control(char32_t c) noexcept {
  // Tab, line feed and carriage return count as control here, so a caller that keeps them has to
  // test for them itself.
  if (c < 0x80) return c < 0x20 || c == 0x7F;
  return in_class(c, k_bert_control);
}

bool is_bert_punctuation(char32_t c) noexcept {
  // These ranges also take ASCII symbols outside the P categories, such as '$', '+', '<', '^' and
  // '~', so the category test alone would not give the same answer.
  if (c < 0x80)
    return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) ||
           (c >= 123 && c <= 126);
  return in_class(c, k_bert_punctuation);
}

bool is_bert_accent(char32_t c) noexcept {
  // Unicode has no combining marks below U+0300, so ASCII and Latin-1 text skips the list searches
  // and ICU lookups.
  return c >= 0x300 && in_class(c, k_bert_accent);
}

bool is_combining_mark(char32_t c) noexcept {
  return c >= 0x300 && in_class(c, k_combining_mark);
}

bool is_cjk_ideograph(char32_t c) noexcept {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
         (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

namespace {

std::u16string to_utf16(std::u32string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (const char32_t c : text) {
    if (c < 0x10000) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      // Code points above U+FFFF need a surrogate pair: U+1F600 becomes D83D DE00.
      out.push_back(static_cast<char16_t>(U16_LEAD(c)));
      out.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    }
  }
  return out;
}

void append_utf32(std::u32string& out, const UChar* text, int32_t length) {
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    // The macro itself moves i past one unit or a surrogate pair, which is why the loop header has
    // no increment.
    U16_NEXT(text, i, length, c);
    out.push_back(static_cast<char32_t>(c));
  }
}

// The returned normalizers are singletons owned by ICU and must not be closed.
const UNormalizer2* instance(NormalForm form) {
  UErrorCode status = U_ZERO_ERROR;
  switch (form) {
    case NormalForm::Nfc:
      return unorm2_getNFCInstance(&status);
    case NormalForm::Nfd:
      return unorm2_getNFDInstance(&status);
    case NormalForm::Nfkc:
      return unorm2_getNFKCInstance(&status);
    case NormalForm::Nfkd:
      return unorm2_getNFKDInstance(&status);
  }
  return nullptr;
}

}  // namespace

// For "e", U+0301, "x" (4 bytes) the result is 3, 4, since the accent joins its base; the fallback
// below would give 1, 3, 4. Empty text gives an empty vector.
std::vector<std::size_t> grapheme_ends(std::string_view text) {
  std::vector<std::size_t> ends;
  if (text.empty()) return ends;
  UErrorCode status = U_ZERO_ERROR;
  UText* utext =
      utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status);
  UBreakIterator* breaks = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
  // One status runs through all the calls. ICU functions handed a failed status return without
  // acting, so a single check here covers both opens.
  if (U_SUCCESS(status)) ubrk_setUText(breaks, utext, &status);
  if (U_SUCCESS(status)) {
    // Over UTF-8 text the boundaries are byte offsets.
    ubrk_first(breaks);
    for (std::int32_t end = ubrk_next(breaks); end != UBRK_DONE; end = ubrk_next(breaks)) {
      ends.push_back(static_cast<std::size_t>(end));
    }
  }
  ubrk_close(breaks);
  utext_close(utext);
  // A partial result is dropped as a whole, so callers get either ICU's boundaries or one end per
  // character, never a mix.
  if (U_FAILURE(status) || ends.empty() || ends.back() != text.size()) {
    ends.clear();
    for (std::size_t at = 0; at < text.size();) {
      next_char(text, at);
      ends.push_back(at);
    }
  }
  return ends;
}

void lowercase(char32_t c, std::u32string& out) {
  if (c < 0x80) {
    out.push_back(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return;
  }
  const std::u16string in = to_utf16(std::u32string_view(&c, 1));
  UChar buffer[16];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = u_strToLower(buffer, 16, reinterpret_cast<const UChar*>(in.data()),
                                 static_cast<int32_t>(in.size()), "", &status);
  // On an ICU error the character goes out unchanged, so text is never lost.
  if (U_FAILURE(status)) {
    out.push_back(c);
    return;
  }
  append_utf32(out, buffer, n);
}

bool is_normalized(std::u32string_view text, NormalForm form) {
  const std::u16string in = to_utf16(text);
  UErrorCode status = U_ZERO_ERROR;
  const UBool ok = unorm2_isNormalized(instance(form), reinterpret_cast<const UChar*>(in.data()),
                                       static_cast<int32_t>(in.size()), &status);
  // An ICU error reads as "not normalized", which sends a caller towards normalize rather than
  // past it.
  return U_SUCCESS(status) && ok;
}

bool normalization_knows(char32_t c) noexcept {
  return c < 0x80 || assigned_by(c, 11, 0);
}

// In NFC, "e" starts a segment and U+0301 does not, so the two stay together and can compose to
// U+00E9. Cutting elsewhere could change the result.
bool starts_segment(char32_t c, NormalForm form) {
  return unorm2_hasBoundaryBefore(instance(form), static_cast<UChar32>(c));
}

std::u32string normalize(std::u32string_view segment, NormalForm form) {
  const std::u16string in = to_utf16(segment);
  // A first guess at the size. Two U+FDFA in NFKC need 36 units but get 2 * 4 + 16 = 24, which
  // takes the retry below.
  std::vector<UChar> out(in.size() * 4 + 16);
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = unorm2_normalize(instance(form), reinterpret_cast<const UChar*>(in.data()),
                               static_cast<int32_t>(in.size()), out.data(),
                               static_cast<int32_t>(out.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    // On overflow ICU returns the full length needed. Exactly that many units suffice, because a
    // missing terminator is only a warning and the length is passed on explicitly.
    out.resize(static_cast<std::size_t>(n));
    // The status must be cleared, or the second call would return at once without writing.
    status = U_ZERO_ERROR;
    n = unorm2_normalize(instance(form), reinterpret_cast<const UChar*>(in.data()),
                         static_cast<int32_t>(in.size()), out.data(),
                         static_cast<int32_t>(out.size()), &status);
  }
  if (U_FAILURE(status)) return std::u32string(segment);
  std::u32string result;
  append_utf32(result, out.data(), n);
  return result;
}

}  // namespace vornek::tokenizer::unicode
