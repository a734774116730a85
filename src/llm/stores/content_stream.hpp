#pragma once
// ContentStream: content delivered piecewise, as the content stores take it in (a streamed
// `put`) and hand it out (`fetch_stream`): byte chunks in order, or an LlmError, then the end.
// Unlike an HTTP body stream (http/byte_stream.hpp) its failures are model-layer errors of any
// kind, which a store passes on unchanged.
//
// The stream is owned by one reader at a time and may move between tasks and threads. Dropping
// it releases what the source holds (an open file, a transfer): a reader may stop early.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include "llm/http/byte_stream.hpp"
#include "llm/llm_error.hpp"
#include "runtime/asio_fwd.hpp"

namespace vornek::llm {

using ContentStreamItem = std::expected<ByteChunk, LlmError>;

//! How many items a stream may still yield: at least `lower`, at most `upper` when known.
struct StreamSizeHint {
  std::size_t lower = 0;
  std::optional<std::size_t> upper = {};
  bool operator==(const StreamSizeHint&) const = default;
};

class ContentStream {
 public:
  class Source {
   public:
    virtual ~Source() = default;
    //! The next item, or nullopt at the end (and at every later call). Never called while an
    //! earlier call is still running.
    virtual runtime::Awaitable<std::optional<ContentStreamItem>> next() = 0;
    //! The next item when it is at hand already (read ahead, say), taken as next() would take it;
    //! nothing when next() would have to wait, or at the end (which only next() reports). Lets
    //! a reader take what has piled up in one go. Same rule as next(): never during a call of it.
    virtual std::optional<ContentStreamItem> ready_item() { return std::nullopt; }
    //! The number of items still to come, as far as the source knows: by default nothing.
    virtual StreamSizeHint size_hint() const { return {}; }
  };

  explicit ContentStream(std::unique_ptr<Source> source) : source_(std::move(source)) {}
  ContentStream(ContentStream&&) noexcept = default;
  ContentStream& operator=(ContentStream&&) noexcept = default;

  //! The next chunk or error, or nullopt once the stream has ended. Awaiting a moved-from
  //! stream answers nullopt.
  runtime::Awaitable<std::optional<ContentStreamItem>> next();
  //! The next item if the source has it at hand (see Source::ready_item), else nothing.
  std::optional<ContentStreamItem> ready_item() {
    return source_ ? source_->ready_item() : std::nullopt;
  }
  StreamSizeHint size_hint() const { return source_ ? source_->size_hint() : StreamSizeHint{0, 0}; }

 private:
  std::unique_ptr<Source> source_;
};

}  // namespace vornek::llm
