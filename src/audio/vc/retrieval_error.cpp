/*
 * Renders an index failure as text: build and serialization failures get a prefix, Empty a fixed
 * sentence, and the other kinds show their payload as it stands.
 */
#include "audio/vc/retrieval_error.hpp"

namespace vornek::audio::vc {

std::string RetrievalError::message() const {
  switch (kind_) {
    case Kind::Build:
      return "retrieval index build failed: " + text_;
    case Kind::Serialization:
      return "retrieval index (de)serialization failed: " + text_;
    case Kind::Empty:
      return "retrieval index is empty";
    case Kind::Io:
    case Kind::Tensor:
      break;
  }
  return text_;
}

}  // namespace vornek::audio::vc
