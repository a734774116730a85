/*
 * Builds complete upload bodies in memory and draws the boundaries that separate their parts. Each
 * of the three body writers lays down delimiters and the part headers peculiar to its form, then
 * hands over to multipart_append_file, which adds the content and ends the body. A caller draws
 * one boundary, gives it to the writer and repeats it in the request's Content-Type header,
 * because the receiver splits the body by it.
 */
#include "llm/stores/multipart.hpp"

#include <type_traits>

#include "codec/record.hpp"
#include "common/uuid.hpp"

namespace vornek::llm {

namespace {

constexpr std::string_view kMultipartCrLf = "\r\n";
constexpr std::string_view kMultipartOctetStream = "application/octet-stream";

// The metadata part of a Gemini upload: {"file":{"display_name":"..."}}.
struct GeminiUploadFile {
  std::string display_name;
};
struct GeminiUploadMetadata {
  GeminiUploadFile file;
};

constexpr auto codec_record(std::type_identity<GeminiUploadFile>) {
  using namespace codec::fields;
  return record("GeminiUploadFile", field("display_name", &GeminiUploadFile::display_name));
}
constexpr auto codec_record(std::type_identity<GeminiUploadMetadata>) {
  using namespace codec::fields;
  return record("GeminiUploadMetadata", field("file", &GeminiUploadMetadata::file));
}

// The length is passed explicitly, so zero bytes inside the content do not cut it short; an empty
// span adds nothing.
void multipart_append_bytes(std::string& out, std::span<const std::uint8_t> bytes) {
  out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The two dashes come on top of those in the prefix: boundary "B" gives "--B" and a line end.
void multipart_append_delimiter(std::string& out, std::string_view boundary) {
  out += "--";
  out += boundary;
  out += kMultipartCrLf;
}

// The dashes after the boundary mark the end of the body, so no further part may be appended
// afterwards.
void multipart_append_close(std::string& out, std::string_view boundary) {
  out += "--";
  out += boundary;
  out += "--";
  out += kMultipartCrLf;
}

// The end of a body: the file part's type, its bytes and the closing delimiter.
void multipart_append_file(std::string& out, std::string_view boundary, std::string_view mime_type,
                           std::span<const std::uint8_t> bytes) {
  out += "Content-Type: ";
  out += mime_type;
  out += kMultipartCrLf;
  // This empty line ends the part's headers; what follows is content.
  out += kMultipartCrLf;
  multipart_append_bytes(out, bytes);
  // This line end belongs to the delimiter after it, not to the content, so the receiver gets back
  // exactly the bytes given.
  out += kMultipartCrLf;
  multipart_append_close(out, boundary);
}

}  // namespace

std::string multipart_boundary(std::string_view prefix) {
  std::string boundary(prefix);
  boundary += common::Uuid::new_v4().to_simple();
  return boundary;
}

bool has_control_character(std::string_view text) noexcept {
  for (const char c : text) {
    // Without the cast, a signed char holding a UTF-8 byte such as 0xC3 would be negative, count
    // as below 0x20 and cause names with accents to be refused.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return true;
  }
  return false;
}

std::string gemini_multipart_body(std::string_view boundary, std::string_view display_name,
                                  std::string_view mime_type, std::span<const std::uint8_t> bytes) {
  // The name goes through the JSON encoder, so a quote in it is escaped there and cannot end the
  // string.
  const std::string metadata =
      codec::to_text(GeminiUploadMetadata{.file = {.display_name = std::string(display_name)}});
  std::string out;
  // The extra room for headers is an estimate that saves regrowth; longer texts still fit, as the
  // string grows.
  out.reserve(bytes.size() + metadata.size() + 256);
  multipart_append_delimiter(out, boundary);
  out += "Content-Type: application/json; charset=UTF-8";
  out += kMultipartCrLf;
  out += kMultipartCrLf;
  out += metadata;
  out += kMultipartCrLf;
  multipart_append_delimiter(out, boundary);
  multipart_append_file(out, boundary, mime_type, bytes);
  return out;
}

std::string openai_multipart_body(std::string_view boundary, std::span<const std::uint8_t> bytes,
                                  std::string_view file_name,
                                  const std::optional<std::string>& mime_type,
                                  std::string_view purpose) {
  std::string out;
  out.reserve(bytes.size() + 512);
  multipart_append_delimiter(out, boundary);
  out += "Content-Disposition: form-data; name=\"purpose\"";
  out += kMultipartCrLf;
  out += kMultipartCrLf;
  out += purpose;
  out += kMultipartCrLf;
  multipart_append_delimiter(out, boundary);
  out += "Content-Disposition: form-data; name=\"file\"; filename=\"";
  // Backslashes first, so that the backslashes put before quotes are not doubled again.
  for (const char c : file_name) {
    // Each character of the name is examined once and added backslashes are not read again: a"b\c
    // is written as a\"b\\c.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  out += '"';
  out += kMultipartCrLf;
  multipart_append_file(out, boundary,
                        mime_type ? std::string_view(*mime_type) : kMultipartOctetStream, bytes);
  return out;
}

std::string anthropic_multipart_body(std::string_view boundary, std::string_view field_name,
                                     std::string_view file_name,
                                     const std::optional<std::string>& mime_type,
                                     std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() + 256);
  multipart_append_delimiter(out, boundary);
  out += "Content-Disposition: form-data; name=\"";
  out += field_name;
  out += "\"; filename=\"";
  out += file_name;
  out += '"';
  out += kMultipartCrLf;
  multipart_append_file(out, boundary,
                        mime_type ? std::string_view(*mime_type) : kMultipartOctetStream, bytes);
  return out;
}

}  // namespace vornek::llm
