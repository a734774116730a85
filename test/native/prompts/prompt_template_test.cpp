/*
 * Checks how prompt templates find their variables, get created and render into chat messages. The
 * two tables flatten each result to one string, so a row compares against a plain literal: names
 * joined by commas, and a rendered text or "!" with the error's message. Extraction is also run
 * from several threads at once, and the last test compares whole messages for each role instead of
 * their text alone.
 */
#include "prompts/prompt_template.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "llm/content/chat_message.hpp"

namespace prompt_template_test {

namespace {

using vornek::llm::ChatMessage;
using vornek::llm::ChatRole;
using vornek::prompts::PromptTemplate;
using vornek::prompts::PromptValues;
using vornek::prompts::TemplateRole;

// The comma goes in only once out holds something, so an empty list gives "" and {"a", "b"} gives
// "a,b".
std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : ",") + name;
  return out;
}

struct VariableCase {
  const char* label;
  const char* text;
  const char* variables;  // comma-separated, in order
};

// Expected names stand in byte order, not in order of appearance: 1 (0x31), B (0x42), _ (0x5f), b
// (0x62), then the bytes from 0xc3 up. Some literals are split before a "b" because a hex escape
// takes in every hex digit after it, so \xbf followed directly by b would be read as one oversized
// escape.
const VariableCase kVariableCases[] = {
    {"repeated, and one with blanks", "{{name}} and {{name}} but {{ age }}", "name"},
    {"sorted, each once", "{{b}} {{a}} {{b}}", "a,b"},
    {"sorted by byte value", "{{b}}{{B}}{{\xc3\xa9}}{{_}}{{1}}", "1,B,_,b,\xc3\xa9"},
    {"no text", "", ""},
    {"single braces", "{a}", ""},
    {"blanks inside", "{{ a }}", ""},
    {"blank in the name", "{{a b}}", ""},
    {"hyphen", "{{a-b}}", ""},
    {"nothing inside", "{{}}", ""},
    {"three braces", "{{{x}}}", "x"},
    {"unclosed, then one", "{{a {{b}}", "b"},
    {"CJK letters", "{{\xe5\x90\x8d\xe5\x89\x8d}}", "\xe5\x90\x8d\xe5\x89\x8d"},
    {"connector punctuation U+203F",
     "{{a\xe2\x80\xbf"
     "b}}",
     "a\xe2\x80\xbf"
     "b"},
    {"a combining mark", "{{e\xcc\x81}}", "e\xcc\x81"},
    {"Arabic-Indic digit", "{{\xd9\xa3}}", "\xd9\xa3"},
    {"zero-width joiner",
     "{{a\xe2\x80\x8d"
     "b}}",
     "a\xe2\x80\x8d"
     "b"},
    {"en dash is no word character",
     "{{a\xe2\x80\x93"
     "b}}",
     ""},
    {"a placeholder after multi-byte text", "\xc3\xa9t\xc3\xa9 {{x}} {{y}}", "x,y"},
};

TEST(PromptTemplate, ExtractsVariables) {
  for (const auto& c : kVariableCases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(joined(PromptTemplate::extract_variables(c.text)), c.variables);
  }
}

// The pattern is compiled on first use; threads that search at once share it safely.
TEST(PromptTemplate, ExtractsFromManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  // Sized before the first thread starts, so no element moves while threads write; each thread
  // writes only its own slot and needs no lock.
  std::vector<std::string> found(8);
  for (std::size_t i = 0; i < found.size(); ++i)
    threads.emplace_back([&found, i] {
      for (int round = 0; round < 200; ++round)
        found[i] =
            joined(PromptTemplate::extract_variables("{{b}} {{a" + std::to_string(i) + "}}"));
    });
  // Joining first makes the writes visible to the checks below; thread 3, for example, must have
  // left "a3,b".
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < found.size(); ++i)
    EXPECT_EQ(found[i], "a" + std::to_string(i) + ",b");
}

