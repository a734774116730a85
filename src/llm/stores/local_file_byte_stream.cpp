#include "llm/stores/local_file_byte_stream.hpp"

#include <asio/awaitable.hpp>

#include <algorithm>
#include <deque>
#include <expected>
#include <mutex>
#include <utility>
#include <vector>

#include "common/utf8.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"

namespace vornek::llm {

namespace {

// How far the reads run ahead of the reader, in bytes (at least two chunks).
constexpr std::size_t kReadAheadBytes = 256 * 1024;

// One read: its bytes (none at the end of the file), or the system's text of its failure.
using Read = std::expected<std::vector<std::uint8_t>, std::string>;

}  // namespace

struct LocalFileByteStream::ReadAhead {
  ReadAhead(common::BlockingFile opened, std::string file_path, std::size_t chunk_capacity)
      : file(std::make_shared<common::BlockingFile>(std::move(opened))),
        path(std::move(file_path)),
        capacity(chunk_capacity),
        depth(std::max<std::size_t>(2, kReadAheadBytes / chunk_capacity)) {}

  std::mutex lock;
  // Null once a read has met the end of the file or failed, or the stream was dropped. A read in
  // flight holds its own share: the file closes when the last one lets go.
  std::shared_ptr<common::BlockingFile> file;
  std::deque<Read> reads;                              // read and not yet taken, in file order
  bool reading = false;                                // a run of reads is on the pool
  std::optional<runtime::OneshotSender<bool>> waiter;  // told when the next read is in
  const std::string path;
  const std::size_t capacity;
  const std::size_t depth;  // the most reads kept
};

namespace {

using ReadAhead = LocalFileByteStream::ReadAhead;

// Reads until `depth` reads wait, the file ends or fails, or the stream is dropped (pool thread).
void read_ahead(const std::shared_ptr<ReadAhead>& shared) {
  for (;;) {
    std::shared_ptr<common::BlockingFile> file;
    {
      std::lock_guard guard(shared->lock);
      if (!shared->file || shared->reads.size() >= shared->depth) {
        shared->reading = false;
        return;
      }
      file = shared->file;
    }
    std::vector<std::uint8_t> buffer(shared->capacity);
    auto n = file->read_some(buffer);
    std::optional<runtime::OneshotSender<bool>> waiter;
    {
      std::lock_guard guard(shared->lock);
      if (!shared->file) {  // dropped meanwhile: nobody takes this read
        shared->reading = false;
        return;
      }
      if (!n) {
        shared->reads.emplace_back(std::unexpect, std::move(n.error().text));
        shared->file.reset();
      } else {
        buffer.resize(*n);
        if (*n == 0) shared->file.reset();
        shared->reads.emplace_back(std::move(buffer));
      }
      waiter = std::exchange(shared->waiter, std::nullopt);
    }
    if (waiter) waiter->send(true);
  }
}

void start_reading(std::shared_ptr<ReadAhead> shared) {
  std::shared_ptr<runtime::Runtime> runtime = runtime::Runtime::current();
  if (runtime && runtime->spawn_blocking([shared] { read_ahead(shared); })) return;
  read_ahead(shared);  // no pool takes work: read here, as run_blocking would
}

// What take() found: a read, or (when none was at hand and the caller waits) whom to await.
struct Taken {
  std::optional<Read> read;
  std::optional<runtime::OneshotReceiver<bool>> arrival;
};

// The first read at hand; the end of the file only when `with_end`. More reads start when half
// of the room is free.
Taken take(const std::shared_ptr<ReadAhead>& shared, bool with_end, bool wait) {
  Taken taken;
  bool start = false;
  {
    std::lock_guard guard(shared->lock);
    auto& reads = shared->reads;
    const bool at_end = !reads.empty() && reads.front() && reads.front()->empty();
    if (!reads.empty() && (with_end || !at_end)) {
      taken.read = std::move(reads.front());
      reads.pop_front();
    } else if (reads.empty() && wait && shared->file) {
      auto [sender, receiver] = runtime::oneshot<bool>();
      shared->waiter = std::move(sender);
      taken.arrival = std::move(receiver);
    }
    start = !shared->reading && shared->file && reads.size() <= shared->depth / 2;
    if (start) shared->reading = true;
  }
  if (start) start_reading(shared);
  return taken;
}

// The item of a read; the end and a failure also end the stream for the reader.
std::optional<ContentStreamItem> item_of(Read read, const std::string& path, bool& ended) {
  if (!read) {
    ended = true;
    return std::optional<ContentStreamItem>(
        std::in_place, std::unexpect,
        LlmError::request("LocalFileContentStore: read error for '" + common::utf8_lossy(path) +
                          "': " + read.error()));
  }
  if (read->empty()) {
    ended = true;
    return std::nullopt;
  }
  return std::optional<ContentStreamItem>(
      std::in_place, std::make_shared<const std::vector<std::uint8_t>>(std::move(*read)));
}

}  // namespace

LocalFileByteStream::LocalFileByteStream(common::BlockingFile file, std::string path,
                                         std::size_t chunk_capacity)
    : reads_(std::make_shared<ReadAhead>(std::move(file), std::move(path), chunk_capacity)) {}

LocalFileByteStream::~LocalFileByteStream() {
  std::deque<Read> unread;
  {
    std::lock_guard guard(reads_->lock);
    reads_->file.reset();
    unread.swap(reads_->reads);
    reads_->waiter.reset();
  }
}

runtime::Awaitable<std::optional<ContentStreamItem>> LocalFileByteStream::next() {
  for (;;) {
    if (ended_) co_return std::nullopt;
    Taken taken = take(reads_, /*with_end=*/true, /*wait=*/true);
    if (taken.read) co_return item_of(std::move(*taken.read), reads_->path, ended_);
    if (!taken.arrival) co_return std::nullopt;  // nothing more will come
    co_await taken.arrival->recv();
  }
}

std::optional<ContentStreamItem> LocalFileByteStream::ready_item() {
  if (ended_) return std::nullopt;
  Taken taken = take(reads_, /*with_end=*/false, /*wait=*/false);
  if (!taken.read) return std::nullopt;
  return item_of(std::move(*taken.read), reads_->path, ended_);
}

}  // namespace vornek::llm
