// The adapter directory check: which files it needs, what it counts, and how it names what is
// missing.

#include "manager/adapter_dir.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "adapter_fixture.hpp"

namespace adapter_dir_test {

namespace {

using vornek::manager::check_adapter_dir;
using vornek::manager::testing::AdapterDir;

// Runs the adapter directory check on temporary directories and on bare path strings, and compares
// text rather than values. checked() flattens either outcome into one string, the byte total in
// decimal or the error's message, and missing() builds the message expected for a file in a
// temporary directory. A single EXPECT_EQ can therefore cover success and failure alike.
std::string checked(const std::filesystem::path& dir) {
  const auto size = check_adapter_dir(dir);
  return size ? std::to_string(*size) : size.error().message();
}

std::string missing(const AdapterDir& dir, const std::string& name, const std::string& why) {
  return "invalid input: adapter directory missing required file '" + name + "' at " +
         dir.file(name) + ": " + why;
}

// The wording for errno 2 (ENOENT); the comparisons are exact, so the number in brackets matters
// too.
const std::string kNoSuchFile = "No such file or directory (os error 2)";

TEST(CheckAdapterDir, FilesTable) {
  struct Row {
    const char* name;
    std::vector<std::pair<const char*, std::size_t>> files;
    std::string missing_file;  // empty: the check passes with `size`
    std::uint64_t size = 0;
  };
  // The tokenizer is optional but counted when present: 100 + 20 passes as 120, and with 30 more
  // as 150. The README's 1000 bytes leave 1 + 2 at 3.
  const Row rows[] = {
      {"weights and configuration",
       {{"adapter_model.safetensors", 100}, {"adapter_config.json", 20}},
       "",
       120},
      {"with a tokenizer",
       {{"adapter_model.safetensors", 100}, {"adapter_config.json", 20}, {"tokenizer.json", 30}},
       "",
       150},
      {"empty files count 0",
       {{"adapter_model.safetensors", 0}, {"adapter_config.json", 0}},
       "",
       0},
      {"other files are not counted",
       {{"adapter_model.safetensors", 1}, {"adapter_config.json", 2}, {"README.md", 1000}},
       "",
       3},
      {"nothing there: the weights are named first", {}, "adapter_model.safetensors"},
      {"no weights",
       {{"adapter_config.json", 20}, {"tokenizer.json", 30}},
       "adapter_model.safetensors"},
      {"no configuration", {{"adapter_model.safetensors", 100}}, "adapter_config.json"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new directory for each row, so that no file of an earlier row can satisfy a later one.
    AdapterDir dir;
    for (const auto& [file, bytes] : row.files) dir.with(file, bytes);
    // Built here because the message holds the temporary path, which is known only once the
    // directory exists.
    const std::string expected = row.missing_file.empty()
                                     ? std::to_string(row.size)
                                     : missing(dir, row.missing_file, kNoSuchFile);
    EXPECT_EQ(checked(dir.path()), expected);
  }
}

// Metadata is read through links: a link counts its target's size, a dangling one is missing.
TEST(CheckAdapterDir, FollowsLinks) {
  AdapterDir elsewhere;
  elsewhere.with("weights", 64);
  AdapterDir dir;
  dir.with("adapter_config.json", 20);
  ASSERT_EQ(
      ::symlink(elsewhere.file("weights").c_str(), dir.file("adapter_model.safetensors").c_str()),
      0);
  // 64 bytes through the link plus 20 for the configuration.
  EXPECT_EQ(checked(dir.path()), "84");

  // A dangling link to the optional tokenizer counts as no tokenizer, so the total stays 84.
  ASSERT_EQ(::symlink(elsewhere.file("gone").c_str(), dir.file("tokenizer.json").c_str()), 0);
  EXPECT_EQ(checked(dir.path()), "84");
  // symlink() fails on a name that exists, so the regular file has to go first.
  ASSERT_EQ(::unlink(dir.file("adapter_config.json").c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.file("gone").c_str(), dir.file("adapter_config.json").c_str()), 0);
  EXPECT_EQ(checked(dir.path()), missing(dir, "adapter_config.json", kNoSuchFile));
}

TEST(CheckAdapterDir, PathWithNulByte) {
  // The explicit length, 8 letters + NUL + 'x' = 10, keeps the text after the NUL, where a plain
  // literal would end.
  const std::string dir("adapters\0x", 10);
  EXPECT_EQ(checked(dir),
            "invalid input: adapter directory missing required file 'adapter_model.safetensors' "
            "at " +
                dir + "/adapter_model.safetensors: file name contained an unexpected NUL byte");
}

// The path is shown as text: bytes that are not UTF-8 become U+FFFD, so the message is valid text.
TEST(CheckAdapterDir, PathShownAsText) {
  // Neither byte can occur in UTF-8, so each becomes its own U+FFFD. The path is relative, and the
  // expected error relies on no such directory in the working directory.
  const std::string dir = "adapters-\xff\xfe";
  EXPECT_EQ(checked(dir),
            "invalid input: adapter directory missing required file 'adapter_model.safetensors' "
            "at adapters-\uFFFD\uFFFD/adapter_model.safetensors: " +
                kNoSuchFile);
}

}  // namespace

}  // namespace adapter_dir_test
