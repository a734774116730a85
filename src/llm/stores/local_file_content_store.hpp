#pragma once
// LocalFileContentStore: the store that keeps content as files under a root directory. Bytes
// and streams are written to a new file directly in the root, named by the handle id and the
// extension of the content's media type; a local path is adopted where it lies, without a copy;
// URL and provider-file bodies are refused. An in-memory index maps each handle id to its file;
// it is never written to disk, so a new store over the same root knows none of the old files.
//
// What the store owns: only the files it wrote. `remove` deletes those, while an adopted file
// (the caller's own document) only loses its index entry and stays on disk. A `put` that fails
// after creating its file removes that file again, so failures leave nothing behind.
//
// All file work (writes, reads, detection, size queries, removal) runs on the blocking pool.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "llm/stores/content_store.hpp"
#include "llm/stores/handle_index.hpp"

namespace vornek::llm {

class LocalFileContentStore final : public ContentStore {
 public:
  //! Creates `root` with its missing parents (0777 before the file-creation mask; an existing
  //! directory is fine) and answers a store over it with an empty index. Fails with "Local
  //! FileContentStore: failed to create root '{root}': {error}". Blocks on the file system.
  static std::expected<std::shared_ptr<LocalFileContentStore>, LlmError> create(std::string root);
  //! A store over `root`, which must exist.
  explicit LocalFileContentStore(std::string root);

  //! "LocalFileContentStore { root: \"{root}\", index: Mutex { len: {entries}, poisoned: .. } }"
  std::string debug_string(common::DebugLayout layout) const override;

  runtime::Awaitable<std::expected<ContentHandle, LlmError>> put(ContentBody body,
                                                                 ContentHint hint) override;
  runtime::Awaitable<std::expected<ImageSource, LlmError>> resolve(ContentHandle handle) override;
  runtime::Awaitable<std::expected<std::vector<std::uint8_t>, LlmError>> fetch_bytes(
      ContentHandle handle) override;
  //! The file read in chunks of at most 4096 bytes (LocalFileByteStream).
  runtime::Awaitable<std::expected<ContentStream, LlmError>> fetch_stream(
      ContentHandle handle) override;
  //! Forgets the handle and deletes its file if the store wrote it; an adopted file stays.
  runtime::Awaitable<std::expected<void, LlmError>> remove(ContentHandle handle) override;

  //! The path indexed under `id`: "internal: LocalFileContentStore: handle '{id}' not found".
  std::expected<std::string, LlmError> lookup_path(std::string_view id) const;
  //! Indexes `path` under `id`, replacing an earlier entry; `written` says whether the store
  //! made the file (and so may delete it).
  std::expected<void, LlmError> record_path(std::string id, std::string path, bool written);

  const std::string& root() const noexcept { return root_; }

 private:
  struct IndexedFile {
    std::string path;
    bool written = false;  //!< made by this store, not adopted from the caller
  };

  runtime::Awaitable<std::expected<ContentHandle, LlmError>> put_bytes(
      std::vector<std::uint8_t> bytes, ContentHint hint);
  runtime::Awaitable<std::expected<ContentHandle, LlmError>> put_local_path(std::string path,
                                                                            ContentHint hint);
  runtime::Awaitable<std::expected<ContentHandle, LlmError>> put_stream(StreamBody body,
                                                                        ContentHint hint);
  //! The path of a new file for content of media type `mime`, named by `id`.
  std::string file_path_for(const std::string& id, const std::optional<std::string>& mime,
                            const std::optional<std::string>& display_name) const;

  std::string root_;
  BasicHandleIndex<IndexedFile> index_{"LocalFileContentStore"};
};

}  // namespace vornek::llm
