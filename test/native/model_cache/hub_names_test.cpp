#include "model_cache/hub_names.hpp"

#include <gtest/gtest.h>

#include <string>

namespace hub_names_test {

namespace {

using vornek::model_cache::check_hub_tag;
using vornek::model_cache::check_repo_file_name;
using vornek::model_cache::check_repo_id;
using vornek::model_cache::check_revision;

// A row: the name and "" when it is accepted, else the whole refusal.
struct NameCase {
  std::string name;
  std::string outcome;
};

using namespace std::string_literals;

template <class Check>
std::string name_outcome(Check check, const std::string& name) {
  auto checked = check(name);
  return checked ? std::string() : checked.error();
}

// Every refusal is of a name that, joined below a cache directory, would leave it or name
// something other than one entry below it.
TEST(HubNames, RepoIds) {
  const NameCase cases[] = {
      {"model", ""},
      {"org/model", ""},
      {"sentence-transformers/all-MiniLM-L6-v2", ""},
      {"a.b/c_d", ""},
      {"...", ""},
      {"", "invalid repo id ''"},
      {"../x", "invalid repo id '../x'"},
      {"a/../../b", "invalid repo id 'a/../../b'"},
      {"./a", "invalid repo id './a'"},
      {"a/..", "invalid repo id 'a/..'"},
      {"/abs", "invalid repo id '/abs'"},
      {"a\\b", "invalid repo id 'a\\b'"},
      {"..\\x", "invalid repo id '..\\x'"},
      {"a//b", "invalid repo id 'a//b'"},
      {"a/", "invalid repo id 'a/'"},
      {"a/b/c", "invalid repo id 'a/b/c'"},
      {"a\0b"s, "invalid repo id 'a\0b'"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(name_outcome(check_repo_id, c.name), c.outcome);
  }
}

TEST(HubNames, FileNames) {
  const NameCase cases[] = {
      {"model.bin", ""},
      {"onnx/model.onnx", ""},
      {"a/b/c/d.json", ""},
      {".gitattributes", ""},
      {"", "invalid file name ''"},
      {"../../etc/passwd", "invalid file name '../../etc/passwd'"},
      {"sub/../x", "invalid file name 'sub/../x'"},
      {"sub/./x", "invalid file name 'sub/./x'"},
      {"..", "invalid file name '..'"},
      {".", "invalid file name '.'"},
      {"/etc/passwd", "invalid file name '/etc/passwd'"},
      {"sub//x", "invalid file name 'sub//x'"},
      {"sub/", "invalid file name 'sub/'"},
      {"sub\\..\\x", "invalid file name 'sub\\..\\x'"},
      {"a\0b"s, "invalid file name 'a\0b'"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(name_outcome(check_repo_file_name, c.name), c.outcome);
  }
}

// A revision goes into the request's path and may name a ref file: branch names with "/" and
// commits pass, dot components and empty ones do not.
TEST(HubNames, Revisions) {
  const NameCase cases[] = {
      {"main", ""},
      {"refs/pr/1", ""},
      {"0123456789abcdef0123456789abcdef01234567", ""},
      {"v1.0", ""},
      {"", "invalid revision ''"},
      {"..", "invalid revision '..'"},
      {"../x", "invalid revision '../x'"},
      {"a/./b", "invalid revision 'a/./b'"},
      {"a\\b", "invalid revision 'a\\b'"},
      {"a\0b"s, "invalid revision 'a\0b'"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(name_outcome(check_revision, c.name), c.outcome);
  }
}

// Tags come from the network: the refusal names the header, never the value.
TEST(HubNames, EntityTagsAndCommits) {
  const NameCase cases[] = {
      {"0123456789abcdef0123456789abcdef01234567", ""},
      {"341fc81d03c00f993cf0a8ce8ad06bda7959422068e0d7970af61d3e2b022bc8", ""},
      {"v1.0_rc-2", ""},
      {std::string(128, 'a'), ""},
      {std::string(129, 'a'), "Header etag is invalid"},
      {"", "Header etag is invalid"},
      {".", "Header etag is invalid"},
      {"..", "Header etag is invalid"},
      {"../../../../tmp/x", "Header etag is invalid"},
      {"a/b", "Header etag is invalid"},
      {"W/abc", "Header etag is invalid"},
      {"a b", "Header etag is invalid"},
      {"a\\b", "Header etag is invalid"},
      {"a\0b"s, "Header etag is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(name_outcome([](std::string_view v) { return check_hub_tag("etag", v); }, c.name),
              c.outcome);
  }
  EXPECT_EQ(check_hub_tag("x-repo-commit", "..").error(), "Header x-repo-commit is invalid");
}

}  // namespace

}  // namespace hub_names_test
