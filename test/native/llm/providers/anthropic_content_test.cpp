/*
 * Checks how chat content parts become the JSON blocks of an Anthropic message, and which warning
 * each part that cannot be sent leaves in the log. Two tables drive the checks: one hands whole
 * lists of parts to content_blocks, the other hands single images to image_block. Every row runs
 * inside a log capture, and both the returned JSON and the exact captured lines are compared. The
 * expected lines come from small builders whose fixed ids and provider names must match the
 * sources used in the rows.
 */
#include "llm/providers/anthropic_content.hpp"
#include "logged_lines.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace anthropic_content_test {

namespace {

using namespace vornek::llm;
using vornek::codec::JsonValue;
using vornek::llm::testing::logged;

// Drops are logged under two targets. Kinds with no block and local paths use this one, where the
// second "anthropic: " already belongs to the message; handles and files of other providers use
// the one below.
constexpr std::string_view kAnthropic = "  WARN vornek_llm::providers::anthropic: anthropic: ";
constexpr std::string_view kContent = "  WARN vornek::content: ";

// The kind appears twice, in the sentence and as the last field, while handle_kind is the kind of
// the handle itself. The id is fixed, so rows must use kHandle.
std::string handle_line(std::string_view kind, std::string_view handle_kind) {
  return std::string(kContent) + "ContentHandle requires a wired ContentStore to resolve; " +
         std::string(kind) + " content dropped. target_provider=Anthropic handle_id=\"h-1\" " +
         "handle_kind=\"" + std::string(handle_kind) + "\" kind=\"" + std::string(kind) + "\"";
}
// Rows that expect this line must use an OpenAi source with the id file-9, since both are written
// into the text.
std::string foreign_line(std::string_view kind) {
  return std::string(kContent) +
         "ProviderFile from a different provider requires a wired ContentStore to rehost; " +
         std::string(kind) +
         " content dropped. target_provider=Anthropic source_provider=OpenAi "
         "file_id=\"file-9\" kind=\"" +
         std::string(kind) + "\"";
}
// The three escaped bytes are an em dash in UTF-8. A document from a local path is called "file"
// here, though the other document warnings say "document".
std::string local_line(std::string_view kind) {
  return std::string(kAnthropic) +
         "local file source is not supported \xe2\x80\x94 use a URL or base64 source instead; " +
         std::string(kind) + " content dropped.";
}

// Its kind is neither document nor image, so a warning that swapped kind and handle_kind would not
// match.
const ContentHandle kHandle{"h-1", ContentKind::ThreeDModel, "model/stl", 10};

TEST(AnthropicContent, ContentBlocks) {
  struct Row {
    const char* label;
    std::vector<ContentPart> parts;
    // An array in every row: when all parts are dropped it is empty, not null.
    JsonValue blocks;
    std::vector<std::string> lines;
  };
  // The blocks keep the order of the parts, and a dropped part leaves no gap. Inline images
  // without a media type go out as image/png, while URL sources carry no media type and the name
  // d.pdf is not sent.
  const Row rows[] = {
      {"nothing", {}, JsonValue::array(), {}},
      {"audio dropped, text kept",
       {AudioContent{UrlSource{"https://a/x.mp3"}}, TextPart{"X"}},
       JsonValue::array({{{"type", "text"}, {"text", "X"}}}),
       {std::string(kAnthropic) + "audio chat input is not supported; audio content dropped."}},
      {"empty text", {TextPart{""}}, JsonValue::array({{{"type", "text"}, {"text", ""}}}), {}},
      {"document from a URL, then from inline data",
       {FileContent{UrlSource{"https://a/d.pdf"}, "application/pdf"},
        FileContent{Base64Source{"JVBE"}, "application/pdf", "d.pdf"}},
       JsonValue::array(
           {{{"type", "document"}, {"source", {{"type", "url"}, {"url", "https://a/d.pdf"}}}},
            {{"type", "document"},
             {"source",
              {{"type", "base64"}, {"media_type", "application/pdf"}, {"data", "JVBE"}}}}}),
       {}},
      {"document from an Anthropic file",
       {FileContent{ProviderFileSource{ProviderId::Anthropic, "file-9"}, "application/pdf"}},
       JsonValue::array(
           {{{"type", "document"}, {"source", {{"type", "file"}, {"file_id", "file-9"}}}}}),
       {}},
      {"document from another provider's file",
       {FileContent{ProviderFileSource{ProviderId::OpenAi, "file-9"}, "application/pdf"}},
       JsonValue::array(),
       {foreign_line("document")}},
      {"document from a handle",
       {FileContent{HandleSource{kHandle}, "model/stl"}},
       JsonValue::array(),
       {handle_line("document", "three_d_model")}},
      {"document from a local path, which is not read",
       {FileContent{FileSource{"/nonexistent/secret.pdf"}, "application/pdf"}},
       JsonValue::array(),
       {local_line("file")}},
      {"video dropped whatever its source",
       {VideoContent{ProviderFileSource{ProviderId::Anthropic, "v-1"}}},
       JsonValue::array(),
       {std::string(kAnthropic) + "video chat input is not supported; video content dropped."}},
      {"images through the image block, dropped ones left out",
       {ImageContent{Base64Source{"iVBO"}}, ImageContent{HandleSource{kHandle}},
        ImageContent{UrlSource{"https://a/i.jpg"}, "image/jpeg"}},
       JsonValue::array(
           {{{"type", "image"},
             {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", "iVBO"}}}},
            {{"type", "image"}, {"source", {{"type", "url"}, {"url", "https://a/i.jpg"}}}}}),
       {handle_line("image", "three_d_model")}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    JsonValue got;
    // The conversion has to run inside the capture, which returns only the lines; the blocks come
    // out through the captured variable.
    EXPECT_EQ(logged("warn", [&] { got = anthropic::content_blocks(row.parts); }), row.lines);
    EXPECT_EQ(got, row.blocks);
    // A second run with the capture at error level: a drop must log nothing there, and the blocks
    // must come out the same.
    JsonValue quiet;
    EXPECT_TRUE(logged("error", [&] { quiet = anthropic::content_blocks(row.parts); }).empty());
    EXPECT_EQ(quiet, row.blocks);
  }
}

TEST(AnthropicContent, ImageBlock) {
  struct Row {
    const char* label;
    ImageContent image;
    JsonValue block;  // null: none
    std::vector<std::string> lines;
  };
  const Row rows[] = {
      {"url",
       {UrlSource{"https://a/i.png"}},
       {{"type", "image"}, {"source", {{"type", "url"}, {"url", "https://a/i.png"}}}},
       {}},
      {"inline with its media type",
       {Base64Source{"R0lG"}, "image/gif"},
       {{"type", "image"},
        {"source", {{"type", "base64"}, {"media_type", "image/gif"}, {"data", "R0lG"}}}},
       {}},
      {"Anthropic file",
       {ProviderFileSource{ProviderId::Anthropic, "file-9"}},
       {{"type", "image"}, {"source", {{"type", "file"}, {"file_id", "file-9"}}}},
       {}},
      {"another provider's file",
       {ProviderFileSource{ProviderId::OpenAi, "file-9"}},
       nullptr,
       {foreign_line("image")}},
      {"local path", {FileSource{"/tmp/i.png"}}, nullptr, {local_line("image")}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    std::optional<JsonValue> got;
    EXPECT_EQ(logged("warn", [&] { got = anthropic::image_block(row.image); }), row.lines);
    // An absent block becomes JSON null here, to match the rows that expect none.
    EXPECT_EQ(got.value_or(nullptr), row.block);
  }
}

}  // namespace

}  // namespace anthropic_content_test
