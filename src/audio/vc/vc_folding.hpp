#pragma once
// How the failures of the conversion's components become the back-end's VcError: by kind, the
// component's text behind its name ("rmvpe: …", "hubert: …", "nsf-hifigan: …", "retrieval: …");
// an I/O failure stays one.

#include "audio/vc/generator_error.hpp"
#include "audio/vc/hubert_error.hpp"
#include "audio/vc/retrieval_error.hpp"
#include "audio/vc/rmvpe.hpp"
#include "audio/vc/vc_error.hpp"

namespace vornek::audio::vc {

VcError fold_rmvpe_error(const RmvpeError& error);
VcError fold_hubert_error(const HubertError& error);
VcError fold_generator_error(const GeneratorError& error);
VcError fold_retrieval_error(const RetrievalError& error);

}  // namespace vornek::audio::vc
