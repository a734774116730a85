/*
 * Checks the registry that keeps prompt templates by name and version: which version is current,
 * how one is rendered, and how registries are loaded from and saved to files and directories.
 * Tests either register templates directly or write small files into a PromptDir, load them with
 * from_file or from_dir, and compare one-line summaries made by contents and outcome. Versions are
 * ordered as text, not as numbers, and several expectations follow from that.
 */
#include "prompts/prompt_registry.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "../temp_dir.hpp"
#include "llm/content/chat_message.hpp"

namespace prompt_registry_test {

namespace {

using vornek::prompts::PromptError;
using vornek::prompts::PromptRegistry;
using vornek::prompts::PromptTemplate;
using vornek::prompts::TemplateRole;

// Takes the version before the text, the reverse of create, since most callers here care about
// versions. The default text has no placeholders.
PromptTemplate versioned(const char* name, const char* version, const char* text = "t") {
  return PromptTemplate::create(name, text, TemplateRole::User, version);
}

// The registry in one line: each name with its versions in order, "name=v1,v2;".
std::string contents(const PromptRegistry& registry) {
  // Shows the current version of each name with its text. Loading kYamlFile gives
  // "greet=2.0(second);", and version 1.0 does not appear.
  std::string out;
  for (const auto& name : registry.list()) {
    out += name + "=";
    const PromptTemplate* current = registry.get(name);
    // A name that is listed but has no current template shows as "?" instead of being
    // dereferenced.
    out += current ? current->version + "(" + current->template_text + ")" : "?";
    out += ";";
  }
  return out;
}

// Versions are registered in the order given, and current is the expected "version(text)"
// afterwards.
struct VersionCase {
  const char* label;
  std::vector<std::pair<const char*, const char*>> versions;  // version, text
  const char* current;
};

// The text rows turn on the first differing character. For 1.9 and 1.10 it is the third, where 9
// is greater than 1, so 1.9 stays current; for 2.0 and 10.0 it is the first, where 2 is greater
// than 1. Registering an equal version replaces the text.
const VersionCase kVersionCases[] = {
    {"the same version twice keeps the second",
     {{"1.0", "first"}, {"1.0", "second"}},
     "1.0(second)"},
    {"1.0 then 2.0", {{"1.0", "a"}, {"2.0", "b"}}, "2.0(b)"},
    {"2.0 then 1.0", {{"2.0", "b"}, {"1.0", "a"}}, "2.0(b)"},
    {"as text: 1.9 after 1.10", {{"1.9", "a"}, {"1.10", "b"}}, "1.9(a)"},
    {"as text: 2.0 after 10.0", {{"10.0", "a"}, {"2.0", "b"}}, "2.0(b)"},
};

TEST(PromptRegistry, KeepsTheGreatestVersionTextCurrent) {
  for (const auto& c : kVersionCases) {
    SCOPED_TRACE(c.label);
    // A fresh registry for each row, because all rows use the name p.
    PromptRegistry registry;
    for (const auto& [version, text] : c.versions)
      registry.register_template(versioned("p", version, text));
    // Stops before the next line would dereference a null pointer.
    ASSERT_NE(registry.get("p"), nullptr);
    EXPECT_EQ(registry.get("p")->version + "(" + registry.get("p")->template_text + ")", c.current);
  }
}

TEST(PromptRegistry, ListsNamesOnceInOrder) {
  PromptRegistry registry;
  EXPECT_TRUE(registry.list().empty());
  // An unknown name gives a null pointer, not an error.
  EXPECT_EQ(registry.get("b"), nullptr);
  // b is registered first and twice, yet it must be listed once and after a.
  registry.register_template(versioned("b", "1.0"));
  registry.register_template(versioned("b", "2.0"));
  registry.register_template(versioned("a", "1.0"));
  EXPECT_EQ(registry.list(), (std::vector<std::string>{"a", "b"}));
}

TEST(PromptRegistry, RendersTheCurrentVersionByName) {
  PromptRegistry registry;
  registry.register_template(versioned("greet", "1.0", "Hi {{name}}"));
  registry.register_template(versioned("greet", "1.1", "Hello {{name}}"));
  // 1.1 is greater than 1.0 as text, so its Hello is used rather than Hi.
  auto message = registry.render("greet", {{"name", "Ada"}});
  ASSERT_TRUE(message) << message.error().message();
  EXPECT_EQ(message->content.as_text(), "Hello Ada");

  // The template exists, so the failure names the variable that was not supplied.
  auto missing = registry.render("greet", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing variable 'name' in template 'greet'");

  // With an unknown name the lookup fails first, and the supplied variables make no difference.
  auto unknown = registry.render("x", {{"name", "Ada"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), PromptError::Kind::NotFound);
  EXPECT_EQ(unknown.error().message(), "prompt 'x' not found");
}

// A temporary directory, removed with everything in it, whose path the tests build on as text.
class PromptDir {
 public:
  //! Writes `text` as the file `name`; returns its path.
  std::string file(const std::string& name, const std::string& text) const {
    const std::string path = path_ + "/" + name;
    // Binary mode keeps the bytes exactly as given, including those that are not UTF-8. The
    // unnamed stream closes at the end of the statement, so the file is complete when its path is
    // returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  const std::string& path() const { return path_; }

 private:
  // Must be declared before path_, which is initialised from it; members are initialised in the
  // order of their declaration.
  vornek::testing::TempDir dir_{"vornek-prompts"};
  std::string path_ = dir_.path().string();
};

// Three entries share a name. The first takes the default version 1.0, and the two at 2.0 show
// that the later one replaces the earlier: "second" must win.
constexpr const char* kYamlFile =
    "prompts:\n"
    "  - name: greet\n"
    "    role: user\n"
    "    template: Hello {{name}} from {{place}}\n"
    "  - name: greet\n"
    "    version: '2.0'\n"
    "    role: system\n"
    "    template: first\n"
    "  - name: greet\n"
    "    version: '2.0'\n"
    "    role: system\n"
    "    template: second\n";

constexpr const char* kJsonFile =
    R"({"prompts":[{"name":"ask","role":"assistant","template":"{{q}}?"}]})";

// What a load gives: the registry's contents, or "!" and the error's message (the temporary
// directory's path shown as {dir}).
std::string outcome(const std::expected<PromptRegistry, PromptError>& loaded,
                    const std::string& dir) {
  if (loaded) return contents(*loaded);
  std::string message = loaded.error().message();
  // The search restarts from the beginning after each replacement and ends because "{dir}" does
  // not contain the path. It needs a non-empty dir, as an empty one would be found again and
  // again.
  for (std::size_t at; (at = message.find(dir)) != std::string::npos;)
    message.replace(at, dir.size(), "{dir}");
  // The ! sets a failed load apart from a registry summary.
  return "!" + message;
}

struct FileCase {
  const char* label;
  const char* name;  // nullptr: the file is not made
  // When name is null, this holds the name of the absent file instead of its content.
  const char* text;
  const char* outcome;
};

// Extensions are compared exactly here, so .YAML is refused although PromptFile::read_file accepts
// any case. A missing file gives the I/O error even with an unsupported extension. Parse errors
// carry the format in front of the reader's own message.
const FileCase kFileCases[] = {
    {"YAML, later entries replace earlier ones of their version", "p.yaml", kYamlFile,
     "greet=2.0(second);"},
    {"yml", "p.yml", kYamlFile, "greet=2.0(second);"},
    {"JSON", "p.json", kJsonFile, "ask=1.0({{q}}?);"},
    {"extensions are exact", "prompts.YAML", kYamlFile,
     "!validation error: unsupported file extension: {dir}/prompts.YAML"},
    {"another extension", "p.txt", kYamlFile,
     "!validation error: unsupported file extension: {dir}/p.txt"},
    {"no extension", "prompts", kYamlFile,
     "!validation error: unsupported file extension: {dir}/prompts"},
    {"a leading dot is no extension", ".yaml", kYamlFile,
     "!validation error: unsupported file extension: {dir}/.yaml"},
    {"missing, whatever the extension", nullptr, "absent.txt",
     "!IO error: No such file or directory (os error 2)"},
    {"not UTF-8", "p.yaml", "prompts: [\xff]", "!IO error: stream did not contain valid UTF-8"},
    {"an entry without role", "p.yaml", "prompts:\n  - name: n\n    template: t\n",
     "!YAML parse error: missing field `role` at line 2 column 5"},
    {"an empty JSON file", "p.json", "",
     "!JSON parse error: EOF while parsing a value at line 1 column 0"},
    {"an empty YAML file", "p.yaml", "", "!YAML parse error: EOF while parsing a value"},
};

TEST(PromptRegistry, LoadsOneFile) {
  for (const auto& c : kFileCases) {
    SCOPED_TRACE(c.label);
    PromptDir dir;
    // For the row without a name, the path is built but no file is made.
    const std::string path = c.name ? dir.file(c.name, c.text) : dir.path() + "/" + c.text;
    EXPECT_EQ(outcome(PromptRegistry::from_file(path), dir.path()), c.outcome);
  }
}

TEST(PromptRegistry, LoadedTemplatesHaveTheirVariables) {
  PromptDir dir;
  auto loaded = PromptRegistry::from_file(dir.file("p.yaml", kYamlFile));
  ASSERT_TRUE(loaded) << loaded.error().message();
  // Moved out of the result so that more templates can be registered in it.
  PromptRegistry registry = std::move(*loaded);
  // 3.0 is greater than the loaded 2.0, so it becomes the current version that get returns.
  registry.register_template(versioned("greet", "3.0", "Hello {{name}} from {{place}}"));
  EXPECT_EQ(registry.get("greet")->variables, (std::vector<std::string>{"name", "place"}));
  auto json = PromptRegistry::from_file(dir.file("p.json", kJsonFile));
  ASSERT_TRUE(json) << json.error().message();
  // The JSON has no variable list, so loading must have worked out q from the text "{{q}}?".
  EXPECT_EQ(json->get("ask")->variables, std::vector<std::string>{"q"});
  auto rendered = json->render("ask", {{"q", "why"}});
  ASSERT_TRUE(rendered);
  // The template's role carries over to the chat message.
  EXPECT_EQ(rendered->role, vornek::llm::ChatRole::Assistant);
  EXPECT_EQ(rendered->content.as_text(), "why?");
}

TEST(PromptRegistry, LoadsEveryPromptFileOfADirectory) {
  PromptDir dir;
  dir.file("a.yaml", kYamlFile);
  dir.file("b.json", kJsonFile);
  dir.file("c.yml", "prompts:\n  - {name: third, role: system, template: x}\n");
  // Skipped unread: other and inexact extensions, none, a name that is only an extension.
  dir.file("prompts.YAML", "not: [valid");
  // Content that would not parse, so reading any of these files would make the whole load fail.
  dir.file("notes.txt", "{");
  dir.file("README", "{");
  dir.file(".json", "{");
  dir.file("p.json.bak", "{");
  dir.file("\xff.yaml", "{");  // a name that is not UTF-8
  // Links are followed.
  ASSERT_EQ(::symlink((dir.path() + "/c.yml").c_str(), (dir.path() + "/link.yml").c_str()), 0);
  // The link leads to c.yml, so third 1.0 is registered twice with the same text and appears once.
  EXPECT_EQ(outcome(PromptRegistry::from_dir(dir.path()), dir.path()),
            "ask=1.0({{q}}?);greet=2.0(second);third=1.0(x);");
}

TEST(PromptRegistry, ADirectoryFailsAsAWholeWithTheFirstBadFile) {
  struct Case {
    const char* label;
    const char* name;
    const char* text;
    const char* outcome;
  };
  const Case cases[] = {
      {"malformed JSON", "bad.json", R"({"prompts":[)",
       "!JSON parse error: EOF while parsing a list at line 1 column 12"},
      {"malformed YAML", "bad.yaml", "prompts:\n  - name: n\n",
       "!YAML parse error: missing field `role` at line 2 column 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    PromptDir dir;
    // A valid file stands next to the bad one, and still the result is the error alone, with no
    // partly filled registry.
    dir.file("good.yaml", kYamlFile);
    dir.file(c.name, c.text);
    EXPECT_EQ(outcome(PromptRegistry::from_dir(dir.path()), dir.path()), c.outcome);
  }
  PromptDir dir;
  EXPECT_EQ(outcome(PromptRegistry::from_dir(dir.path() + "/absent"), dir.path()),
            "!IO error: No such file or directory (os error 2)");
  // An existing file given as the directory fails with the system's own error, even though its
  // name and content are valid for from_file.
  EXPECT_EQ(outcome(PromptRegistry::from_dir(dir.file("file.yaml", kYamlFile)), dir.path()),
            "!IO error: Not a directory (os error 20)");
}

// Loads a directory on another thread and gives its outcome, or "blocked" after five seconds;
// then `unblock` runs and the load is awaited, so that a failing test still ends.
std::string outcome_within_seconds(const std::string& dir, const std::function<void()>& unblock) {
  // The lambda holds its own copy of dir, so the thread does not depend on the caller's string.
  auto load =
      std::async(std::launch::async, [dir] { return outcome(PromptRegistry::from_dir(dir), dir); });
  if (load.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return load.get();
  // Needed before returning: the future from std::async waits in its destructor, so a load that
  // stays blocked would hang the test there.
  unblock();
  load.wait();
  return "blocked";
}

// Writing: every version of every name, sorted by name and then by version text, in the format
// the exact extension chooses; it reads back as written.
TEST(PromptRegistry, WritesEveryVersionSortedAndReadsItBack) {
  PromptRegistry registry;
  // Registered out of order on purpose. As text 1.10 comes before 1.9, and the capital A of Alpha
  // comes before z.
  registry.register_template(versioned("zeta", "1.9", "z {{v}}"));
  registry.register_template(versioned("zeta", "1.10", "z"));
  registry.register_template(versioned("Alpha", "1.0", "a"));
  std::string order;
  for (const PromptTemplate& t : registry.templates()) order += t.name + "@" + t.version + " ";
  EXPECT_EQ(order, "Alpha@1.0 zeta@1.10 zeta@1.9 ");
  for (const char* name : {"r.yaml", "r.yml", "r.json"}) {
    SCOPED_TRACE(name);
    PromptDir dir;
    const std::string path = dir.path() + "/" + name;
    auto written = registry.to_file(path);
    ASSERT_TRUE(written) << written.error().message();
    auto back = PromptRegistry::from_file(path);
    ASSERT_TRUE(back) << back.error().message();
    // Compares all versions and not just the current ones, so 1.10, which is not current, must
    // have been written as well. The variable v of the 1.9 text has to be worked out again on
    // loading.
    EXPECT_EQ(back->templates(), registry.templates());
  }
  struct Case {
    const char* name;
    const char* outcome;
  };
  // The first three are refused for their extension, with the path in the message. The last has a
  // valid extension and fails when the file cannot be created.
  const Case failures[] = {
      {"r.txt", "validation error: unsupported file extension: {dir}/r.txt"},
      {"r.YAML", "validation error: unsupported file extension: {dir}/r.YAML"},
      {".json", "validation error: unsupported file extension: {dir}/.json"},
      {"absent/r.json", "IO error: No such file or directory (os error 2)"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    PromptDir dir;
    auto written = registry.to_file(dir.path() + "/" + c.name);
    ASSERT_FALSE(written);
    std::string message = written.error().message();
    if (const auto at = message.find(dir.path()); at != std::string::npos)
      message.replace(at, dir.path().size(), "{dir}");
    EXPECT_EQ(message, c.outcome);
    // Neither kind of failure may leave a file behind.
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/" + c.name));
  }
}

// An entry that is not a regular file once links are followed fails with the I/O kind before
// it is read: a FIFO would block the load until a writer came, and a device gives what it
// likes (/dev/zero never ends).
TEST(PromptRegistry, ADirectoryEntryThatIsNoRegularFileFailsAtOnce) {
  {
    PromptDir dir;
    dir.file("good.yaml", kYamlFile);
    const std::string fifo = dir.path() + "/x.yaml";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The callback opens the FIFO for writing and closes it again, which releases a reader stuck
    // in open and gives it an end of file. With O_NONBLOCK the open fails at once if there is no
    // reader, hence the check on fd.
    const std::string got = outcome_within_seconds(dir.path(), [&] {
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    });
    EXPECT_EQ(got, "!IO error: {dir}/x.yaml is not a regular file");
  }
  {
    PromptDir dir;
    // Reading /dev/null would give empty text and so a parse error; the expected message shows
    // that the entry was refused by its type after the link was followed.
    ASSERT_EQ(::symlink("/dev/null", (dir.path() + "/null.json").c_str()), 0);
    // Nothing can be done to release this load, so the callback is empty.
    EXPECT_EQ(outcome_within_seconds(dir.path(), [] {}),
              "!IO error: {dir}/null.json is not a regular file");
  }
  {
    PromptDir dir;
    // The directory has a supported extension, so it is not skipped by name. It gives the system's
    // error for a directory rather than the message used for the FIFO and the device.
    ASSERT_EQ(::mkdir((dir.path() + "/sub.yaml").c_str(), 0700), 0);
    EXPECT_EQ(outcome_within_seconds(dir.path(), [] {}), "!IO error: Is a directory (os error 21)");
  }
}

}  // namespace

}  // namespace prompt_registry_test
