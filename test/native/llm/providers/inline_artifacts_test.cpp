#include "llm/providers/inline_artifacts.hpp"

#include <gtest/gtest.h>

#include <time.h>

#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/overloaded.hpp"

namespace inline_artifacts_test {

namespace {

using namespace vornek::llm;

// One artifact as "kind(language): content"; the fields this extraction never sets show up when
// they are set after all.
std::string describe(const Artifact& artifact) {
  return std::visit(
      vornek::common::Overloaded{
          [](const SvgArtifact& a) {
            return "svg" + (a.title ? "[title " + *a.title + "]" : std::string()) + ": " +
                   a.content;
          },
          [](const CodeBlockArtifact& a) {
            return "code_block" + (a.language ? "(" + *a.language + ")" : std::string()) +
                   (a.filename ? "[file " + *a.filename + "]" : std::string()) + ": " + a.content;
          },
          [](const MarkdownArtifact& a) { return "markdown: " + a.content; },
          [](const MermaidArtifact& a) { return "mermaid: " + a.content; },
          [](const HtmlArtifact& a) { return "html: " + a.content; },
          [](const LatexArtifact& a) { return "latex: " + a.content; },
          [](const JsonArtifact&) { return std::string("json"); },
          [](const CustomArtifact& a) { return "custom " + a.name; },
      },
      static_cast<const Artifact::variant&>(artifact));
}

std::vector<std::string> describe(const std::vector<Artifact>& artifacts) {
  std::vector<std::string> out;
  for (const Artifact& a : artifacts) out.push_back(describe(a));
  return out;
}

TEST(InlineArtifacts, ExtractionTable) {
  struct Row {
    const char* label;
    std::string text;
    std::vector<std::string> artifacts;
  };
  const Row rows[] = {
      {"empty text", "", {}},
      {"nothing to find", "plain words, `one tick` and ``two``", {}},
      {"an unknown tag is the language as written",
       "```Rust\nfn main() {}\n```",
       {"code_block(Rust): fn main() {}"}},
      {"the tag is trimmed of Unicode white space",
       "``` \xC2\xA0Python\xE3\x80\x80\t\nx\n```",
       {"code_block(Python): x"}},
      {"no tag", "```\nplain\n```", {"code_block: plain"}},
      {"json stays a code block", "```json\n{\"a\":1}\n```", {"code_block(json): {\"a\":1}"}},
      {"svg in capitals; its document is not found again",
       "```SVG\n<svg><rect/></svg>\n```",
       {"svg: <svg><rect/></svg>"}},
      {"the classified kinds, ASCII case ignored",
       "```md\n# A\n```\n```Markdown\n# B\n```\n```tex\nx^2\n```\n```LaTeX\ny\n```\n"
       "```HTML\n<p>\n```\n```mermaid\ngraph TD\n```",
       {"markdown: # A", "markdown: # B", "latex: x^2", "latex: y", "html: <p>",
        "mermaid: graph TD"}},
      {"a tag outside ASCII is not case-folded",
       "```\xC3\x89SVG\nx\n```",
       {"code_block(\xC3\x89SVG): x"}},
      {"the closing fence right after the tag line", "```py\n```", {"code_block(py): "}},
      {"an empty line as content", "```py\n\n```", {"code_block(py): "}},
      {"several lines, the last line feed dropped",
       "```c\na\n\nb\n\n```",
       {"code_block(c): a\n\nb\n"}},
      {"an indented fence does not close", "```py\nx\n ```", {}},
      {"an indented fence is passed over",
       "```py\nx\n ```\ny\n```",
       {"code_block(py): x\n ```\ny"}},
      {"an opening fence may follow text", "see ```py\nx\n``` after", {"code_block(py): x"}},
      {"a fence inside the tag line is part of the tag",
       "```a```b\nx\n```",
       {"code_block(a```b): x"}},
      {"carriage returns: trimmed from the tag, kept in the content",
       "```py\r\nx\r\n```",
       {"code_block(py): x\r"}},
      {"no line after the fence", "```py", {}},
      {"backticks only", "``````", {}},
      {"a fourth backtick after the closing fence", "```\nx\n````", {"code_block: x"}},
      {"two blocks in order",
       "```a\n1\n```\ntext\n```b\n2\n```",
       {"code_block(a): 1", "code_block(b): 2"}},
      {"blocks back to back", "```\n```\n```\n```", {"code_block: ", "code_block: "}},
      {"an unclosed fence produces nothing; the SVG after it is found",
       "```py\nx <svg>a</svg>",
       {"svg: <svg>a</svg>"}},
      {"an inline SVG",
       "Here: <svg width=\"1\"><circle/></svg> done",
       {"svg: <svg width=\"1\"><circle/></svg>"}},
      {"code blocks come before an SVG written ahead of them",
       "<svg>i</svg>\n```py\nx\n```",
       {"code_block(py): x", "svg: <svg>i</svg>"}},
      {"an SVG inside a block is not reported again",
       "```\n<svg>a</svg>\n```",
       {"code_block: <svg>a</svg>"}},
      {"an opening inside a block is skipped even when its closing is outside",
       "```\n<svg>\n```\n</svg>",
       {"code_block: <svg>"}},
      {"the closing is taken inside a block",
       "<svg>x\n```\n</svg>\n```",
       {"code_block: </svg>", "svg: <svg>x\n```\n</svg>"}},
      {"an SVG right after a block",
       "```\nx\n```<svg>a</svg>",
       {"code_block: x", "svg: <svg>a</svg>"}},
      {"a longer tag name counts", "<svgfoo>x</svg>", {"svg: <svgfoo>x</svg>"}},
      {"matching is case-sensitive", "<SVG>x</SVG>", {}},
      {"two documents", "<svg>1</svg><svg>2</svg>", {"svg: <svg>1</svg>", "svg: <svg>2</svg>"}},
      {"an opening without a closing ends the search",
       "<svg>1</svg> then <svg broken",
       {"svg: <svg>1</svg>"}},
      {"a nested opening is swallowed by the first",
       "<svg><svg>in</svg></svg>",
       {"svg: <svg><svg>in</svg>"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(describe(extract_inline_artifacts(row.text)), row.artifacts);
  }
}

double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Texts that make a scan that looks for a closing fence again after every failed opening, or
// for an SVG's end after every opening, take time quadratic in their length (seconds to minutes for
// a megabyte); a linear scan takes milliseconds. CPU time of this thread, so that a loaded machine
// does not count.
TEST(InlineArtifacts, ScansAMegabyteInLinearTime) {
  constexpr std::size_t kSize = 1 << 20;
  std::string indented_fences = "```\n";
  while (indented_fences.size() < kSize) indented_fences += " ```\n";
  std::string svg_in_block = "```\n";
  while (svg_in_block.size() < kSize) svg_in_block += "<svg";
  svg_in_block += "\n```";
  std::string svg_openings;
  while (svg_openings.size() < kSize) svg_openings += "<svg";
  struct Row {
    const char* label;
    std::string text;
    std::size_t artifacts;
  };
  const Row rows[] = {
      {"backticks only", std::string(kSize, '`'), 0},
      {"fences on lines of their own but indented, so none closes", indented_fences, 0},
      {"openings of SVG inside one block", svg_in_block, 1},
      {"openings of SVG without closings", svg_openings, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const double start = thread_cpu_seconds();
    const auto found = extract_inline_artifacts(row.text);
    const double spent = thread_cpu_seconds() - start;
    EXPECT_EQ(found.size(), row.artifacts);
    EXPECT_LT(spent, 1.0) << "seconds of CPU time";
  }
}

}  // namespace

}  // namespace inline_artifacts_test
