#include "model_cache/hub_headers.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace hub_headers_test {

namespace {

using vornek::llm::HttpHeaders;
using vornek::model_cache::ContentRange;
using vornek::model_cache::parse_content_range;

// "FIRST-LAST/SIZE" with "*" for a part that is not there, or "-" for a value that is refused.
std::string shown(const std::optional<ContentRange>& range) {
  if (!range) return "-";
  const std::string sent = range->range ? std::to_string(range->range->first) + "-" +
                                              std::to_string(range->range->second)
                                        : "*";
  return sent + "/" + (range->size ? std::to_string(*range->size) : "*");
}

// A row: the value and what it reads as. The size is the file's, and the range says where its
// bytes are stored: a number read wrong stores bytes at the wrong place, so anything but the
// exact form is refused.
TEST(HubHeaders, ContentRange) {
  struct Case {
    const char* value;
    const char* read;
  };
  const Case cases[] = {
      {"bytes 0-0/1234", "0-0/1234"},
      {"BYTES 100-199/1234", "100-199/1234"},
      {"bytes */0", "*/0"},
      {"bytes 0-0/1234  ", "0-0/1234"},
      {"bytes 0-0/*", "0-0/*"},
      {"bytes 0-18446744073709551614/18446744073709551615",
       "0-18446744073709551614/18446744073709551615"},
      {"bytes 0-0/18446744073709551616", "-"},
      {"bytes 0-0/000000000000000000001", "-"},
      {"bytes 00000000000000000001-00000000000000000002/3", "1-2/3"},
      {"bytes 18446744073709551616-0/5", "-"},
      // The range must run forwards and end inside the file.
      {"bytes 2-1/5", "-"},
      {"bytes 0-5/5", "-"},
      {"bytes 4-4/5", "4-4/5"},
      {"bytes 0-0/0", "-"},
      // Signs, blanks inside, missing parts and stray text.
      {"bytes -1-0/5", "-"},
      {"bytes +1-2/5", "-"},
      {"bytes 1 -2/5", "-"},
      {"bytes 0-0/ 5", "-"},
      {"bytes 0-0/-5", "-"},
      {"bytes 0-/5", "-"},
      {"bytes 0-1-2/5", "-"},
      {"bytes 0-0/5/5", "-"},
      {"bytes 0-0", "-"},
      {"bytes */*", "-"},
      {"bytes  0-0/5", "-"},
      {"bytes=0-0/5", "-"},
      {"items 0-0/5", "-"},
      {"bytes", "-"},
      {"", "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(shown(parse_content_range(c.value)), c.read);
  }
}

// A row: a redirect's status and Location, and the target resolved against the asked URL ("-"
// for none). A Location longer than the bound is not followed.
TEST(HubHeaders, RedirectTargets) {
  const std::string asked = "https://hub.example/org/m/resolve/main/f.bin";
  const std::string long_path(vornek::model_cache::kMaxHubLocationBytes, 'a');
  struct Case {
    std::uint16_t status;
    std::string location;
    std::string target;
  };
  const Case cases[] = {
      {302, "/org/n/resolve/main/f.bin", "https://hub.example/org/n/resolve/main/f.bin"},
      {307, "https://cdn.example/blob?sig=1", "https://cdn.example/blob?sig=1"},
      {301, "https://cdn.example/" + long_path.substr(20),
       "https://cdn.example/" + long_path.substr(20)},
      {301, "https://cdn.example/" + long_path, "-"},
      {304, "/elsewhere", "-"},
      {200, "/elsewhere", "-"},
      {302, "", "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location.substr(0, 40));
    const HttpHeaders headers = {{"location", c.location}};
    EXPECT_EQ(vornek::model_cache::hub_redirect_target(c.status, headers, asked).value_or("-"),
              c.target);
  }
  EXPECT_EQ(vornek::model_cache::hub_redirect_target(302, {}, asked), std::nullopt);
  EXPECT_TRUE(vornek::model_cache::is_https_downgrade(asked, "HTTP://hub.example/x"));
  EXPECT_FALSE(vornek::model_cache::is_https_downgrade(asked, "https://cdn.example/x"));
  EXPECT_FALSE(vornek::model_cache::is_https_downgrade("http://hub.example/x", "http://a/"));
}

// A row: the answer's headers and "{commit} {etag}", or the whole refusal. The first of a
// repeated header counts; the refusal names the header the value came from.
TEST(HubHeaders, FileTags) {
  struct Case {
    const char* label;
    HttpHeaders headers;
    const char* outcome;
  };
  const Case cases[] = {
      {"linked tag first",
       {{"x-repo-commit", "c1"}, {"etag", "\"e2\""}, {"x-linked-etag", "\"e1\""}},
       "c1 e1"},
      {"etag alone", {{"x-repo-commit", "c1"}, {"etag", "W\"e2\""}}, "c1 We2"},
      {"first commit", {{"x-repo-commit", "c1"}, {"x-repo-commit", ".."}, {"etag", "e"}}, "c1 e"},
      {"no commit", {{"etag", "e"}}, "Header x-repo-commit is missing"},
      {"commit climbs",
       {{"x-repo-commit", ".."}, {"etag", "e"}},
       "Header x-repo-commit is invalid"},
      {"no tag", {{"x-repo-commit", "c1"}}, "Header etag is missing"},
      {"linked tag with a slash",
       {{"x-repo-commit", "c1"}, {"x-linked-etag", "\"W/e\""}, {"etag", "e"}},
       "Header x-linked-etag is invalid"},
      {"tag of quotes only", {{"x-repo-commit", "c1"}, {"etag", "\"\""}}, "Header etag is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto tags = vornek::model_cache::hub_file_tags(c.headers);
    EXPECT_EQ(tags ? tags->commit + " " + tags->etag : tags.error(), c.outcome);
  }
}

}  // namespace

}  // namespace hub_headers_test
