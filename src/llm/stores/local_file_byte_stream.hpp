#pragma once
// LocalFileByteStream: the stream over a file already opened for reading that the local-file
// store's `fetch_stream` answers. Each item is one read of at most the chunk capacity; a read of
// nothing ends the stream; a failed read yields one error item naming the file
// ("LocalFileContentStore: read error for '{path}': {error}"), closes the file and ends the
// stream. Reads run on the blocking pool.

#include <cstddef>
#include <memory>
#include <string>

#include "common/blocking_file.hpp"
#include "llm/stores/content_stream.hpp"

namespace vornek::llm {

class LocalFileByteStream final : public ContentStream::Source {
 public:
  //! `path` names the file in messages; `chunk_capacity` (more than 0) bounds each chunk.
  LocalFileByteStream(common::BlockingFile file, std::string path, std::size_t chunk_capacity);

  runtime::Awaitable<std::optional<ContentStreamItem>> next() override;

 private:
  // Shared with a read in flight on the blocking pool, which may outlive an abandoned wait.
  std::shared_ptr<common::BlockingFile> file_;  // null once the stream has ended
  std::string path_;
  std::size_t chunk_capacity_;
};

}  // namespace vornek::llm
