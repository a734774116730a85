#pragma once
// extract_inline_artifacts: the artifacts written into the text of a model reply: closed fenced
// code blocks (three backticks), classified by their language tag, and SVG documents standing
// in the text itself. A pure function: no state, no I/O, never fails.
//
// Fenced blocks: a fence opens a block whose tag is the rest of its line (Unicode white space
// trimmed; empty: no tag); the block closes at the first later fence that begins a line. Tags
// md/markdown, svg, tex/latex, html and mermaid (ASCII letter case ignored) give those kinds;
// any other tag, or none, a CodeBlock carrying the tag as written. A fence that no later fence
// closes produces nothing, and then neither can any fence after it: each later fence's content
// would start no earlier, so its search for a closing fence would fail too. The scan stops there,
// which keeps it linear in the text.
//
// SVG documents: from each "<svg" (case-sensitive, a longer tag name included) that does not
// stand inside a closed block, through the next "</svg>" (found wherever it stands). An "<svg"
// with no "</svg>" after it ends the search.

#include <string_view>
#include <vector>

#include "llm/artifact.hpp"

namespace vornek::llm {

//! The code-block artifacts first, in text order, then the SVG documents, in text order.
std::vector<Artifact> extract_inline_artifacts(std::string_view text);

}  // namespace vornek::llm
