/*
 * Renders a content-feature failure as one line of text: a prefix chosen by the kind, then the
 * stored payload, with Tensor's prefix built from a shared library-name constant.
 */
#include "audio/vc/hubert_error.hpp"

#include "audio/vc/vc_error.hpp"

namespace vornek::audio::vc {

std::string HubertError::message() const {
  switch (kind_) {
    case Kind::Load:
      return "hubert load: " + text_;
    case Kind::Inference:
      return "hubert inference: " + text_;
    case Kind::Io:
      return "hubert io: " + text_;
    case Kind::Tensor:
      break;
  }
  return std::string("hubert ") + kVcTensorLibraryName + ": " + text_;
}

}  // namespace vornek::audio::vc
