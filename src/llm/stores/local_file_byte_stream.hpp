#pragma once
// LocalFileByteStream: the stream over a file already opened for reading that the local-file
// store's `fetch_stream` answers. Each item is one read of at most the chunk capacity; a read of
// nothing ends the stream; a failed read yields one error item naming the file
// ("LocalFileContentStore: read error for '{path}': {error}"), closes the file and ends the
// stream.
//
// Reads run on the blocking pool ahead of the reader, a bounded number of chunks at a time, so
// that a reader finds chunks at hand (ready_item()) instead of waiting on the pool for each.
// The chunks are the reads themselves: the same sizes and boundaries as reading on demand.
// Dropping the stream stops the reading; the file closes once a read in flight has returned.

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
  ~LocalFileByteStream() override;
  LocalFileByteStream(const LocalFileByteStream&) = delete;
  LocalFileByteStream& operator=(const LocalFileByteStream&) = delete;

  runtime::Awaitable<std::optional<ContentStreamItem>> next() override;
  std::optional<ContentStreamItem> ready_item() override;

  struct ReadAhead;

 private:
  // Shared with the reads on the blocking pool, which may outlive the stream.
  std::shared_ptr<ReadAhead> reads_;
  bool ended_ = false;  // the end or the error item has been handed out
};

}  // namespace vornek::llm
