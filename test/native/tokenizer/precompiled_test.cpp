// The trained normalisation rules of Unigram tokenizers: the trie lookup on a trie built here by
// hand, the normaliser's grapheme walk with the input ranges it keeps, and the rules read from a
// tokenizer.json.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "tokenizer/normalizer.hpp"
#include "tokenizer/precompiled_charsmap.hpp"
#include "tokenizer/tokenizer.hpp"

namespace vornek::tokenizer {
namespace {

// Three rules: "Ａ" (EF BC A1) → "A", "Ａ" + U+0301 (EF BC A1 CC 81) → "Á", "…" (E2 80 A6) →
// "...". Each node's unit says which byte leads to it and where its base is (as an offset from
// its own position); its children sit at base ^ byte and, when a key ends at it, its leaf at the
// base. Every node has a base of its own, so no walk can land on another node's child.
std::vector<std::uint8_t> precompiled_three_rules() {
  std::vector<std::uint32_t> units(0x901, 0);
  const auto node = [&](std::uint32_t at, std::uint32_t label, std::uint32_t base,
                        std::optional<std::uint32_t> value) {
    units[at] = ((at ^ base) << 10) | (value ? 1u << 8 : 0u) | label;
    if (value) units[base] = (1u << 31) | *value;
  };
  node(0x000, 0x00, 0x100, {});  // the root
  node(0x1EF, 0xEF, 0x200, {});
  node(0x2BC, 0xBC, 0x300, {});
  node(0x3A1, 0xA1, 0x400, 0);  // "Ａ" → "A" at 0
  node(0x4CC, 0xCC, 0x500, {});
  node(0x581, 0x81, 0x600, 2);  // "Ａ" U+0301 → "Á" at 2
  node(0x1E2, 0xE2, 0x700, {});
  node(0x780, 0x80, 0x800, {});
  node(0x8A6, 0xA6, 0x900, 5);  // "…" → "..." at 5
  const std::string replacements("A\0\xC3\x81\0...\0", 9);

  std::vector<std::uint8_t> bytes;
  const auto put = [&](std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8)
      bytes.push_back(static_cast<std::uint8_t>(v >> shift));
  };
  put(static_cast<std::uint32_t>(units.size() * 4));
  for (const std::uint32_t unit : units) put(unit);
  bytes.insert(bytes.end(), replacements.begin(), replacements.end());
  return bytes;
}

TEST(PrecompiledCharsmap, FindsTheShortestKeyAtTheStart) {
  const auto map = PrecompiledCharsmap::parse(precompiled_three_rules());
  ASSERT_TRUE(map) << map.error();
  const struct {
    const char* text;
    std::size_t length;  // 0: no rule
    const char* replacement;
  } cases[] = {
      {"\xEF\xBC\xA1", 3, "A"},
      {"\xEF\xBC\xA1\xCC\x81x", 3, "A"},  // the longer key "Ａ" U+0301 is not taken
      {"\xEF\xBC\xA1\xCC\x82", 3, "A"},
      {"\xE2\x80\xA6\xE2\x80\xA6", 3, "..."},
      {"\xE2\x80\xA5", 0, ""},  // shares the first two bytes only
      {"\xEF\xBC", 0, ""},      // a key's prefix is no key
      {"x\xE2\x80\xA6", 0, ""},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto match = map->shortest_prefix(c.text);
    if (c.length == 0) {
      EXPECT_FALSE(match);
      continue;
    }
    ASSERT_TRUE(match);
    EXPECT_EQ(match->length, c.length);
    EXPECT_EQ(match->replacement, c.replacement);
  }
}

TEST(PrecompiledCharsmap, RefusesSizesTheBytesCannotHoldAndSurvivesABrokenTrie) {
  EXPECT_TRUE(PrecompiledCharsmap::parse({}));  // no rules
  const struct {
    std::vector<std::uint8_t> bytes;
    const char* error;
  } cases[] = {
      {{1, 2, 3}, "shorter than its 4-byte trie size"},
      {{8, 0, 0, 0, 1, 2, 3, 4}, "a trie of 8 bytes does not fit in 4 bytes of units"},
      {{2, 0, 0, 0, 1, 2}, "a trie of 2 bytes does not fit in 2 bytes of units"},
  };
  for (const auto& c : cases) {
    const auto map = PrecompiledCharsmap::parse(c.bytes);
    ASSERT_FALSE(map);
    EXPECT_EQ(map.error(), c.error);
  }
  // The root sends every byte far past the units, and a leaf's value is past the texts: both
  // read as no rule.
  auto bytes = precompiled_three_rules();
  const auto far_root = [&] {
    auto b = bytes;
    b[4 + 1] = 0xFF, b[4 + 2] = 0xFF;
    return b;
  }();
  const auto map = PrecompiledCharsmap::parse(far_root);
  ASSERT_TRUE(map);
  EXPECT_FALSE(map->shortest_prefix("\xE2\x80\xA6"));
  bytes[4 + 4 * 0x900] = 0x7F;  // the leaf of "…"
  const auto bad_value = PrecompiledCharsmap::parse(bytes);
  ASSERT_TRUE(bad_value);
  EXPECT_FALSE(bad_value->shortest_prefix("\xE2\x80\xA6"));
}

TEST(PrecompiledNormalizer, ReplacesGraphemesAndKeepsEachCharactersInputRange) {
  const PrecompiledNormalizer normalizer(*PrecompiledCharsmap::parse(precompiled_three_rules()));
  // x, Ａ, U+0301, space, …, y at bytes 0, 1-3, 4-5, 6, 7-9, 10.
  NormalizedText text("x\xEF\xBC\xA1\xCC\x81 \xE2\x80\xA6y", 100);
  normalizer.normalize(text);
  // The grapheme "Ａ" U+0301 is replaced whole by the shortest rule it starts with, its mark
  // going with it; "A" takes the first character's range. Each dot takes the ellipsis's.
  ASSERT_EQ(text.text(), "xA ...y");
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> spans = {
      {100, 101}, {101, 104}, {106, 107}, {107, 110}, {107, 110}, {107, 110}, {110, 111}};
  for (std::size_t i = 0; i < spans.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(text.span_at(i).begin, spans[i].first);
    EXPECT_EQ(text.span_at(i).end, spans[i].second);
  }

  // A grapheme of 6 bytes or more is taken a character at a time: its marks stay.
  NormalizedText long_grapheme("\xEF\xBC\xA1\xCC\x81\xCC\x81", 0);
  normalizer.normalize(long_grapheme);
  EXPECT_EQ(long_grapheme.text(), "A\xCC\x81\xCC\x81");

  NormalizedText untouched("plain", 0);
  normalizer.normalize(untouched);
  EXPECT_EQ(untouched.text(), "plain");
}

nlohmann::json precompiled_unigram(const nlohmann::json& normalizer) {
  std::ifstream in(std::string(VORNEK_TOKENIZER_DATA) + "/unigram.json");
  std::stringstream text;
  text << in.rdbuf();
  auto file = nlohmann::json::parse(text.str());
  file["normalizer"] = normalizer;
  return file;
}

TEST(PrecompiledNormalizer, IsReadFromTheFileAndRefusesCharsmapsItCannotRead) {
  const std::string charsmap = common::base64_encode(precompiled_three_rules());
  const nlohmann::json precompiled = {{"type", "Precompiled"}, {"precompiled_charsmap", charsmap}};
  const auto file = precompiled_unigram(
      {{"type", "Sequence"}, {"normalizers", nlohmann::json::array({precompiled})}});
  auto tokenizer = Tokenizer::from_json(file.dump());
  ASSERT_TRUE(tokenizer) << tokenizer.error().message();
  auto ellipsis = tokenizer->encode("\xE2\x80\xA6", false);
  auto dots = tokenizer->encode("...", false);
  ASSERT_TRUE(ellipsis && dots);
  EXPECT_EQ(ellipsis->ids, dots->ids);
  for (const Offset& offset : ellipsis->offsets) {
    EXPECT_EQ(offset.begin, 0u);
    EXPECT_EQ(offset.end, 3u);
  }

  const struct {
    nlohmann::json normalizer;
    const char* error;
  } cases[] = {
      {{{"type", "Precompiled"}},
       "invalid tokenizer.json: normalizer.precompiled_charsmap: missing"},
      {{{"type", "Precompiled"}, {"precompiled_charsmap", "A*=="}},
       "invalid tokenizer.json: normalizer.precompiled_charsmap: not base64: Invalid symbol 42, "
       "offset 1."},
      {{{"type", "Precompiled"}, {"precompiled_charsmap", "AAAA"}},
       "invalid tokenizer.json: normalizer.precompiled_charsmap: shorter than its 4-byte trie "
       "size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const auto loaded = Tokenizer::from_json(precompiled_unigram(c.normalizer).dump());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), c.error);
  }
}

}  // namespace
}  // namespace vornek::tokenizer
