#include "llm/providers/inline_artifacts.hpp"

#include <cstddef>
#include <string>
#include <utility>

#include "common/ascii_case.hpp"
#include "common/white_space.hpp"

namespace vornek::llm {

namespace {

constexpr std::string_view kFence = "```";
// A fence that may close a block: one that begins a line.
constexpr std::string_view kLineFence = "\n```";
constexpr std::string_view kSvgOpen = "<svg";
constexpr std::string_view kSvgClose = "</svg>";

//! [begin, end): from the first backtick of an opening fence to just after its closing fence.
using FencedRange = std::pair<std::size_t, std::size_t>;

Artifact fenced_artifact(std::string_view tag, std::string_view body) {
  std::string content(body);
  const std::string lowered = common::ascii_lowered(tag);
  if (lowered == "md" || lowered == "markdown") return MarkdownArtifact{std::move(content)};
  if (lowered == "svg") return SvgArtifact{.content = std::move(content)};
  if (lowered == "tex" || lowered == "latex") return LatexArtifact{std::move(content)};
  if (lowered == "html") return HtmlArtifact{std::move(content)};
  if (lowered == "mermaid") return MermaidArtifact{std::move(content)};
  CodeBlockArtifact block;
  if (!tag.empty()) block.language = std::string(tag);
  block.content = std::move(content);
  return block;
}

void extract_fenced_blocks(std::string_view text, std::vector<Artifact>& found,
                           std::vector<FencedRange>& ranges) {
  std::size_t at = 0;
  while (text.size() - at >= kFence.size()) {
    const std::size_t open = text.find(kFence, at);
    if (open == std::string_view::npos) return;
    const std::size_t tag_begin = open + kFence.size();
    const std::size_t line_end = text.find('\n', tag_begin);
    // Without a line feed the content would start past the end: nothing can close this fence
    // or any later one.
    if (line_end == std::string_view::npos) return;
    const std::size_t content_begin = line_end + 1;
    // Searching from the tag line's own line feed finds a closing fence right after it.
    const std::size_t close_lf = text.find(kLineFence, line_end);
    if (close_lf == std::string_view::npos) return;
    const std::size_t close = close_lf + 1;
    const std::string_view content = close == content_begin
                                         ? std::string_view()
                                         : text.substr(content_begin, close_lf - content_begin);
    const std::string_view tag =
        common::trim_unicode_white_space(text.substr(tag_begin, line_end - tag_begin));
    found.push_back(fenced_artifact(tag, content));
    ranges.emplace_back(open, close + kFence.size());
    at = close + kFence.size();
  }
}

// g++ 12 takes the moved title of a new SvgArtifact for maybe-uninitialized once this is inlined
// into a large batch (a known false positive with an optional inside a variant).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
void extract_svg_documents(std::string_view text, const std::vector<FencedRange>& ranges,
                           std::vector<Artifact>& found) {
  std::size_t at = 0;
  std::size_t range = 0;  // the first fenced range that does not end before `at`
  while (true) {
    const std::size_t open = text.find(kSvgOpen, at);
    if (open == std::string_view::npos) return;
    while (range < ranges.size() && ranges[range].second <= open) ++range;
    if (range < ranges.size() && ranges[range].first <= open) {
      at = open + kSvgOpen.size();
      continue;
    }
    const std::size_t close = text.find(kSvgClose, open);
    if (close == std::string_view::npos) return;
    const std::size_t end = close + kSvgClose.size();
    found.push_back(SvgArtifact{.content = std::string(text.substr(open, end - open))});
    at = end;
  }
}
#pragma GCC diagnostic pop

}  // namespace

std::vector<Artifact> extract_inline_artifacts(std::string_view text) {
  std::vector<Artifact> found;
  std::vector<FencedRange> ranges;
  if (text.size() > 2) extract_fenced_blocks(text, found, ranges);
  extract_svg_documents(text, ranges, found);
  return found;
}

}  // namespace vornek::llm
