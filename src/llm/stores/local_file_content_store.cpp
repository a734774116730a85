/*
 * Stores content as files under a root directory and keeps an index from handle id to path. A put
 * either writes a new file, from bytes or from a stream, or adopts the path of an existing one;
 * the index notes which, because removal deletes only files the store wrote. An id is recorded
 * only after its file has been written and closed, and a put that fails after creating a file
 * removes it again. File work done by puts, reads and removals goes through the blocking pool,
 * while the index is used directly.
 */
#include "llm/stores/local_file_content_store.hpp"

#include <asio/awaitable.hpp>
#include <filesystem>
#include <span>
#include <system_error>

#include "common/blocking_file.hpp"
#include "common/debug_quote.hpp"
#include "common/debug_struct.hpp"
#include "common/utf8.hpp"
#include "llm/content/content_detection.hpp"
#include "llm/media/mime_names.hpp"
#include "llm/stores/local_file_byte_stream.hpp"
#include "llm/stores/store_handle_id.hpp"
#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"

namespace vornek::llm {

namespace {

// Also sets how far LocalFileByteStream reads ahead: 256 * 1024 / 4096 gives 64 chunks at most,
// refilled once 32 or fewer are waiting.
constexpr std::size_t kStreamChunkCapacity = 4096;

// Paths in messages are shown as text; bytes that are not UTF-8 become U+FFFD.
std::string path_shown(const std::string& path) {
  return common::utf8_lossy(path);
}

// For example, "read failed for", "/data/a.txt" and "denied" give "LocalFileContentStore: read
// failed for '/data/a.txt': denied".
LlmError local_file_error(std::string_view what, const std::string& path,
                          const std::string& error) {
  return LlmError::request("LocalFileContentStore: " + std::string(what) + " '" + path_shown(path) +
                           "': " + error);
}

// The extension of a display name read as a file name: after the last "." of its last
// component, unless that "." starts the component.
std::optional<std::string> display_name_extension(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  std::optional<std::string_view> last = path_last_component(*name);
  // The last dot of ".." is at index 1, so without this test it would pass the check below and
  // yield an empty extension.
  if (!last || *last == "..") return std::nullopt;
  const std::size_t dot = last->rfind('.');
  // "photo.tar.gz" gives "gz"; ".profile" has its only dot at 0 and gives nothing; "name." passes
  // and gives an empty string, which file_path_for() ignores.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view extension = last->substr(dot + 1);
  if (!common::utf8_valid(extension)) return std::nullopt;
  return std::string(extension);
}

// Removes a file that a failed put created. Awaited on the failure paths, so that the caller
// sees no file once the error is back.
runtime::Awaitable<void> discard_file(std::string path) {
  // The path moves into the job, which therefore does not depend on the caller's strings. The
  // result of the removal is dropped, so that the caller can report its own error instead.
  auto removing = runtime::run_blocking([path = std::move(path)] {
    (void)common::remove_file(path);
    return 0;
  });
  co_await std::move(removing);
}

// The last resort for a put that ends abnormally (cancelled, or an exception) after creating
// its file: the file is removed in the background, since nothing can be awaited while
// unwinding.
class CreatedFileGuard {
 public:
  explicit CreatedFileGuard(std::string path) : path_(std::move(path)) {}
  CreatedFileGuard(const CreatedFileGuard&) = delete;
  CreatedFileGuard& operator=(const CreatedFileGuard&) = delete;
  // The job takes a copy of the path, because the guard is gone by the time it runs. Without a
  // current runtime, or when the pool refuses the job, the file is removed right here, blocking
  // the thread.
  ~CreatedFileGuard() {
    if (!armed_) return;
    auto runtime = runtime::Runtime::current();
    if (!runtime || !runtime->spawn_blocking([path = path_] { (void)common::remove_file(path); }))
      (void)common::remove_file(path_);
  }
  // To be called once the file is recorded, was never created, or is about to be removed by
  // discard_file(); otherwise the destructor would delete a file that is in use.
  void disarm() noexcept { armed_ = false; }

