/*
 * Checks the YAML side of prompt files: which texts PromptFile::from_yaml accepts, the exact error
 * for those it refuses, and that whatever to_yaml writes reads back equal. Reader cases are table
 * rows compared through outcome, which turns templates or an error into one string. Two further
 * tests hold the reader to limits on memory and CPU time when aliases would expand a small text
 * into a huge one. Those limits are measured with getrusage around the read.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "prompts/prompt_file.hpp"

namespace prompt_file_yaml_test {

namespace {

using vornek::prompts::PromptFile;
using vornek::prompts::PromptTemplate;
using vornek::prompts::TemplateRole;

// What a read gives, one template a line: name, version, role, template, description (~ for
// none) and the metadata; or the failure's whole message.
std::string outcome(const std::string& text) {
  auto file = PromptFile::from_yaml(text);
  // No position is demanded here, because some YAML errors have none: empty text gives just "EOF
  // while parsing a value", and a second document gives a message without line or column.
  if (!file) return file.error().message();
  // The role's numeric value is the index, so this order has to match the enum: system, user,
  // assistant.
  static constexpr const char* kRoles[] = {"system", "user", "assistant"};
  // Starting with = keeps a successful read of no templates, "=", apart from an error message.
  std::string out = "=";
  for (const auto& t : file->prompts) {
    // The YAML reader leaves variables empty even when the template text has placeholders, as in
    // the alias row with {{name}}.
    EXPECT_TRUE(t.variables.empty());
    out += t.name + "|" + t.version + "|" + kRoles[static_cast<int>(t.role)] + "|" +
           t.template_text + "|" + t.description.value_or("~") + "|";
    for (const auto& [key, value] : t.metadata) out += key + "=" + value + ";";
    out += "\n";
  }
  return out;
}

// One entry holding `fields` (lines indented under "- ").
std::string entry(const std::string& fields) {
  return "prompts:\n  - " + fields + "\n";
}

// The result for name n, role user and template t with the rest left out: version 1.0, no
// description and no metadata.
constexpr const char* kDefaults = "=n|1.0|user|t|~|\n";
// Expected in full, without a position.
constexpr const char* kTwoDocuments =
    "deserializing from YAML containing more than one document is not supported";

// A sequence nested `levels` deep, under a key the reader skips: the root mapping is one level
// more.
std::string nested_under_skipped_key(std::size_t levels) {
  // The key and its space take 9 characters, so the first bracket is at column 10 and the 128th at
  // column 137. With the root mapping as level 1, that bracket opens level 129, where reading
  // stops. Deeper input therefore reports the same column, however many brackets follow.
  return "prompts: []\nskipped: " + std::string(levels, '[') + std::string(levels, ']') + "\n";
}

// The text is a std::string rather than a C string because one row holds a NUL byte, which would
// end a C string early, and others are built at run time.
struct Case {
  const char* label;
  std::string text;
  std::string outcome;
};

const Case kReadCases[] = {
    // The document.
    {"name, role and template", entry("{name: n, role: user, template: t}"), kDefaults},
    {"other root keys skipped", "a: {b: [1, 2]}\nprompts: []\nz: 1\n", "="},
    {"prompts without a value", "prompts:\n", "="},
    {"prompts an empty sequence", "prompts: []\n", "="},
    {"an empty file", "", "EOF while parsing a value"},
    {"only a comment", "# nothing\n", "EOF while parsing a value"},
    {"only a document marker", "---\n", "missing field `prompts` at line 2 column 1"},
    {"no prompts key", "other: 1\n", "missing field `prompts` at line 1 column 1"},
    {"prompts twice", "prompts: []\nprompts: []\n", "duplicate field `prompts` at line 2 column 1"},
    {"two documents", "prompts: []\n---\nprompts: []\n", kTwoDocuments},
    {"a document end marker alone", "prompts: []\n...\n", "="},
    {"a sequence root", "- a\n",
     "invalid type: sequence, expected struct PromptFile at line 1 column 1"},
    {"a scalar root", "hello\n",
     "invalid type: string \"hello\", expected struct PromptFile at line 1 column 1"},
    {"prompts a mapping", "prompts: {a: 1}\n",
     "invalid type: map, expected a sequence at line 1 column 10"},
    {"prompts a number", "prompts: 5\n",
     "invalid type: integer `5`, expected a sequence at line 1 column 10"},
    {"prompts null", "prompts: ~\n", "invalid type: null, expected a sequence at line 1 column 10"},
    {"prompts null after a byte order mark", "\xef\xbb\xbfprompts: null\n",
     "invalid type: null, expected a sequence at line 1 column 10"},
    {"an entry a string", "prompts: [x]\n",
     "invalid type: string \"x\", expected struct PromptTemplate at line 1 column 11"},
    {"an empty entry", "prompts:\n  -\n", "missing field `name` at line 3 column 1"},
    {"not YAML", "prompts: [\n", "end of sequence flow not found at line 2 column 1"},
    // A quoted text that the end cuts off fails, whether or not a line break comes first.
    {"a double-quoted text cut off", entry("{name: n, role: user, template: \"ab"),
     "illegal EOF in scalar at line 3 column 1"},
    {"a double-quoted text cut off after a line break",
     "prompts:\n  - name: n\n    role: user\n    template: \"a\\\"b\n",
     "illegal EOF in scalar at line 5 column 1"},
    {"a single-quoted text cut off after a line break",
     "prompts:\n  - name: n\n    role: user\n    template: 'it''s\n  more\n",
     "illegal EOF in scalar at line 6 column 1"},
    {"quoted texts that close", entry("{name: 'it''s', role: user, template: \"a\\\"b\\\\\"}"),
     "=it's|1.0|user|a\"b\\|~|\n"},
    {"a NUL character", entry(std::string("{name: n, role: user, template: a\0b}", 36)),
     "NUL characters are not allowed at line 2 column 38"},
    {"escapes of a next line and a no-break space",
     entry(R"({name: "a\Nb\_c", role: user, template: "\x85\xa0"})"),
     "=a\xc2\x85"
     "b\xc2\xa0"
     "c|1.0|user|\xc2\x85\xc2\xa0|~|\n"},
    // Fields.
    {"no version: 1.0; every other field",
     entry("name: n\n    role: assistant\n    template: t\n    description: d\n"
           "    metadata: {b: '2', a: 1}"),
     "=n|1.0|assistant|t|d|a=1;b=2;\n"},
    {"unquoted numbers are text",
     entry("{name: 123, version: 2.0, role: system, template: yes, description: 1e3}"),
     "=123|2.0|system|yes|1e3|\n"},
    {"no role, and no template", entry("name: n"), "missing field `role` at line 2 column 5"},
    {"no name, role or template", entry("x: 1"), "missing field `name` at line 2 column 5"},
    {"an empty mapping", entry("{}"), "missing field `name` at line 2 column 5"},
    {"no template", entry("{name: n, role: user}"), "missing field `template` at line 2 column 5"},
    {"template twice", entry("{name: n, role: user, template: t, template: u}"),
     "duplicate field `template` at line 2 column 40"},
    {"unknown keys with nested values, variables among them",
     entry("{name: n, x: {y: [1, {z: 2}]}, variables: [a], role: user, template: t}"), kDefaults},
    {"a template sequence", entry("{name: n, role: user, template: [t]}"),
     "invalid type: sequence, expected a string at line 2 column 37"},
    {"an empty name", entry("{name: , role: user, template: t}"), "=|1.0|user|t|~|\n"},
    {"null words are text where text is read",
     entry("name: ~\n    version: null\n    role: user\n    template: &x NULL\n"
           "    metadata: {Null: !!str Null, ~: x}"),
     "=~|null|user|NULL|~|Null=Null;~=x;\n"},
    {"an empty value before a key named null",
     entry("name:\n    null: 1\n    role: user\n    template: t"), "=|1.0|user|t|~|\n"},
    // The description.
    {"description ~", entry("{name: n, role: user, template: t, description: ~}"), kDefaults},
    {"description null", entry("{name: n, role: user, template: t, description: null}"), kDefaults},
    {"description NULL", entry("{name: n, role: user, template: t, description: NULL}"), kDefaults},
    {"description empty", entry("{name: n, role: user, template: t, description: }"), kDefaults},
    {"description quoted null", entry("{name: n, role: user, template: t, description: 'null'}"),
     "=n|1.0|user|t|null|\n"},
    {"description quoted empty", entry("{name: n, role: user, template: t, description: ''}"),
     "=n|1.0|user|t||\n"},
    {"description a mapping", entry("{name: n, role: user, template: t, description: {}}"),
     "invalid type: map, expected a string at line 2 column 53"},
    // Metadata.
    {"metadata empty", entry("{name: n, role: user, template: t, metadata: }"), kDefaults},
    {"metadata a key twice keeps the last",
     entry("{name: n, role: user, template: t, metadata: {k: a, k: b}}"), "=n|1.0|user|t|~|k=b;\n"},
    {"metadata a nested value", entry("{name: n, role: user, template: t, metadata: {k: [1]}}"),
     "invalid type: sequence, expected a string at line 2 column 54"},
    {"metadata a sequence", entry("{name: n, role: user, template: t, metadata: [a]}"),
     "invalid type: sequence, expected a map at line 2 column 50"},
    // The role.
    {"role in capitals", entry("{name: n, role: Assistant, template: t}"),
     "unknown variant `Assistant`, expected one of `system`, `user`, `assistant` at line 2 column "
     "21"},
    {"role quoted", entry("{name: n, role: \"system\", template: t}"), "=n|1.0|system|t|~|\n"},
    {"role a string with a standard tag", entry("{name: n, role: !!str system, template: t}"),
     "=n|1.0|system|t|~|\n"},
    {"role a tagged empty node", "prompts:\n  - name: n\n    role: !assistant\n    template: t\n",
     "=n|1.0|assistant|t|~|\n"},
    {"role a tagged null", entry("{name: n, role: !system ~, template: t}"),
     "=n|1.0|system|t|~|\n"},
    {"role a tag naming no role", entry("{name: n, role: !User , template: t}"),
     "unknown variant `User`, expected one of `system`, `user`, `assistant` at line 2 column 21"},
    {"role a tagged node with content", entry("{name: n, role: !user x, template: t}"),
     "invalid type: string \"x\", expected unit at line 2 column 21"},
    {"role a mapping", entry("{name: n, role: {user: ~}, template: t}"),
     "invalid type: map, expected a YAML tag starting with '!' at line 2 column 21"},
    {"role a sequence", entry("{name: n, role: [user], template: t}"),
     "invalid type: sequence, expected a YAML tag starting with '!' at line 2 column 21"},
    {"role empty", entry("{name: n, role: , template: t}"),
     "unknown variant ``, expected one of `system`, `user`, `assistant` at line 2 column 21"},
    // Aliases.
    {"an alias of a skipped value",
     "texts:\n  t: &t Hello {{name}}\nprompts:\n  - {name: n, role: user, template: *t}\n",
     "=n|1.0|user|Hello {{name}}|~|\n"},
    {"an alias of a whole entry",
     "base: &e {name: n, role: user, template: t}\nprompts: [*e, *e]\n",
     "=n|1.0|user|t|~|\nn|1.0|user|t|~|\n"},
    {"an alias as a key", "k: &k name\nprompts: [{*k : n, role: user, template: t}]\n", kDefaults},
    {"an alias inside its own anchor", "x: &a [*a]\nprompts: []\n",
     "recursion limit exceeded at line 1 column 8"},
    {"an undefined alias", "prompts: [*nope]\n",
     "the referenced anchor is not defined at line 1 column 11"},
    // Nesting: 128 levels in all, the root mapping one of them.
    {"128 levels", nested_under_skipped_key(127), "="},
    {"129 levels", nested_under_skipped_key(128), "recursion limit exceeded at line 2 column 137"},
    {"130 levels", nested_under_skipped_key(129), "recursion limit exceeded at line 2 column 137"},
    {"10,000 levels", nested_under_skipped_key(10000),
     "recursion limit exceeded at line 2 column 137"},
};

TEST(PromptFileYaml, ReaderTable) {
  for (const auto& c : kReadCases) {
    // Names the row in a failure, since many rows share the same expected string.
    SCOPED_TRACE(c.label);
    EXPECT_EQ(outcome(c.text), c.outcome);
  }
}

// Strings in every place a file holds one: written, read back, the same.
const char* const kRoundTripTexts[] = {
    "yes",
    "no",
    "Y",
    "n",
    "on",
    "OFF",
    "True",
    "false",
    "~",
    "null",
    "NULL",
    "",
    "123",
    "-7",
    "1.0",
    "1e3",
    ".5",
    "-.inf",
    ".NaN",
    "0x1F",
    "0o17",
    "0b101",
    "1_000",
    "1:30",
    "2001-12-14",
    "plain words",
    "a: b",
    "a #b",
    "- x",
    "#x",
    " lead",
    "trail ",
    "'q'",
    "\"dq\"",
    "[x]",
    "{x}",
    "!tag",
    "&a",
    "*a",
    "@x",
    "`x",
    "%x",
    "|",
    ">",
    "?",
    ":",
    "-",
    "---",
    "...",
    "a\tb",
    "\xc3\xa9\xe5\x90\x8d",
    "\x01\x7f",
    "back\\slash",
    // Line breaks: literal blocks whose chomping and indentation keep the text exact.
    "a\nb",
    "a\nb\n",
    "a\n\n",
    "a\n\n\n",
    "\n",
    "\n\n",
    "\nlead",
    "  indented\nx",
    "x\n  y\n",
    "tab\tin\nline",
    "trailing \nblanks  ",
    "  \n  ",
    "\xc3\xa9\n\xe5\x90\x8d",
    "# not\n- a\nkey: v",
    "{{name}}\n|\n>",
    "a\n   ",
    "a\r\nb",
    "\x01\nx",
    "line\xe2\x80\xa8"
    "sep\nx",
    // Characters that end or change a line of one: escaped in double quotes.
    "a\rb",
    "end\r",
    "\r",
    "next\xc2\x85line",
    "para\xe2\x80\xa9graph",
    "\xef\xbb\xbfmark",
    // Noncharacters, which the emitter cannot write: escaped by the writer's own quoting.
    "\xef\xbf\xbf",
    "a\xef\xbf\xbe\"\\\t\x01\xc2\x85\xe2\x80\xa8\xef\xbb\xbf\xc3\xa9\xf4\x8f\xbf\xbf",
    "block\n\xef\xb7\x90\n",
};

TEST(PromptFileYaml, WritesStringsThatReadBackTheSame) {
  // Longer than the 1024 characters YAML allows for a key written as "key: value" on one line. As
  // the text is also used as a metadata key, the writer has to use a form that still reads back.
  std::string long_text(3000, 'k');
  // Copied into a vector so that the two long texts, built at run time, can join the literals. The
  // last one puts a line break between two long runs.
  std::vector<std::string> texts(std::begin(kRoundTripTexts), std::end(kRoundTripTexts));
  texts.push_back(long_text);
  texts.push_back(long_text + "\n" + long_text);
  for (const std::string& text : texts) {
    SCOPED_TRACE("text: " + text);
    PromptFile file;
    // The same text stands as name, version, template, description, metadata key and metadata
    // value, because quoting that is right for a value may be wrong for a key. Description is the
    // strictest place: "null" and "" must come back as text, not as an absent description. The
    // variable list stays empty to match what from_yaml gives.
    file.prompts.push_back(PromptTemplate{
        text, text, TemplateRole::Assistant, text, text, {{text, text}, {"other", text}}, {}});
    // A second entry follows so that a text which runs on past its end, such as a block with wrong
    // chomping or indentation, damages the entry after it and is noticed. It also puts an absent
    // description next to a present one.
    file.prompts.push_back(
        PromptTemplate{"second", "1.0", TemplateRole::System, text, std::nullopt, {}, {}});
    // Writing can fail too, so the result is checked before it is used.
    auto written = file.to_yaml();
    ASSERT_TRUE(written) << written.error().message();
    auto read = PromptFile::from_yaml(*written);
    // The YAML is printed with the error, since the input text alone does not show how it was
    // quoted.
    ASSERT_TRUE(read) << read.error().message() << "\n" << *written;
    EXPECT_EQ(*read, file) << *written;
  }
}

TEST(PromptFileYaml, WritesOneDocument) {
  PromptFile file;
  // The line break in the template forces a literal block. In its header |2- the 2 gives the
  // indentation relative to the template key, four spaces plus two, and the minus drops the final
  // line break that the original text does not have. The variable list is not written.
  file.prompts.push_back(PromptTemplate{
      "greet", "1.0", TemplateRole::User, "Hello {{name}},\nwelcome.", std::nullopt, {}, {"name"}});
  // The name yes and the version 2 are quoted in the output because they would otherwise look like
  // a boolean and a number. Be brief. and a note need no quotes.
  file.prompts.push_back(PromptTemplate{
      "yes", "2", TemplateRole::System, "Be brief.", "a note", {{"owner", "ops"}}, {}});
  auto written = file.to_yaml();
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(*written,
            "prompts:\n"
            "  - name: greet\n"
            "    version: \"1.0\"\n"
            "    role: user\n"
            "    template: |2-\n"
            "      Hello {{name}},\n"
            "      welcome.\n"
            "    description: null\n"
            "    metadata:\n"
            "      {}\n"
            "  - name: \"yes\"\n"
            "    version: \"2\"\n"
            "    role: system\n"
            "    template: Be brief.\n"
            "    description: a note\n"
            "    metadata:\n"
            "      owner: ops\n");
  // Compares the whole result with a string, which is true only if writing succeeded and gave this
  // text. An empty list is put on a line of its own under the key.
  EXPECT_EQ(PromptFile{}.to_yaml(), "prompts:\n  []\n");
  // The layout written for an empty list has to be readable as well, since the [] stands on the
  // line after its key.
  auto empty = PromptFile::from_yaml("prompts:\n  []\n");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->prompts.empty());
}

// The process's peak resident memory so far, in bytes.
double peak_resident_bytes() {
  // Zeroed first, so a failed call would give 0 rather than leftover bytes.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Linux counts ru_maxrss in units of 1024 bytes. The value is a high-water mark that does not
  // fall when memory is released, so a difference between two calls shows growth beyond the
  // earlier peak.
  return static_cast<double>(usage.ru_maxrss) * 1024.0;
}

// CPU seconds this thread has used.
double thread_cpu_seconds() {
  rusage usage{};
  // RUSAGE_THREAD is a Linux extension that counts the calling thread alone, so work has to run on
  // the same thread as both measurements.
  getrusage(RUSAGE_THREAD, &usage);
  // User and system time are added, whole seconds and microseconds apart, and the latter are
  // scaled by a million.
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Aliases read the same text again and again: one 500 KB anchor in each of 20,000 entries of a
// 1 MB file would be 10 GB of templates. The text read through aliases is bounded.
TEST(PromptFileYaml, AliasesCannotMultiplyTheText) {
  // The anchor fills the first half megabyte. Each entry line is 40 bytes, so about 12,500 of them
  // follow, and expanding them all would take over 6 GB.
  std::string text = "big: &a \"" + std::string(500'000, 'x') + "\"\nprompts:\n";
  while (text.size() < 1'000'000) text += "  - {name: n, role: user, template: *a}\n";
  // Memory tells a bounded read from an unbounded one whatever the machine's load: the whole
  // expansion would take gigabytes.
  const double peak_before = peak_resident_bytes();
  auto read = PromptFile::from_yaml(text);
  ASSERT_FALSE(read);
  // Just the start of the message is compared, so the test does not fix at which alias the limit
  // is reached.
  EXPECT_TRUE(read.error().message().starts_with("repetition limit exceeded at line "))
      << read.error().message();
  // The first peak was taken after the input was built, so the input's own size does not count
  // against the 256 MB.
  EXPECT_LT(peak_resident_bytes() - peak_before, 256.0 * 1024 * 1024);

  // Within the bound, aliases read as their anchors.
  std::string fine = "big: &a \"" + std::string(100'000, 'x') + "\"\nprompts:\n";
  // Three aliases of 100,000 characters read 300,000 characters in all, which stays under the
  // limit.
  for (int i = 0; i < 3; ++i)
    fine += "  - {name: n" + std::to_string(i) + ", role: user, template: *a}\n";
  auto three = PromptFile::from_yaml(fine);
  ASSERT_TRUE(three) << three.error().message();
  ASSERT_EQ(three->prompts.size(), 3u);
  // The last entry is checked because the limit adds up: if it were going to cut text off, it
  // would do so there first.
  EXPECT_EQ(three->prompts[2].template_text, std::string(100'000, 'x'));
}

// Each anchor twice the one before: 2^30 leaves when expanded. A skipped key's value is never
// expanded, nor is an alias charged for more than its anchor's own text.
TEST(PromptFileYaml, DoublingAliasesReadAtOnce) {
  std::string doubling = "skipped:\n  a0: &a0 {k: v}\n";
  for (int level = 1; level <= 30; ++level)
    doubling += "  a" + std::to_string(level) + ": &a" + std::to_string(level) + " {x: *a" +
                std::to_string(level - 1) + ", y: *a" + std::to_string(level - 1) + "}\n";
  // The tail is added after the 32 lines of anchors and decides how a30 is used.
  struct Case {
    const char* label;
    std::string tail;
    std::string outcome;
  };
  const Case cases[] = {
      {"under a skipped key", "prompts: []\n", "="},
      {"in entries, among skipped keys",
       "prompts:\n  - {name: n, role: user, template: t, x: *a30}\n", kDefaults},
      {"as metadata", "prompts:\n  - {name: n, role: user, template: t, metadata: *a30}\n",
       "invalid type: map, expected a string at line 32 column 17"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Walking the 2^30 nodes the aliases stand for would take minutes; reading the text alone
    // takes milliseconds, a few hundred under sanitizers on a loaded machine.
    const double start = thread_cpu_seconds();
    // Runs on this thread, so the CPU time measured around it covers the read.
    EXPECT_EQ(outcome(doubling + c.tail), c.outcome);
    // CPU time is used instead of elapsed time so that waiting for other processes does not count.
    EXPECT_LT(thread_cpu_seconds() - start, 5.0);
  }
}

}  // namespace

}  // namespace prompt_file_yaml_test
