/*
 * Checks how prompt files are written as JSON, read back, and chosen by file extension on disk.
 * Most cases are rows of a table: outcome passes each text to PromptFile::from_json and flattens
 * the templates or the error into one string for comparison. The last test goes through write_file
 * and read_file inside a temporary directory. The JSON reader leaves variable lists empty, while
 * read_file fills them from the template texts, and the comparisons depend on that difference.
 */
#include "prompts/prompt_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "../temp_dir.hpp"
#include "codec/error.hpp"

namespace prompt_file_test {

namespace {

using vornek::prompts::PromptFile;
using vornek::prompts::PromptTemplate;
using vornek::prompts::TemplateRole;

// An empty list stays on one line as [], and no line break follows the closing brace.
TEST(PromptFile, WritesNoTemplatesAsThreeLines) {
  EXPECT_EQ(PromptFile{}.to_json_pretty(), "{\n  \"prompts\": []\n}");
}

// The variable list holding "name" is set here but has no line in the output. The absent
// description is written as null and the empty metadata as {}, so a reader finds the same six keys
// in each entry.
TEST(PromptFile, WritesOneTemplateInTwelveLines) {
  PromptFile file{{PromptTemplate{
      "greet", "1.0", TemplateRole::User, "Hello {{name}}", std::nullopt, {}, {"name"}}}};
  EXPECT_EQ(file.to_json_pretty(),
            "{\n"
            "  \"prompts\": [\n"
            "    {\n"
            "      \"name\": \"greet\",\n"
            "      \"version\": \"1.0\",\n"
            "      \"role\": \"user\",\n"
            "      \"template\": \"Hello {{name}}\",\n"
            "      \"description\": null,\n"
            "      \"metadata\": {}\n"
            "    }\n"
            "  ]\n"
            "}");
}

// Escapes, a description, metadata in key order and no variable list; the text reads back to
// the same templates, their variable lists empty.
TEST(PromptFile, WritesAndReadsBack) {
  // The metadata is given with owner before area and comes out sorted. In the template text the
  // quotes, the line break and the control byte 1 are escaped, while the slash and the two UTF-8
  // bytes at the end pass through unchanged.
  PromptFile file{{
      PromptTemplate{"sys",
                     "2",
                     TemplateRole::System,
                     "Say \"hi\"\n\x01/\xc3\xa9",
                     "greets",
                     {{"owner", "ops"}, {"area", "support"}},
                     {"x"}},
      PromptTemplate{"ask", "1.0", TemplateRole::Assistant, "", std::nullopt, {}, {}},
  }};
  const std::string text = file.to_json_pretty();
  EXPECT_EQ(text,
            "{\n"
            "  \"prompts\": [\n"
            "    {\n"
            "      \"name\": \"sys\",\n"
            "      \"version\": \"2\",\n"
            "      \"role\": \"system\",\n"
            "      \"template\": \"Say \\\"hi\\\"\\n\\u0001/\xc3\xa9\",\n"
            "      \"description\": \"greets\",\n"
            "      \"metadata\": {\n"
            "        \"area\": \"support\",\n"
            "        \"owner\": \"ops\"\n"
            "      }\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"ask\",\n"
            "      \"version\": \"1.0\",\n"
            "      \"role\": \"assistant\",\n"
            "      \"template\": \"\",\n"
            "      \"description\": null,\n"
            "      \"metadata\": {}\n"
            "    }\n"
            "  ]\n"
            "}");
  auto again = PromptFile::from_json(text);
  ASSERT_TRUE(again) << again.error().message();
  // The first template was built with the variable x, which the JSON does not carry. Without this
  // line the comparison below would fail on that list alone.
  file.prompts[0].variables.clear();
  EXPECT_EQ(*again, file);
}

// What a read gives, one template a line: name, version, role, template, description (~ for
// none) and the metadata; or the failure's whole message.
std::string outcome(const char* text) {
  auto file = PromptFile::from_json(text);
  if (!file) {
    EXPECT_TRUE(file.error().position());
    return file.error().message();
  }
  // Indexed by the role's numeric value, so the names must follow the enum's order: system 0, user
  // 1, assistant 2.
  static constexpr const char* kRoles[] = {"system", "user", "assistant"};
  // The leading = marks a successful read. An empty list gives "=" alone, which cannot be confused
  // with an error message in the table.
  std::string out = "=";
  for (const auto& t : file->prompts) {
    EXPECT_TRUE(t.variables.empty());
    out += t.name + "|" + t.version + "|" + kRoles[static_cast<int>(t.role)] + "|" +
           t.template_text + "|" + t.description.value_or("~") + "|";
    // Pairs come in the container's own order. Metadata read as b=2, a=1, b=3 gives "a=1;b=3;",
    // since the later b replaces the earlier one.
    for (const auto& [key, value] : t.metadata) out += key + "=" + value + ";";
    out += "\n";
  }
  return out;
}

// One row of the reader table; the label is used just to name the row when it fails.
struct Case {
  const char* label;
  const char* text;
  const char* outcome;
};

// An entry that gives name n, role user and template t: the version falls back to 1.0, the
// description is absent, and nothing follows the last bar because the metadata is empty.
constexpr const char* kDefaults = "=n|1.0|user|t|~|\n";

// Columns show when the reader notices a fault. A repeated key fails at its closing quote, before
// its value: the second "prompts" ends at column 23. A missing field fails at the closing brace,
// column 39 for the entry without a role. Array entries are read in the order name, version, role,
// template, description, metadata. A missing version takes its default and still counts, so both
// ["n"] and ["n","2.0"] stop with length 2, at the role. From the template on, the remaining
// elements may be left out.
const Case kCases[] = {
    // The file.
    {"no templates", R"({"prompts":[]})", "="},
    {"empty object", "{}", "missing field `prompts` at line 1 column 2"},
    {"prompts twice, even equal", R"({"prompts":[],"prompts":[]})",
     "duplicate field `prompts` at line 1 column 23"},
    {"other keys skipped", R"({"version":{"x":[1]},"prompts":[]})", "="},
    {"array form", R"([[{"name":"n","role":"user","template":"t"}]])", kDefaults},
    {"empty array", "[]",
     "invalid length 0, expected struct PromptFile with 1 element at line 1 column 2"},
    {"array with a second element", "[[],[]]", "trailing characters at line 1 column 5"},
    {"a number", "5", "invalid type: integer `5`, expected struct PromptFile at line 1 column 1"},
    {"prompts an object", R"({"prompts":{}})",
     "invalid type: map, expected a sequence at line 1 column 11"},
    {"text after the object", R"({"prompts":[]} x)", "trailing characters at line 1 column 16"},
    {"empty text", "", "EOF while parsing a value at line 1 column 0"},
    // Entries as objects.
    {"name, role and template only", R"({"prompts":[{"name":"n","role":"user","template":"t"}]})",
     kDefaults},
    {"every key, in any order, unknown ones and variables skipped",
     R"({"prompts":[{"metadata":{"b":"2","a":"1","b":"3"},"variables":["v"],"x":null,)"
     R"("description":"d","template":"t","role":"assistant","version":"2.0","name":"n"}]})",
     "=n|2.0|assistant|t|d|a=1;b=3;\n"},
    {"description null",
     R"({"prompts":[{"name":"n","role":"user","template":"t","description":null}]})", kDefaults},
    {"no role", R"({"prompts":[{"name":"n","template":"t"}]})",
     "missing field `role` at line 1 column 39"},
    {"nothing", R"({"prompts":[{}]})", "missing field `name` at line 1 column 14"},
    {"template twice", R"({"prompts":[{"name":"n","role":"user","template":"t","template":"u"}]})",
     "duplicate field `template` at line 1 column 63"},
    {"version a number", R"({"prompts":[{"name":"n","version":1.0,"role":"user","template":"t"}]})",
     "invalid type: floating point `1.0`, expected a string at line 1 column 37"},
    {"metadata value a number",
     R"({"prompts":[{"name":"n","role":"user","template":"t","metadata":{"k":1}}]})",
     "invalid type: integer `1`, expected a string at line 1 column 70"},
    {"metadata null", R"({"prompts":[{"name":"n","role":"user","template":"t","metadata":null}]})",
     "invalid type: null, expected a map at line 1 column 68"},
    {"entry a string", R"({"prompts":["n"]})",
     "invalid type: string \"n\", expected struct PromptTemplate at line 1 column 15"},
    // Entries as arrays.
    {"name alone", R"({"prompts":[["n"]]})",
     "invalid length 2, expected struct PromptTemplate with 6 elements at line 1 column 17"},
    {"name and version", R"({"prompts":[["n","2.0"]]})",
     "invalid length 2, expected struct PromptTemplate with 6 elements at line 1 column 23"},
    {"up to the role", R"({"prompts":[["n","2.0","system"]]})",
     "invalid length 3, expected struct PromptTemplate with 6 elements at line 1 column 32"},
    {"up to the template", R"({"prompts":[["n","2.0","system","t"]]})", "=n|2.0|system|t|~|\n"},
    {"up to the description", R"({"prompts":[["n","2.0","system","t","d"]]})",
     "=n|2.0|system|t|d|\n"},
    {"all six", R"({"prompts":[["n","2.0","system","t",null,{"k":"v"}]]})",
     "=n|2.0|system|t|~|k=v;\n"},
    {"a seventh element", R"({"prompts":[["n","2.0","system","t",null,{},1]]})",
     "trailing characters at line 1 column 45"},
    // The role.
    {"role in capitals", R"({"prompts":[["n","1.0","System","t"]]})",
     "unknown variant `System`, expected one of `system`, `user`, `assistant` at line 1 column 31"},
    {"role as an object to null", R"({"prompts":[["n","1.0",{"user":null},"t"]]})",
     "=n|1.0|user|t|~|\n"},
    {"role as an object to an empty object", R"({"prompts":[["n","1.0",{"user":{}},"t"]]})",
     "invalid type: map, expected unit at line 1 column 31"},
    {"role as an object of two members", R"({"prompts":[["n","1.0",{"user":null,"x":null},"t"]]})",
     "expected value at line 1 column 36"},
    {"role as an object naming no role", R"({"prompts":[["n","1.0",{"User":null},"t"]]})",
     "unknown variant `User`, expected one of `system`, `user`, `assistant` at line 1 column 30"},
    {"role a number", R"({"prompts":[["n","1.0",1,"t"]]})", "expected value at line 1 column 24"},
    {"text ends in the role", R"({"prompts":[["n","1.0",)",
     "EOF while parsing a value at line 1 column 23"},
};

TEST(PromptFile, ReaderTable) {
  for (const auto& c : kCases) {
    // All rows share the one comparison below, so the label is what tells which of them failed.
    SCOPED_TRACE(c.label);
    EXPECT_EQ(outcome(c.text), c.outcome);
  }
}

// Files: the extension chooses the format without regard to ASCII case; the file is read
// before the extension is judged; the variables come from the texts.
TEST(PromptFile, ReadsAndWritesFilesByExtension) {
  namespace fs = std::filesystem;
  const vornek::testing::TempDir dir("vornek-prompt-file");
  // PromptTemplate::create fills the variable lists from the texts, here y and x for the first
  // template. The second one leaves version and description to their defaults.
  const PromptFile file{
      {PromptTemplate::create("a", "{{y}} {{x}}", TemplateRole::System, "2.0", "d"),
       PromptTemplate::create("b", "multi\nline", TemplateRole::User)}};
  for (const char* name : {"p.yaml", "p.YML", "p.Json"}) {
    SCOPED_TRACE(name);
    const std::string path = dir.file(name).string();
    auto written = file.write_file(path);
    ASSERT_TRUE(written) << written.error().message;
    auto read = PromptFile::read_file(path);
    ASSERT_TRUE(read) << read.error().message;
    // Holds only if read_file works out the variables again, since neither format stores them.
    EXPECT_EQ(*read, file);
  }
  using Kind = vornek::prompts::PromptFileError::Kind;
  struct Case {
    const char* name;
    Kind kind;
    const char* message;
  };
  // The extension is lowercased before it is reported, so p.TXT is refused as 'txt'. A name
  // without a dot, or with just a leading one, has an empty extension. The last row has a
  // supported extension and fails at the missing directory instead.
  const Case writes[] = {
      {"p.txt", Kind::UnsupportedExtension, "unsupported prompt file extension: 'txt'"},
      {"p.TXT", Kind::UnsupportedExtension, "unsupported prompt file extension: 'txt'"},
      {"plain", Kind::UnsupportedExtension, "unsupported prompt file extension: ''"},
      {".yaml", Kind::UnsupportedExtension, "unsupported prompt file extension: ''"},
      {"absent/p.yaml", Kind::Io, "No such file or directory (os error 2)"},
  };
  for (const auto& c : writes) {
    SCOPED_TRACE(c.name);
    auto written = file.write_file(dir.file(c.name).string());
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, c.kind);
    EXPECT_EQ(written.error().message, c.message);
    // A refused write must leave no file behind, not even an empty one.
    EXPECT_FALSE(fs::exists(dir.file(c.name)));
  }
  // x.txt does not exist yet, so the I/O kind wins over the unsupported extension. This has to run
  // before the next lines create that file.
  auto missing = PromptFile::read_file(dir.file("x.txt").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Kind::Io);
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before it is read. The content would be valid YAML, so the extension alone causes the failure.
  std::ofstream(dir.file("x.txt")) << "prompts: []";
  auto text = PromptFile::read_file(dir.file("x.txt").string());
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind, Kind::UnsupportedExtension);
  // The text is 12 characters long and ends inside the list, which is why the error names column
  // 12.
  std::ofstream(dir.file("bad.json")) << R"({"prompts":[)";
  auto bad = PromptFile::read_file(dir.file("bad.json").string());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, Kind::Format);
  EXPECT_EQ(bad.error().message, "EOF while parsing a list at line 1 column 12");
}

}  // namespace

}  // namespace prompt_file_test