 private:
  std::string path_;
  // Armed from the start, so the guard can be set up before the file is opened and covers an
  // abnormal end during the opening as well.
  bool armed_ = true;
};

}  // namespace

std::expected<std::shared_ptr<LocalFileContentStore>, LlmError> LocalFileContentStore::create(
    std::string root) {
  std::error_code error;
  std::filesystem::create_directories(root, error);
  // create_directories may report no error although the path is no directory, so that is checked
  // separately. is_directory writes to `error` too; the last test keeps a system error it reports
  // from being replaced by not_a_directory.
  if (!error && !std::filesystem::is_directory(root, error) && !error)
    error = std::make_error_code(std::errc::not_a_directory);
  if (error)
    return std::unexpected(LlmError::request("LocalFileContentStore: failed to create root '" +
                                             path_shown(root) + "': " + error.message()));
  return std::make_shared<LocalFileContentStore>(std::move(root));
}

// Neither creates nor checks the root; create() does that before it constructs the store.
LocalFileContentStore::LocalFileContentStore(std::string root) : root_(std::move(root)) {}

std::string LocalFileContentStore::debug_string(common::DebugLayout layout) const {
  // The two calls lock the index separately, so the values may stem from different moments. A
  // poisoned index reports a length of 0.
  std::string index = common::DebugStruct("Mutex")
                          .field("len", std::to_string(index_.size()))
                          .field("poisoned", index_.is_poisoned() ? "true" : "false")
                          .finish(layout);
  return common::DebugStruct("LocalFileContentStore")
      .field("root", common::debug_quote(path_shown(root_)))
      .field("index", std::move(index))
      .finish(layout);
}

std::expected<std::string, LlmError> LocalFileContentStore::lookup_path(std::string_view id) const {
  auto found = index_.lookup(id);
  if (!found) return std::unexpected(std::move(found.error()));
  // The lookup answered a copy, so moving the path out leaves the index entry intact.
  return std::move(found->path);
}

// `written` decides what remove() does later: true lets it delete the file, false makes it forget
// the path only.
std::expected<void, LlmError> LocalFileContentStore::record_path(std::string id, std::string path,
                                                                 bool written) {
  return index_.record(std::move(id), IndexedFile{std::move(path), written});
}

std::string LocalFileContentStore::file_path_for(
    const std::string& id, const std::optional<std::string>& mime,
    const std::optional<std::string>& display_name) const {
  // The media type has the first say; the display name is asked only when that yields no
  // extension. With id "abc", no media type and the name "photo.tar.gz", the file is "abc.gz"
  // under the root. Nothing else of the display name enters the path.
  std::optional<std::string> extension = mime_to_extension(mime);
  if (!extension) extension = display_name_extension(display_name);
  std::string name = id;
  if (extension && !extension->empty()) name += "." + *extension;
  return (std::filesystem::path(root_) / name).string();
}

runtime::Awaitable<std::expected<ContentHandle, LlmError>> LocalFileContentStore::put(
    ContentBody body, ContentHint hint) {
  // Bytes, local paths and streams each have their own function. Other bodies are refused, since
  // this store holds files and not references to remote content.
  if (auto* bytes = std::get_if<BytesBody>(&body)) {
    auto putting = put_bytes(std::move(bytes->bytes), std::move(hint));
    std::expected<ContentHandle, LlmError> handle = co_await std::move(putting);
    co_return handle;
  }
  if (auto* local = std::get_if<LocalPathBody>(&body)) {
    auto putting = put_local_path(std::move(local->path), std::move(hint));
    std::expected<ContentHandle, LlmError> handle = co_await std::move(putting);
    co_return handle;
  }
  if (auto* stream = std::get_if<StreamBody>(&body)) {
    auto putting = put_stream(std::move(*stream), std::move(hint));
    std::expected<ContentHandle, LlmError> handle = co_await std::move(putting);
    co_return handle;
  }
  co_return std::unexpected(LlmError::unsupported(
      "LocalFileContentStore: only Bytes and LocalPath bodies are supported. Use "
      "InMemoryContentStore or a provider-file store for URL / ProviderFile references, or fetch "
      "the bytes first."));
}

runtime::Awaitable<std::expected<ContentHandle, LlmError>> LocalFileContentStore::put_bytes(
    std::vector<std::uint8_t> bytes, ContentHint hint) {
  // Detection runs even with a kind hint: the media type picks the file's extension.
  DetectedContent detected =
      detect_content_type(std::span<const std::uint8_t>(bytes), hint.mime_type, hint.display_name);
  const ContentKind kind = hint.kind_hint.value_or(detected.kind);
  // A media type in the hint wins over the detected one, and so also decides the extension chosen
  // below.
  std::optional<std::string> mime = hint.mime_type ? hint.mime_type : std::move(detected.mime);
  std::string id = new_store_handle_id();
  std::string path = file_path_for(id, mime, hint.display_name);
  // Taken before the vector is moved into the writing job.
  const std::uint64_t size = bytes.size();

  // `created` and `error` are independent: both are set when the file came into being but writing
  // or closing it failed, and then a partial file has to be removed.
  struct Written {
    bool created = false;
    std::optional<std::string> error;
  };
  // Must exist before the await below, where the put may be cancelled while the pool is already
  // creating the file.
  CreatedFileGuard guard(path);
  auto writing = runtime::run_blocking([path, bytes = std::move(bytes)]() {
    Written out;
    auto file = common::BlockingFile::create_write(path, out.created);
    if (!file) {
      out.error = std::move(file.error().text);
      return out;
    }
    if (auto wrote = file->write_all(bytes); !wrote) {
      out.error = std::move(wrote.error().text);
      return out;
    }
    // An error may surface only when buffered data is flushed, so closing counts as part of the
    // write and its failure fails the put.
    if (auto closed = file->flush_and_close(); !closed) out.error = std::move(closed.error().text);
    return out;
  });
  Written written = co_await std::move(writing);
  // A file this put did not create is not its to delete.
  if (!written.created) guard.disarm();
  if (written.error) {
    // Disarmed first, so that the awaited removal is the only one.
    guard.disarm();
    if (written.created) co_await discard_file(path);
    co_return std::unexpected(local_file_error("write failed for", path, *written.error));
  }
  // Recorded only now, so that no lookup can find a path whose file is still incomplete. If the
  // index refuses, nothing would lead to the file any more, so it is removed.
  if (auto recorded = record_path(id, path, true); !recorded) {
    guard.disarm();
    co_await discard_file(path);
    co_return std::unexpected(std::move(recorded.error()));
  }
  guard.disarm();
  co_return ContentHandle{.id = std::move(id),
                          .kind = kind,
                          .mime_type = std::move(mime),
                          .byte_size = size,
                          .display_name = std::move(hint.display_name)};
}

runtime::Awaitable<std::expected<ContentHandle, LlmError>> LocalFileContentStore::put_local_path(
    std::string path, ContentHint hint) {
  struct Examined {
    DetectedContent detected;
    std::optional<std::uint64_t> size;
  };
  auto examining = runtime::run_blocking([path] {
    Examined out;
    out.detected = detect_file_content_type(path);
    // A size that cannot be had leaves the field empty and does not fail the put.
    if (auto size = common::file_size_of(path)) out.size = *size;
    return out;
  });
  Examined examined = co_await std::move(examining);
  const ContentKind kind = hint.kind_hint.value_or(examined.detected.kind);
  std::optional<std::string> mime =
      hint.mime_type ? hint.mime_type : std::move(examined.detected.mime);
  std::string id = new_store_handle_id();
  // Here the measured value wins over the hint, the reverse of kind and media type: a hint of 10
  // for a file of 250 bytes gives 250.
  std::optional<std::uint64_t> size = examined.size ? examined.size : hint.byte_size;
  std::optional<std::string> display_name = std::move(hint.display_name);
  if (!display_name) {
    std::optional<std::string_view> last = path_last_component(path);
    // Invalid UTF-8 is replaced in the display name only; the index gets the path with its
    // original bytes, which are needed to open the file.
    if (last) display_name = common::utf8_lossy(*last);
  }
  // Adopted, not written: removing the handle must leave the caller's file alone.
  if (auto recorded = record_path(id, path, false); !recorded)
    co_return std::unexpected(std::move(recorded.error()));
  co_return ContentHandle{.id = std::move(id),
                          .kind = kind,
                          .mime_type = std::move(mime),
                          .byte_size = size,
                          .display_name = std::move(display_name)};
}

runtime::Awaitable<std::expected<ContentHandle, LlmError>> LocalFileContentStore::put_stream(
    StreamBody body, ContentHint hint) {
  std::string id = new_store_handle_id();
  // The file is named before any content has arrived, so only the hints can supply an extension;
  // nothing is detected from the stream's bytes.
  std::string path = file_path_for(id, hint.mime_type, hint.display_name);

  struct Opened {
    // Shared because each pool job holds its own share: the file stays open for a job still
    // running when the coroutine is destroyed.
    std::shared_ptr<common::BlockingFile> file;
    bool created = false;
    std::optional<std::string> error;
  };
  CreatedFileGuard guard(path);
  auto opening = runtime::run_blocking([path] {
    Opened out;
    auto file = common::BlockingFile::create_write(path, out.created);
    if (file)
      out.file = std::make_shared<common::BlockingFile>(std::move(*file));
    else
      out.error = std::move(file.error().text);
    return out;
  });
  Opened opened = co_await std::move(opening);
  if (!opened.created) guard.disarm();
  if (opened.error)
    co_return std::unexpected(local_file_error("failed to create", path, *opened.error));

  // Every failure from here on removes the file this put created.
  std::optional<LlmError> failure;
  for (;;) {
    // An empty optional is the normal end of the stream; an item holding an error ends the put as
    // a failure.
    std::optional<ContentStreamItem> item = co_await body.stream.next();
    if (!item) break;
    if (!*item) {
      failure = std::move(item->error());
      break;
    }
    ByteChunk chunk = std::move(**item);
    // A null or empty chunk is skipped and does not end the stream.
    if (!chunk || chunk->empty()) continue;
    auto writing =
        runtime::run_blocking([file = opened.file, chunk]() -> std::optional<std::string> {
          if (auto wrote = file->write_all(*chunk); !wrote) return std::move(wrote.error().text);
          return std::nullopt;
        });
    // Each write is awaited before the next item is requested, so chunks land in stream order and
    // at most one of them is being written.
    std::optional<std::string> write_error = co_await std::move(writing);
    if (write_error) {
      failure = local_file_error("write failed for", path, *write_error);
      break;
    }
  }
  if (!failure) {
    struct Finished {
      std::optional<std::string> flush_error;
      std::optional<std::uint64_t> size;
    };
    auto finishing = runtime::run_blocking([file = opened.file, path] {
      Finished out;
      if (auto closed = file->flush_and_close(); !closed) {
        out.flush_error = std::move(closed.error().text);
        return out;
      }
      // Asked after closing, when everything has been flushed. If the size cannot be read, the put
      // still succeeds and the handle has none.
      if (auto size = common::file_size_of(path)) out.size = *size;
      return out;
    });
    Finished finished = co_await std::move(finishing);
    if (finished.flush_error) {
      failure = local_file_error("flush failed for", path, *finished.flush_error);
    } else if (auto recorded = record_path(id, path, true); !recorded) {
      failure = std::move(recorded.error());
    } else {
      guard.disarm();
      // The only successful way out; whatever gets past this block has set `failure`, which the
      // last line of the function relies on.
      co_return ContentHandle{.id = std::move(id),
                              .kind = hint.kind_hint.value_or(ContentKind::Other),
                              .mime_type = std::move(hint.mime_type),
                              .byte_size = finished.size,
                              .display_name = std::move(hint.display_name)};
    }
  }
  guard.disarm();
  // Lets go of this coroutine's share before the removal, since some platforms refuse to delete a
  // file that is still open.
  opened.file.reset();
  if (opened.created) co_await discard_file(path);
  co_return std::unexpected(std::move(*failure));
}

runtime::Awaitable<std::expected<ImageSource, LlmError>> LocalFileContentStore::resolve(
    ContentHandle handle) {
  std::expected<std::string, LlmError> path = lookup_path(handle.id);
  if (!path) co_return std::unexpected(std::move(path.error()));
  // Only the index is consulted, so a path is answered even if its file has since disappeared.
  co_return ImageSource(FileSource{std::move(*path)});
}

runtime::Awaitable<std::expected<std::vector<std::uint8_t>, LlmError>>
LocalFileContentStore::fetch_bytes(ContentHandle handle) {
  std::expected<std::string, LlmError> path = lookup_path(handle.id);
  if (!path) co_return std::unexpected(std::move(path.error()));
  // The job gets a copy of the path because the error text below still needs the original.
  auto reading = runtime::run_blocking([path = *path] { return common::read_whole_file(path); });
  common::FileResult<std::vector<std::uint8_t>> bytes = co_await std::move(reading);
  if (!bytes)
    co_return std::unexpected(local_file_error("read failed for", *path, bytes.error().text));
  co_return std::move(*bytes);
}

runtime::Awaitable<std::expected<ContentStream, LlmError>> LocalFileContentStore::fetch_stream(
    ContentHandle handle) {
  std::expected<std::string, LlmError> path = lookup_path(handle.id);
  if (!path) co_return std::unexpected(std::move(path.error()));
  auto opening =
      runtime::run_blocking([path = *path] { return common::BlockingFile::open_read(path); });
  // The file is opened before a stream is answered: a failure to open is this call's error, while
  // later read failures arrive as items of the stream.
  common::FileResult<common::BlockingFile> file = co_await std::move(opening);
  if (!file)
    co_return std::unexpected(local_file_error("failed to open", *path, file.error().text));
  co_return ContentStream(std::make_unique<LocalFileByteStream>(std::move(*file), std::move(*path),
                                                                kStreamChunkCapacity));
}

runtime::Awaitable<std::expected<void, LlmError>> LocalFileContentStore::remove(
    ContentHandle handle) {
  // The entry goes first, so of two concurrent removals only one receives the path and deletes the
  // file. An unknown id gives an empty result and counts as success.
  std::expected<std::optional<IndexedFile>, LlmError> taken = index_.take(handle.id);
  if (!taken) co_return std::unexpected(std::move(taken.error()));
  if (*taken && (*taken)->written) {
    // A failed removal (already gone, refused) is no failure of the delete.
    co_await discard_file(std::move((*taken)->path));
  }
  co_return std::expected<void, LlmError>();
}

}  // namespace vornek::llm
