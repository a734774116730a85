/*
 * Carries the records of model responses to JavaScript in two stages. The `collect` and `from`
 * functions take native values by value and move their contents into flat records whose numbers
 * and texts suit JavaScript; they need no environment and keep the order of their lists. The
 * `to_napi_value` functions then only read a record and build a plain object from it, nesting the
 * media object inside images, audio and video. Tool calls and search hits have no record in
 * between and are converted directly.
 */
#include "node/types/result_lists.hpp"

#include <nlohmann/json.hpp>

#include <utility>
#include <variant>

#include "common/overloaded.hpp"
#include "memory/stored_entry.hpp"
#include "napi/values/json.hpp"
#include "napi/values/result_object.hpp"

namespace vornek::node::types {

// Shared by the three media lists. The media type becomes its MIME text; url, base64 and raw
// content are passed on as they come, without a check of which are present.
JsMediaOutput JsMediaOutput::from_media_output(llm::MediaOutput media) {
  JsMediaOutput out{.media_type = media.media_type.to_mime_string(),
                    .metadata = std::move(media.metadata)};
  out.url = std::move(media.url);
  out.base64 = std::move(media.base64);
  out.raw_content = std::move(media.raw_content);
  // A double holds whole numbers exactly up to 9007199254740992, far beyond usual file sizes. An
  // unknown size stays absent and does not turn into 0.
  if (media.file_size) out.file_size = static_cast<double>(*media.file_size);
  return out;
}

// An empty list gives an empty vector, and in general the result has one record per image.
std::vector<JsGeneratedImage> JsGeneratedImage::collect(std::vector<llm::GeneratedImage> images) {
  std::vector<JsGeneratedImage> out;
  out.reserve(images.size());
  for (auto& image : images) {
    out.push_back(
        {JsMediaOutput::from_media_output(std::move(image.media)), image.width, image.height});
  }
  return out;
}

namespace {
// A 32-bit float widened to a double: 1.1f arrives as 1.100000023841858, as JavaScript shows it.
std::optional<double> widen_float(std::optional<float> value) {
  // Absent stays absent, so an unknown duration is not mistaken for a length of 0.
  if (!value) return std::nullopt;
  return static_cast<double>(*value);
}
}  // namespace

std::vector<JsGeneratedAudio> JsGeneratedAudio::collect(std::vector<llm::GeneratedAudio> clips) {
  std::vector<JsGeneratedAudio> out;
  out.reserve(clips.size());
  for (auto& clip : clips) {
    // Only the media part is moved out of the clip, so the fields read after it are still intact.
    JsGeneratedAudio js{JsMediaOutput::from_media_output(std::move(clip.media)),
                        widen_float(clip.duration_seconds), clip.sample_rate};
    if (clip.channels) js.channels = *clip.channels;
    out.push_back(std::move(js));
  }
  return out;
}

std::vector<JsGeneratedVideo> JsGeneratedVideo::collect(std::vector<llm::GeneratedVideo> videos) {
  std::vector<JsGeneratedVideo> out;
  out.reserve(videos.size());
  for (auto& video : videos) {
    // The values are matched by position: width, height, duration, frame rate. Reordering the
    // record's fields would swap them without an error wherever the types agree.
    out.push_back({JsMediaOutput::from_media_output(std::move(video.media)), video.width,
                   video.height, widen_float(video.duration_seconds), widen_float(video.fps)});
  }
  return out;
}

std::vector<JsCitation> JsCitation::collect_from_citations(std::vector<llm::Citation> citations) {
  // Positions beyond the signed range wrap as a 64-bit reinterpretation; no answer text is that
  // long.
  const auto position = [](std::optional<codec::Usize> p) -> std::optional<std::int64_t> {
    // An absent position must stay different from 0, which is a position in its own right.
    if (!p) return std::nullopt;
    return static_cast<std::int64_t>(p->value);
  };
  std::vector<JsCitation> out;
  out.reserve(citations.size());
  for (auto& c : citations) {
    // The list was taken by value, so moving the texts out of each citation costs the caller
    // nothing.
    out.push_back({.url = std::move(c.url),
                   .metadata = std::move(c.metadata),
                   .title = std::move(c.title),
                   .snippet = std::move(c.snippet),
                   .start = position(c.start),
                   .end = position(c.end),
                   .document_id = std::move(c.document_id)});
  }
  return out;
}

std::vector<JsArtifact> JsArtifact::collect_from_artifacts(std::vector<llm::Artifact> artifacts) {
  using Json = napi::JsonValue;
  // Wraps a text as a JSON string, so that `content` has one type for all artifact kinds.
  const auto text = [](std::string& s) { return events::OwnedJson(Json(std::move(s))); };
  std::vector<JsArtifact> out;
  out.reserve(artifacts.size());
  for (auto& artifact : artifacts) {
    // Each alternative has its own case and there is no catch-all, so a new kind of artifact does
    // not compile until it is handled here. The cases take references that are not const because
    // they move the contents out.
    out.push_back(std::visit(
        common::Overloaded{
            [&](llm::SvgArtifact& a) {
              return JsArtifact{
                  .kind = "svg", .content = text(a.content), .title = std::move(a.title)};
            },
            [&](llm::CodeBlockArtifact& a) {
              // The only kind that fills language and filename.
              return JsArtifact{.kind = "code_block",
                                .content = text(a.content),
                                .language = std::move(a.language),
                                .filename = std::move(a.filename)};
            },
            [&](llm::MarkdownArtifact& a) {
              return JsArtifact{.kind = "markdown", .content = text(a.content)};
            },
            [&](llm::MermaidArtifact& a) {
              return JsArtifact{.kind = "mermaid", .content = text(a.content)};
            },
            [&](llm::HtmlArtifact& a) {
              return JsArtifact{.kind = "html", .content = text(a.content)};
            },
            [&](llm::LatexArtifact& a) {
              return JsArtifact{.kind = "latex", .content = text(a.content)};
            },
            [&](llm::JsonArtifact& a) {
              // The content is JSON already and is moved as it is. Wrapping it like the others
              // would turn an object into a string.
              return JsArtifact{.kind = "json", .content = std::move(a.content)};
            },
            [&](llm::CustomArtifact& a) {
              // `kind` stays "custom" and the artifact's own name goes into the other field: one
              // named "chart" gives kind "custom" and customKind "chart".
              return JsArtifact{.kind = "custom",
                                .content = text(a.content),
                                .metadata = std::move(a.metadata),
                                .custom_kind = std::move(a.name)};
            },
        },
        static_cast<llm::Artifact::variant&>(artifact)));
  }
  return out;
}

JsReasoningTrace JsReasoningTrace::from_reasoning_trace(llm::ReasoningTrace trace) {
  // Matched by position, with redacted in second place; the record behind the `ReasoningTrace`
  // class orders its fields differently.
  return {std::move(trace.text), trace.redacted, std::move(trace.signature),
          std::move(trace.effort)};
}

}  // namespace vornek::node::types

