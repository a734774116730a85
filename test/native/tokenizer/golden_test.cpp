// Every corpus text through every fixture: ids, offsets and decoded text must equal what the
// files' own library gives (the goldens, made by make_goldens.js beside this file).

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tokenizer/tokenizer.hpp"

namespace vornek::tokenizer {
namespace {

// Encodes and decodes corpus texts with each named fixture and compares the results, as strings,
// with a gzipped golden file. Golden line i belongs to corpus text i and has three tab-separated
// columns: ids, offsets and decoded text. The helpers read both files and write ids and offsets in
// the goldens' notation, so that a plain string comparison settles each text.
const std::string k_data = VORNEK_TOKENIZER_DATA;

// A final newline adds no empty line, but a blank line in the middle is kept, so line numbers stay
// in step with the corpus.
std::vector<std::string> read_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A file that cannot be opened gives an empty string, hence no goldens, and the test's lower bound
// of 500 fails.
std::string read_gzip(const std::string& path) {
  gzFile file = gzopen(path.c_str(), "rb");
  if (file == nullptr) return {};
  std::string out;
  char buffer[1 << 16];
  // gzread returns the bytes it unpacked, 0 at the end and a negative number on error; the last
  // two both end the loop.
  for (int n; (n = gzread(file, buffer, sizeof buffer)) > 0;)
    out.append(buffer, static_cast<std::size_t>(n));
  gzclose(file);
  return out;
}

std::vector<std::string> corpus() {
  std::ifstream in(k_data + "/corpus.jsonl");
  std::vector<std::string> texts;
  for (std::string line; std::getline(in, line);)
    texts.push_back(nlohmann::json::parse(line).get<std::string>());
  return texts;
}

// Empty parts are kept: n separators always give n + 1 parts. For the last part `at` is npos, and
// substr cuts the huge count down to what is left.
std::vector<std::string> split(const std::string& text, char by) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  while (true) {
    const std::size_t at = text.find(by, from);
    parts.push_back(text.substr(from, at - from));
    if (at == std::string::npos) return parts;
    from = at + 1;
  }
}

// Our byte offsets as the reference's code-point offsets, in the goldens' form. A byte offset
// inside a character counts the characters that begin before it, as the reference converts.
std::string char_offsets_text(const std::string& text, const std::vector<Offset>& offsets) {
  // One entry more than there are bytes, because an end offset may equal the text's size.
  std::vector<std::size_t> chars_before(text.size() + 1);
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    chars_before[i] = chars;
    // Bytes of the form 10xxxxxx continue a character and are not counted. For "éb" (C3 A9 62) the
    // table is 0, 1, 1, 2, so "b" at bytes 2-3 becomes characters 1-2.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++chars;
  }
  chars_before[text.size()] = chars;
  std::string out;
  std::size_t previous = 0;
  for (const Offset& o : offsets) {
    const std::size_t b = chars_before[o.begin], e = chars_before[o.end];
    if (!out.empty()) out += ' ';
    // The begin is written only when it differs from the previous end: ranges 0-1, 1-3, 4-7 give
    // "1 3 4:7".
    out += b == previous ? std::to_string(e) : std::to_string(b) + ":" + std::to_string(e);
    previous = e;
  }
  return out;
}

std::string ids_text(const std::vector<std::uint32_t>& ids) {
  std::string out;
  for (const std::uint32_t id : ids) {
    if (!out.empty()) out += ' ';
    out += std::to_string(id);
  }
  return out;
}

// The parameter is a fixture's base name, from which the paths of both its files are built.
class TokenizerGoldenTest : public ::testing::TestWithParam<const char*> {};

TEST_P(TokenizerGoldenTest, EveryCorpusTextMatchesTheReference) {
  const std::string name = GetParam();
  const auto tokenizer = Tokenizer::from_file(k_data + "/" + name + ".json");
  ASSERT_TRUE(tokenizer) << tokenizer.error().message();
  const std::vector<std::string> texts = corpus();
  const std::vector<std::string> goldens =
      read_lines(read_gzip(k_data + "/" + name + ".golden.gz"));
  ASSERT_EQ(texts.size(), 2000u);
  // The variants of a fixture cover the first texts only.
  ASSERT_GE(goldens.size(), 500u);
  ASSERT_LE(goldens.size(), texts.size());
  // A mismatch is reported without ending the test, so one run shows up to ten; a failed ASSERT
  // ends it at once.
  int failures = 0;
  for (std::size_t i = 0; i < goldens.size() && failures < 10; ++i) {
    const std::string& text = texts[i];
    // Splitting on tabs is sound because JSON escapes tabs inside the decoded column.
    const std::vector<std::string> golden = split(goldens[i], '\t');
    ASSERT_EQ(golden.size(), 3u);
    const auto encoding = tokenizer->encode(text, true);
    ASSERT_TRUE(encoding) << encoding.error().message();
    const std::string ids = ids_text(encoding->ids);
    const std::string offsets = char_offsets_text(text, encoding->offsets);
    const std::string decoded = tokenizer->decode(encoding->ids, true);
    // A bare "=" means the decoding equals the input. A decoded text that is itself "=" would be
    // quoted as JSON, so the two cannot be confused.
    const std::string expected_decoded =
        golden[2] == "=" ? text : nlohmann::json::parse(golden[2]).get<std::string>();
    if (ids != golden[0] || offsets != golden[1] || decoded != expected_decoded) {
      ++failures;
      ADD_FAILURE() << "text " << i << ": " << nlohmann::json(text).dump() << "\n ids      " << ids
                    << "\n expected " << golden[0] << "\n offsets  " << offsets << "\n expected "
                    << golden[1] << "\n decoded  " << nlohmann::json(decoded).dump()
                    << "\n expected " << nlohmann::json(expected_decoded).dump();
    }
  }
}

// A name added here needs both a .json and a .golden.gz in the data directory.
INSTANTIATE_TEST_SUITE_P(Fixtures, TokenizerGoldenTest,
                         ::testing::Values("bpe_byte_level", "bpe_roberta", "bpe_byte_fallback",
                                           "wordpiece", "unigram", "components", "bpe_unknown",
                                           "unigram_byte_fallback", "bpe_prefix"));

}  // namespace
}  // namespace vornek::tokenizer
