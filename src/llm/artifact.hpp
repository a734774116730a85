#pragma once
// Artifact: a self-contained piece of a model's output that a user interface shows on its own:
// an SVG drawing, a code block, a Markdown document, a Mermaid diagram, an HTML page, a LaTeX
// formula, a JSON document, or one of a kind the producer names. All contents are text but a
// JSON artifact's, which is any JSON value.
//
// JSON form (completion_codec.hpp): an object tagged by "kind" ("svg", "code_block",
// "markdown", "mermaid", "html", "latex", "json", "custom") with the variant's members beside
// it, or an array of the tag and the members in declaration order.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "codec/error.hpp"
#include "codec/fwd.hpp"
#include "events/owned_json.hpp"

namespace vornek::llm {

struct SvgArtifact {
  std::string content;
  std::optional<std::string> title = {};
  friend bool operator==(const SvgArtifact&, const SvgArtifact&) = default;
};

struct CodeBlockArtifact {
  std::optional<std::string> language = {};
  std::string content;
  std::optional<std::string> filename = {};
  friend bool operator==(const CodeBlockArtifact&, const CodeBlockArtifact&) = default;
};

struct MarkdownArtifact {
  std::string content;
  friend bool operator==(const MarkdownArtifact&, const MarkdownArtifact&) = default;
};

struct MermaidArtifact {
  std::string content;
  friend bool operator==(const MermaidArtifact&, const MermaidArtifact&) = default;
};

struct HtmlArtifact {
  std::string content;
  friend bool operator==(const HtmlArtifact&, const HtmlArtifact&) = default;
};

struct LatexArtifact {
  std::string content;
  friend bool operator==(const LatexArtifact&, const LatexArtifact&) = default;
};

struct JsonArtifact {
  events::OwnedJson content;  //!< any JSON value, a string or null included
  friend bool operator==(const JsonArtifact&, const JsonArtifact&) = default;
};

struct CustomArtifact {
  std::string name;  //!< the kind, as the producer calls it
  std::string content;
  events::OwnedJson metadata;  //!< null when not given
  friend bool operator==(const CustomArtifact&, const CustomArtifact&) = default;
};

//! Variant order is the order of the "kind" tags.
struct Artifact : std::variant<SvgArtifact, CodeBlockArtifact, MarkdownArtifact, MermaidArtifact,
                               HtmlArtifact, LatexArtifact, JsonArtifact, CustomArtifact> {
  using variant::variant;
  using Svg = SvgArtifact;
  using CodeBlock = CodeBlockArtifact;
  using Markdown = MarkdownArtifact;
  using Mermaid = MermaidArtifact;
  using Html = HtmlArtifact;
  using Latex = LatexArtifact;
  using Json = JsonArtifact;
  using Custom = CustomArtifact;

  //! Reads one artifact.
  static std::expected<Artifact, codec::CodecError> deserialize(codec::JsonValue value);
  //! Reads an array of artifacts, in order; the first bad element fails the list.
  static std::expected<std::vector<Artifact>, codec::CodecError> deserialize_list(
      codec::JsonValue value);
  //! The variant index that a "kind" member's value names: a string, one of the tags exactly.
  static std::expected<std::size_t, codec::CodecError> kind_tag_from_json(codec::JsonValue kind);
};

}  // namespace vornek::llm
