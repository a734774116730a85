#pragma once
// A streamed response body: the body's bytes in arrival order, as shared immutable chunks, or
// a transport error, then the end.
//
// The stream is owned by one reader at a time and may move between tasks and threads. Dropping
// it stops the transfer behind it: a reader that loses interest need not read to the end.
//
// The items come from a Source; the HTTP transport has its own, and a transport of another kind
// (a JavaScript callback, a test) implements one too.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/asio_fwd.hpp"

namespace vornek::llm {

//! A piece of the body, shared by everyone who holds it and never changed.
using ByteChunk = std::shared_ptr<const std::vector<std::uint8_t>>;

//! A failure while the body was being read; the stream ends after it.
struct ByteStreamError {
  std::string message;  //!< what went wrong, as the transport says it
};

using ByteStreamItem = std::expected<ByteChunk, ByteStreamError>;

class ByteStream {
 public:
  class Source {
   public:
    virtual ~Source() = default;
    //! The next item, or nullopt at the end (and at every later call). Never called while an
    //! earlier call is still running.
    virtual runtime::Awaitable<std::optional<ByteStreamItem>> next() = 0;
  };

  explicit ByteStream(std::unique_ptr<Source> source) : source_(std::move(source)) {}
  ByteStream(ByteStream&&) noexcept = default;
  ByteStream& operator=(ByteStream&&) noexcept = default;

  //! The next chunk or error, or nullopt once the body has ended. Cancellable: a cancelled wait
  //! loses nothing. Awaiting a moved-from stream answers nullopt.
  runtime::Awaitable<std::optional<ByteStreamItem>> next();

 private:
  std::unique_ptr<Source> source_;
};

}  // namespace vornek::llm
