/*
 * Puts the kind's prefix before the stored text; the Tensor case leaves the switch because its
 * prefix is put together from the library's name.
 */
#include "audio/vc/generator_error.hpp"

#include "audio/vc/vc_error.hpp"

namespace vornek::audio::vc {

std::string GeneratorError::message() const {
  switch (kind_) {
    case Kind::Load:
      return "nsf-hifigan load: " + text_;
    case Kind::Inference:
      return "nsf-hifigan inference: " + text_;
    case Kind::Io:
      return "nsf-hifigan io: " + text_;
    case Kind::Tensor:
      break;
  }
  return std::string("nsf-hifigan ") + kVcTensorLibraryName + ": " + text_;
}

}  // namespace vornek::audio::vc
