#pragma once
// EventError: why a JSON value could not be read as an event record: the record codec's
// failure, with its message. The registered readers drop it (try_deserialize_event answers
// none); StopEvent::deserialize_from_value answers it.

#include <string>

#include "codec/error.hpp"

namespace vornek::events {

class EventError {
 public:
  explicit EventError(codec::CodecError cause) : cause_(std::move(cause)) {}

  //! The codec's failure, e.g. its kind.
  const codec::CodecError& cause() const noexcept { return cause_; }
  //! The codec's message, e.g. "missing field `result`".
  std::string message() const { return cause_.message(); }

 private:
  codec::CodecError cause_;
};

}  // namespace vornek::events
