/*
 * Builds an audio error's message by putting the kind's fixed prefix before the stored text.
 */
#include "llm/audio_error.hpp"

namespace vornek::llm {

std::string AudioError::message() const {
  switch (kind_) {
    case Kind::BackendNotLoaded:
      return "backend not loaded: " + text_;
    case Kind::InvalidInput:
      return "invalid input: " + text_;
    case Kind::Unsupported:
      return "capability not supported: " + text_;
    case Kind::Backend:
      return "backend error: " + text_;
    case Kind::Io:
      return "io: " + text_;
    case Kind::Serialization:
      return "serde: " + text_;
  }
  // Every enumerator returns above; this covers a value outside them.
  return text_;
}

}  // namespace vornek::llm