TEST(PromptTemplate, CreateTakesDefaultsAndVariables) {
  const PromptTemplate made =
      PromptTemplate::create("greet", "Hello {{name}}, {{name}}!", TemplateRole::User);
  EXPECT_EQ(made.name, "greet");
  EXPECT_EQ(made.version, "1.0");
  EXPECT_EQ(made.role, TemplateRole::User);
  EXPECT_EQ(made.template_text, "Hello {{name}}, {{name}}!");
  EXPECT_EQ(made.description, std::nullopt);
  EXPECT_TRUE(made.metadata.empty());
  EXPECT_EQ(joined(made.variables), "name");

  const PromptTemplate versioned =
      PromptTemplate::create("n", "", TemplateRole::System, "2.0", "about");
  EXPECT_EQ(versioned.version, "2.0");
  // Comparing the optional with a literal also covers an empty one: it is unequal and fails the
  // check without being dereferenced.
  EXPECT_EQ(versioned.description, "about");
  EXPECT_TRUE(versioned.variables.empty());
}

struct RenderCase {
  const char* label;
  const char* text;
  PromptValues values;
  const char* outcome;  // the content, or "!" and the error's message
};

// The rows that bring in placeholders fix the order of replacement: one variable after another in
// sorted order, each over the text so far. With a = "{{b}}" and b = "X", "{{a}}{{b}}" becomes
// "{{b}}{{b}}" and then "XX". With b = "{{a}}", a is already done, so its placeholder stays in the
// result.
const RenderCase kRenderCases[] = {
    {"both occurrences, blanks kept literal",
     "Hello {{name}}, {{name}}! {{ age }}",
     {{"name", "Ann"}},
     "Hello Ann, Ann! {{ age }}"},
    {"no values: the first variable in order",
     "{{b}}{{a}}",
     {},
     "!missing variable 'a' in template 't'"},
    {"only a: b is missing", "{{b}}{{a}}", {{"a", "1"}}, "!missing variable 'b' in template 't'"},
    {"a value brings a later placeholder", "{{a}}{{b}}", {{"a", "{{b}}"}, {"b", "X"}}, "XX"},
    {"a value brings an earlier placeholder", "{{a}}{{b}}", {{"a", "Y"}, {"b", "{{a}}"}}, "Y{{a}}"},
    {"a value holding its own placeholder", "{{a}}!", {{"a", "{{a}}"}}, "{{a}}!"},
    {"no placeholders, any values",
     "plain {{ x }} text",
     {{"x", "1"}, {"y", "2"}},
     "plain {{ x }} text"},
    {"extra values ignored", "{{a}}", {{"a", "1"}, {"z", "2"}}, "1"},
    {"empty value", "[{{a}}]", {{"a", ""}}, "[]"},
    {"empty text", "", {}, ""},
    {"Unicode names", "{{\xe5\x90\x8d\xe5\x89\x8d}}", {{"\xe5\x90\x8d\xe5\x89\x8d", "Ada"}}, "Ada"},
};

TEST(PromptTemplate, Renders) {
  for (const auto& c : kRenderCases) {
    SCOPED_TRACE(c.label);
    // The name has to stay "t", since the expected error messages in the table quote it.
    const PromptTemplate t = PromptTemplate::create("t", c.text, TemplateRole::User);
    auto message = t.render(c.values);
    // The "<no text>" fallback keeps a message without text content apart from one whose text is
    // empty, which the "empty text" row expects.
    const std::string outcome = message ? message->content.as_text().value_or("<no text>")
                                        : "!" + message.error().message();
    EXPECT_EQ(outcome, c.outcome);
  }
}

TEST(PromptTemplate, RendersAMessageOfItsRoleAndNothingElse) {
  const std::pair<TemplateRole, ChatRole> roles[] = {
      {TemplateRole::System, ChatRole::System},
      {TemplateRole::User, ChatRole::User},
      {TemplateRole::Assistant, ChatRole::Assistant}};
  for (const auto& [role, chat_role] : roles) {
    auto message = PromptTemplate::create("t", "Hi {{x}}", role).render({{"x", "y"}});
    // Stops the test here on an error, because the comparison below dereferences the result.
    ASSERT_TRUE(message);
    ChatMessage expected;
    expected.role = chat_role;
    expected.content = std::string("Hi y");
    // Equality of the whole message also catches a field that render filled in beyond role and
    // content, as far as the message's operator== compares it.
    EXPECT_EQ(*message, expected);
  }
}

}  // namespace

}  // namespace prompt_template_test
