/*
 * Builds multipart bodies for the Gemini, OpenAI and Anthropic uploads and compares them with
 * exact expected strings, then checks the helpers around them: fresh boundaries, control character
 * detection, percent encoding of ids and paths, and trimming of base URLs. The tests share nothing
 * but bytes_of, which turns text into the byte vector the builders take, so they can run in any
 * order. Several walk a table of inputs and expected outputs, where a new case is a new row.
 */
#include "llm/stores/multipart.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/percent_encoding.hpp"
#include "llm/stores/file_store_urls.hpp"

namespace multipart_test {

using namespace vornek::llm;
using namespace std::string_literals;

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

TEST(MultipartBodies, GeminiRelatedBodyByteForByte) {
  // The s suffix keeps the NUL inside the literal, giving 8 bytes; as a plain character pointer
  // the text would end after 6.
  const auto content = bytes_of("\x89PNG\r\n\0x"s);
  EXPECT_EQ(gemini_multipart_body("B", "my \"pic\".png", "image/png", content),
            "--B\r\n"
            "Content-Type: application/json; charset=UTF-8\r\n\r\n"
            "{\"file\":{\"display_name\":\"my \\\"pic\\\".png\"}}\r\n"
            "--B\r\n"
            "Content-Type: image/png\r\n\r\n"
            "\x89PNG\r\n\0x\r\n"
            "--B--\r\n"s);
}

TEST(MultipartBodies, OpenAiFormEscapesBackslashThenQuote) {
  struct Case {
    const char* name;
    std::string_view file_name;
    std::optional<std::string> mime;
    std::string_view sent_name;
    std::string_view sent_type;
  };
  // The backslash is doubled before the quote gets its own: a\"b.txt becomes a\\\"b.txt. The other
  // order would also double the backslash added for the quote and leave the quote bare after four
  // of them.
  const Case cases[] = {
      {"plain", "a.txt", "text/plain", "a.txt", "text/plain"},
      {"quote and backslash", "a\\\"b.txt", std::nullopt, "a\\\\\\\"b.txt",
       "application/octet-stream"},
      {"empty name", "", "x/y", "", "x/y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string expected =
        "--BB\r\nContent-Disposition: form-data; name=\"purpose\"\r\n\r\n"
        "user_data\r\n--BB\r\n"
        "Content-Disposition: form-data; name=\"file\"; filename=\"";
    expected += c.sent_name;
    expected += "\"\r\nContent-Type: ";
    expected += c.sent_type;
    expected += "\r\n\r\nhello\r\n--BB--\r\n";
    EXPECT_EQ(openai_multipart_body("BB", bytes_of("hello"), c.file_name, c.mime, "user_data"),
              expected);
  }
}

TEST(MultipartBodies, AnthropicFormKeepsTheNameUnescaped) {
  // Empty content still has its place: one CRLF ends the header line, one makes the blank line,
  // and one comes before the closing delimiter.
  EXPECT_EQ(anthropic_multipart_body("C", "file", "a\\\"b", std::nullopt, bytes_of("")),
            "--C\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\\\"b\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n\r\n--C--\r\n");
  EXPECT_EQ(anthropic_multipart_body("C", "file", "n", "image/gif", bytes_of("GIF")),
            "--C\r\nContent-Disposition: form-data; name=\"file\"; filename=\"n\"\r\n"
            "Content-Type: image/gif\r\n\r\nGIF\r\n--C--\r\n");
}

TEST(MultipartBodies, BoundariesAreFreshWithThirtyTwoHexDigits) {
  std::set<std::string> seen;
  for (const auto prefix :
       {kGeminiBoundaryPrefix, kOpenAiBoundaryPrefix, kAnthropicBoundaryPrefix}) {
    for (int i = 0; i < 50; ++i) {
      const std::string boundary = multipart_boundary(prefix);
      ASSERT_TRUE(boundary.starts_with(prefix));
      // This is the shape of a version 4 UUID without dashes: 12 + 1 + 3 + 1 + 15 = 32 digits.
      EXPECT_TRUE(std::regex_match(boundary.substr(prefix.size()),
                                   std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}")))
          << boundary;
      EXPECT_TRUE(seen.insert(boundary).second) << boundary;
    }
  }
}

TEST(MultipartBodies, ControlCharactersInPartHeaderTexts) {
  // The row with a NUL passes its length, or the view would stop at "a". The last row is the UTF-8
  // form of U+0085, which does not count as a control character here.
  const std::pair<std::string_view, bool> cases[] = {
      {"report.pdf", false},
      {"", false},
      {"caf\xC3\xA9 \"x\"", false},
      {"a\rb", true},
      {"a\nb", true},
      {"a\tb", true},
      {std::string_view("a\0b", 3), true},
      {"a\x7F", true},
      {"x\x1F", true},
      {"\xC2\x85", false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(has_control_character(text), expected) << ::testing::PrintToString(std::string(text));
  }
}

TEST(FileStoreUrls, IdsBecomeOneEncodedPathSegment) {
  // A "%" is encoded too, so one decoding gives back the id. Only "." and ".." have their dots
  // encoded, because URL handling can fold those segments away; "..." is an ordinary name.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"file-abc123XYZ", "file-abc123XYZ"},
      {"file_01.x~y", "file_01.x~y"},
      {"../x", "..%2Fx"},
      {"../models/ft-x", "..%2Fmodels%2Fft-x"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"...", "..."},
      {"a b?c#d", "a%20b%3Fc%23d"},
      {"%2F", "%252F"},
      {"\xC3\xA9", "%C3%A9"},
      {"", ""},
  };
  for (const auto& [id, expected] : cases) {
    EXPECT_EQ(vornek::common::percent_encode_segment(id), expected) << id;
  }
  // A path keeps its "/" and encodes each part as one segment, dot segments whole.
  const std::pair<std::string_view, std::string_view> paths[] = {
      {"org/name", "org/name"},   {"org/../x", "org/%2E%2E/x"}, {"./a", "%2E/a"},
      {"a b/c?d", "a%20b/c%3Fd"}, {"a//b/", "a//b/"},
  };
  for (const auto& [path, expected] : paths) {
    EXPECT_EQ(vornek::common::percent_encode_path(path), expected) << path;
  }
}

TEST(FileStoreUrls, TrailingSlashesAreTrimmed) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://h/v1", "https://h/v1"},
      {"https://h/v1/", "https://h/v1"},
      {"https://h/v1//", "https://h/v1"},
      {"/", ""},
      {"", ""},
  };
  for (const auto& [base, expected] : cases) EXPECT_EQ(trim_base_url(base), expected) << base;
}

}  // namespace multipart_test
