#pragma once
// What the provider file stores share besides their URLs (file_store_urls.hpp): collecting a
// the kind an upload files content under, reading a local file on the blocking pool, and turning
// a streamed download into a content stream.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "llm/content/content_detection.hpp"
#include "llm/content/content_handle.hpp"
#include "llm/content/content_kind.hpp"
#include "llm/content/provider_id.hpp"
#include "llm/http/byte_stream.hpp"
#include "llm/llm_error.hpp"
#include "llm/stores/content_body.hpp"
#include "llm/stores/content_hint.hpp"
#include "llm/stores/content_stream.hpp"
#include "runtime/asio_fwd.hpp"

namespace vornek::llm {

//! The kind and media type an upload files content under: the hint's kind when it names one
//! (nothing is detected then), else the kind detected from the bytes, the hint's media type and
//! its display name; the media type is the hint's, else the detected one, else none.
struct UploadKind {
  ContentKind kind = ContentKind::Other;
  std::optional<std::string> mime = {};
};
UploadKind upload_kind(std::span<const std::uint8_t> bytes, const ContentHint& hint);

//! The handle of content already held by the provider: `id`, and what the hint says of it (kind
//! `other` when it names none).
ContentHandle handle_from_hint(std::string id, ContentHint hint);

//! What a blocking read of a local file gives: its bytes and, when asked for, the kind and media
//! type detected from the file (detect_file_content_type); or the file system's error text.
struct LocalFileContent {
  std::vector<std::uint8_t> bytes;
  DetectedContent detected = {};
};
using LocalFileRead = std::expected<LocalFileContent, std::string>;

//! Reads the whole file at `path` on the runtime's blocking pool, and detects its kind there too
//! when `detect_kind` is set. Fails with the system's error text ("No such file or directory").
runtime::Awaitable<LocalFileRead> read_local_file(std::string path, bool detect_kind = false);

//! The text a store's "failed to read" error gives the path: its bytes, invalid UTF-8 replaced.
std::string path_text(std::string_view path);

//! A download's body as a content stream: each chunk as it comes, and a transport failure as one
//! error item made by `on_failure` from the transport's text, after which the stream ends.
ContentStream download_stream(ByteStream body,
                              std::function<LlmError(std::string message)> on_failure);

//! "{store}: control character in file name or media type": refuses a text bound for a
//! multipart part header before anything is sent.
LlmError control_character_error(std::string_view store);

//! What a store whose every put ends in one upload of bytes says and accepts.
struct UploadPut {
  std::string_view store;         //!< the store's name, first in its messages
  ProviderId own;                 //!< the provider whose files are taken as they are
  std::string_view url_refusal;   //!< the whole text of the refusal of a URL body
  std::string_view foreign_advice = {};  //!< said after the refusal of another provider's file
};

//! Uploads the bytes with the hint; the handle of the uploaded file.
using UploadBytes = std::function<runtime::Awaitable<std::expected<ContentHandle, LlmError>>(
    std::vector<std::uint8_t> bytes, ContentHint hint)>;

//! put() of such a store: bytes are uploaded; a local file is read (its name becomes the display
//! name unless the hint gives one) and uploaded; a stream is collected and uploaded; a file of
//! the store's own provider is taken by its id; a URL body and another provider's file are
//! refused as unsupported. A read failure is "{store}: failed to read '{path}': {reason}".
runtime::Awaitable<std::expected<ContentHandle, LlmError>> put_by_upload(ContentBody body,
                                                                         ContentHint hint,
                                                                         UploadPut put,
                                                                         UploadBytes upload);

}  // namespace vornek::llm