namespace vornek::napi {

using node::types::JsArtifact;
using node::types::JsCitation;
using node::types::JsGeneratedAudio;
using node::types::JsGeneratedImage;
using node::types::JsGeneratedVideo;
using node::types::JsMediaOutput;
using node::types::JsReasoningTrace;

// Reads the call without changing it. All three keys are set as required ones.
Result<napi_value> ToNapiValue<llm::ToolCall>::to_napi_value(napi_env env,
                                                             const llm::ToolCall& call) {
  ResultObject out(env);
  out.required("id", call.id)
      .required("name", call.name)
      .required("arguments", call.arguments.get());
  return out.finish();
}

// A search hit has no optional keys, so scripts can read all four without a check.
Result<napi_value> ToNapiValue<memory::SearchResult>::to_napi_value(
    napi_env env, const memory::SearchResult& hit) {
  ResultObject out(env);
  out.required("id", hit.id)
      .required("text", hit.text)
      .required("score", hit.score)
      .required("metadata", hit.metadata.get());
  return out.finish();
}

Result<napi_value> ToNapiValue<JsMediaOutput>::to_napi_value(napi_env env,
                                                             const JsMediaOutput& media) {
  ResultObject out(env);
  out.required("mediaType", media.media_type).required("metadata", media.metadata.get());
  // Required and optional keys are kept apart: the media type and metadata are set in any case,
  // these four depend on what the record holds.
  out.optional("url", media.url)
      .optional("base64", media.base64)
      .optional("rawContent", media.raw_content)
      .optional("fileSize", media.file_size);
  return out.finish();
}

Result<napi_value> ToNapiValue<JsGeneratedImage>::to_napi_value(napi_env env,
                                                                const JsGeneratedImage& image) {
  ResultObject out(env);
  // The nested object comes from the media conversion above, so a change there shows in images,
  // audio and video alike.
  out.required("media", image.media);
  out.optional("width", image.width).optional("height", image.height);
  return out.finish();
}

Result<napi_value> ToNapiValue<JsGeneratedAudio>::to_napi_value(napi_env env,
                                                                const JsGeneratedAudio& clip) {
  ResultObject out(env);
  out.required("media", clip.media);
  // The values were widened when the record was made; here they only get their JavaScript names.
  out.optional("durationSeconds", clip.duration_seconds)
      .optional("sampleRate", clip.sample_rate)
      .optional("channels", clip.channels);
  return out.finish();
}

Result<napi_value> ToNapiValue<JsGeneratedVideo>::to_napi_value(napi_env env,
                                                                const JsGeneratedVideo& video) {
  ResultObject out(env);
  out.required("media", video.media);
  out.optional("width", video.width)
      .optional("height", video.height)
      .optional("durationSeconds", video.duration_seconds)
      .optional("fps", video.fps);
  return out.finish();
}

Result<napi_value> ToNapiValue<JsCitation>::to_napi_value(napi_env env,
                                                          const JsCitation& citation) {
  ResultObject out(env);
  // The URL and metadata are the required part of a citation; title, snippet, positions and
  // document id may be absent.
  out.required("url", citation.url).required("metadata", citation.metadata.get());
  out.optional("title", citation.title)
      .optional("snippet", citation.snippet)
      .optional("start", citation.start)
      .optional("end", citation.end)
      .optional("documentId", citation.document_id);
  return out.finish();
}

// One object shape serves all artifact kinds, and `kind` tells a script which of the optional keys
// to expect.
Result<napi_value> ToNapiValue<JsArtifact>::to_napi_value(napi_env env,
                                                          const JsArtifact& artifact) {
  ResultObject out(env);
  out.required("kind", artifact.kind).required("content", artifact.content.get());
  std::optional<JsonValue> metadata;
  // The JSON value can be taken out of its holder only when there is one, so the optional is
  // rebuilt by hand before it is passed on.
  if (artifact.metadata) metadata = artifact.metadata->get();
  out.optional("title", artifact.title)
      .optional("language", artifact.language)
      .optional("filename", artifact.filename)
      .optional("metadata", std::move(metadata))
      .optional("customKind", artifact.custom_kind);
  return out.finish();
}

// Builds a plain object, not an instance of the `ReasoningTrace` class, though the four names are
// the same.
Result<napi_value> ToNapiValue<JsReasoningTrace>::to_napi_value(napi_env env,
                                                                const JsReasoningTrace& trace) {
  ResultObject out(env);
  out.required("text", trace.text).required("redacted", trace.redacted);
  out.optional("signature", trace.signature).optional("effort", trace.effort);
  return out.finish();
}

}  // namespace vornek::napi
