/*
 * Builds an error's text afresh on each call from its kind and the fields that kind's factory
 * filled.
 */
#include "peer/peer_error.hpp"

#include <fmt/format.h>

namespace vornek::peer {

std::string PeerError::message() const {
  switch (kind_) {
    case Kind::Encode:
      return fmt::format("compact encoding failed: {}", codec::CompactError::description(fault_));
    case Kind::Transport:
      return "gRPC transport error: " + text_;
    case Kind::EnvelopeVersion:
      return fmt::format("envelope version {} is newer than supported {}", got_, supported_);
    case Kind::Workflow:
      return "vornek workflow error: " + text_;
    case Kind::Tls:
      return "TLS configuration error: " + text_;
    case Kind::UnknownStep:
      return fmt::format("unknown step id `{}`", text_);
  }
  // Reached only if kind_ holds no named enumerator, since all six return above; without a
  // default, compilers can warn about an unhandled kind.
  return text_;
}

}  // namespace vornek::peer
