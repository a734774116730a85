#pragma once
// The record-codec tables of the records that describe one completion beside its text: the
// reasoning trace, the citations and the artifacts (the tool calls' table is content_codec.hpp's,
// the usage's token_usage_codec.hpp's). It brings in nlohmann/json.hpp.

#include <type_traits>

#include "codec/record.hpp"
#include "events/json_field_codec.hpp"
#include "llm/artifact.hpp"
#include "llm/citation.hpp"
#include "llm/reasoning_trace.hpp"

namespace vornek::llm {

// The array form gives all four (signature and effort may be null, not left out).
constexpr auto codec_record(std::type_identity<ReasoningTrace>) {
  using namespace codec::fields;
  return record("ReasoningTrace", field("text", &ReasoningTrace::text),
                optional("signature", &ReasoningTrace::signature),
                field("redacted", &ReasoningTrace::redacted),
                optional("effort", &ReasoningTrace::effort));
}

// Only `metadata` may be left off an array's end.
constexpr auto codec_record(std::type_identity<Citation>) {
  using namespace codec::fields;
  return record("Citation", field("url", &Citation::url), optional("title", &Citation::title),
                optional("snippet", &Citation::snippet), optional("start", &Citation::start),
                optional("end", &Citation::end), optional("document_id", &Citation::document_id),
                defaulted("metadata", &Citation::metadata));
}

constexpr auto codec_record(std::type_identity<SvgArtifact>) {
  using namespace codec::fields;
  return record("SvgArtifact", field("content", &SvgArtifact::content),
                optional("title", &SvgArtifact::title));
}
constexpr auto codec_record(std::type_identity<CodeBlockArtifact>) {
  using namespace codec::fields;
  return record("CodeBlockArtifact", optional("language", &CodeBlockArtifact::language),
                field("content", &CodeBlockArtifact::content),
                optional("filename", &CodeBlockArtifact::filename));
}
constexpr auto codec_record(std::type_identity<MarkdownArtifact>) {
  using namespace codec::fields;
  return record("MarkdownArtifact", field("content", &MarkdownArtifact::content));
}
constexpr auto codec_record(std::type_identity<MermaidArtifact>) {
  using namespace codec::fields;
  return record("MermaidArtifact", field("content", &MermaidArtifact::content));
}
constexpr auto codec_record(std::type_identity<HtmlArtifact>) {
  using namespace codec::fields;
  return record("HtmlArtifact", field("content", &HtmlArtifact::content));
}
constexpr auto codec_record(std::type_identity<LatexArtifact>) {
  using namespace codec::fields;
  return record("LatexArtifact", field("content", &LatexArtifact::content));
}
constexpr auto codec_record(std::type_identity<JsonArtifact>) {
  using namespace codec::fields;
  return record("JsonArtifact", field("content", &JsonArtifact::content));
}
// Only `metadata` may be left off an array's end.
constexpr auto codec_record(std::type_identity<CustomArtifact>) {
  using namespace codec::fields;
  return record("CustomArtifact", field("name", &CustomArtifact::name),
                field("content", &CustomArtifact::content),
                defaulted("metadata", &CustomArtifact::metadata));
}
constexpr auto codec_enum(std::type_identity<Artifact>) {
  using namespace codec::fields;
  return internally_tagged("Artifact", "kind", struct_variant<SvgArtifact>("svg", "Svg"),
                           struct_variant<CodeBlockArtifact>("code_block", "CodeBlock"),
                           struct_variant<MarkdownArtifact>("markdown", "Markdown"),
                           struct_variant<MermaidArtifact>("mermaid", "Mermaid"),
                           struct_variant<HtmlArtifact>("html", "Html"),
                           struct_variant<LatexArtifact>("latex", "Latex"),
                           struct_variant<JsonArtifact>("json", "Json"),
                           struct_variant<CustomArtifact>("custom", "Custom"));
}

}  // namespace vornek::llm
