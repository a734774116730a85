#pragma once
// PeerError: every failure of the peer protocol's clients, TLS loaders and server start-up. Six
// kinds in a fixed order (JavaScript gives each its own error class, in this order), each with
// one fixed message. The server's handlers answer with the texts of two of them as statuses.

#include <cstdint>
#include <string>
#include <utility>

#include "codec/compact_reader.hpp"

namespace vornek::peer {

class PeerError {
 public:
  enum class Kind : std::uint8_t { Encode, Transport, EnvelopeVersion, Workflow, Tls, UnknownStep };

  //! "compact encoding failed: {description}", for encoding and decoding alike.
  static PeerError encode(codec::CompactError::Kind fault) {
    PeerError e(Kind::Encode);
    e.fault_ = fault;
    return e;
  }
  //! "gRPC transport error: {text}"
  static PeerError transport(std::string text) {
    return PeerError(Kind::Transport, std::move(text));
  }
  //! "envelope version {got} is newer than supported {supported}"
  static PeerError envelope_version(std::uint32_t got, std::uint32_t supported) {
    PeerError e(Kind::EnvelopeVersion);
    e.got_ = got;
    e.supported_ = supported;
    return e;
  }
  //! "vornek workflow error: {text}"
  static PeerError workflow(std::string text) { return PeerError(Kind::Workflow, std::move(text)); }
  //! "TLS configuration error: {text}"
  static PeerError tls(std::string text) { return PeerError(Kind::Tls, std::move(text)); }
  //! "unknown step id `{step_id}`"
  static PeerError unknown_step(std::string step_id) {
    return PeerError(Kind::UnknownStep, std::move(step_id));
  }

  Kind kind() const noexcept { return kind_; }
  //! The fault of an Encode error.
  codec::CompactError::Kind fault() const noexcept { return fault_; }
  std::string message() const;

 private:
  explicit PeerError(Kind kind, std::string text = {}) : text_(std::move(text)), kind_(kind) {}

  std::string text_;
  Kind kind_;
  codec::CompactError::Kind fault_ = codec::CompactError::Kind::UnexpectedEnd;
  std::uint32_t got_ = 0;
  std::uint32_t supported_ = 0;
};

}  // namespace vornek::peer
