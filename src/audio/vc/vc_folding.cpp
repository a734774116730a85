/*
 * Maps each component's error kinds onto the few that VcError has, so that callers handle one
 * type. Load failures become ModelLoad, and inference and tensor failures become Conversion. The
 * component's name goes into the text, because the kind alone no longer tells where the failure
 * arose.
 */
#include "audio/vc/vc_folding.hpp"

#include <string>

namespace vornek::audio::vc {

namespace {

// A component's I/O failure carries the system's text already numbered.
VcError io_of(const std::string& numbered) { return VcError::io(common::FileError{0, numbered}); }

// Yields, for example, "hubert libtorch: " and then the text, naming both the component and the
// library.
std::string library_text(const char* component, const std::string& text) {
  return std::string(component) + " " + kVcTensorLibraryName + ": " + text;
}

}  // namespace

// Any kind other than Load counts as a failed conversion.
VcError fold_rmvpe_error(const RmvpeError& error) {
  if (error.kind() == RmvpeError::Kind::Load) return VcError::model_load("rmvpe: " + error.text());
  return VcError::conversion("rmvpe: " + error.text());
}

// The switch has no default, so compilers that check enum switches can report a newly added kind.
// Tensor leaves it for the final return.
VcError fold_hubert_error(const HubertError& error) {
  switch (error.kind()) {
    case HubertError::Kind::Load:
      return VcError::model_load("hubert: " + error.text());
    case HubertError::Kind::Inference:
      return VcError::conversion("hubert: " + error.text());
    case HubertError::Kind::Io:
      return io_of(error.text());
    case HubertError::Kind::Tensor:
      break;
  }
  return VcError::conversion(library_text("hubert", error.text()));
}

VcError fold_generator_error(const GeneratorError& error) {
  switch (error.kind()) {
    case GeneratorError::Kind::Load:
      return VcError::model_load("nsf-hifigan: " + error.text());
    case GeneratorError::Kind::Inference:
      return VcError::conversion("nsf-hifigan: " + error.text());
    case GeneratorError::Kind::Io:
      return io_of(error.text());
    case GeneratorError::Kind::Tensor:
      break;
  }
  return VcError::conversion(library_text("nsf-hifigan", error.text()));
}

VcError fold_retrieval_error(const RetrievalError& error) {
  switch (error.kind()) {
    case RetrievalError::Kind::Build:
      return VcError::conversion("retrieval: " + error.text());
    case RetrievalError::Kind::Io:
      return io_of(error.text());
    // An index that cannot be decoded counts as a failed load, not a failed conversion.
    case RetrievalError::Kind::Serialization:
      return VcError::model_load("retrieval decode: " + error.text());
    case RetrievalError::Kind::Tensor:
      return VcError::conversion(library_text("retrieval", error.text()));
    case RetrievalError::Kind::Empty:
      break;
  }
  // Empty has a fixed message; the error's own text is not used.
  return VcError::conversion("retrieval index is empty");
}

}  // namespace vornek::audio::vc
