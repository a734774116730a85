// The texts of the voice-conversion errors, the kind order the JavaScript layer relies on, and
// the reading of a model generation given as text.

#include "audio/vc/vc_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "audio/vc/generator_error.hpp"
#include "audio/vc/retrieval_error.hpp"
#include "audio/vc/rvc_version.hpp"

namespace vc_error_test {
namespace {

using vornek::audio::vc::GeneratorError;
using vornek::audio::vc::RetrievalError;
using vornek::audio::vc::RvcVersion;
using vornek::audio::vc::VcError;
using vornek::common::FileError;
using vornek::tensor::TensorError;

// The position is the numeric value of the kind, so inserting or reordering kinds breaks this test
// even if the texts stay the same. A tensor error has no position of its own: it takes that of a
// conversion failure, 2, and its text gains the libtorch prefix.
TEST(VcError, EachKindHasItsPositionAndText) {
  // The expected io text below is built from this object's numbered form, so the test fixes the
  // prefix and the choice of that form, not its wording.
  const FileError denied{EACCES, "open /v/a.pth"};
  const struct {
    VcError error;
    int position;
    std::string message;
  } cases[] = {
      {VcError::engine_not_available("x"), 0, "voice-conversion engine not available: x"},
      {VcError::model_load("bad"), 1, "model load failed: bad"},
      {VcError::conversion("source audio is empty"), 2,
       "voice conversion failed: source audio is empty"},
      {VcError::voice_not_found("alice"), 3, "target voice not found: alice"},
      {VcError::unsupported("registering voices"), 4,
       "capability not supported: registering voices"},
      {VcError::io(denied), 5, "io: " + denied.numbered()},
      {VcError::tensor(TensorError::library("shape mismatch")), 2,
       "voice conversion failed: libtorch: shape mismatch"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(c.error.kind()), c.position) << c.message;
    EXPECT_EQ(c.error.message(), c.message);
  }
}

TEST(VcError, ComponentErrorsShowTheirOwnTexts) {
  // With error number 0 the text is shown as it is, with nothing added.
  const FileError missing{0, "index file missing"};
  // The same error is wrapped twice below. The generator's error puts its own prefix before the
  // text, while the retrieval error passes it on bare.
  const TensorError tensor = TensorError::library("out of memory");
  EXPECT_EQ(GeneratorError::load("no weights").message(), "nsf-hifigan load: no weights");
  EXPECT_EQ(GeneratorError::inference("nan").message(), "nsf-hifigan inference: nan");
  EXPECT_EQ(GeneratorError::io(missing).message(), "nsf-hifigan io: index file missing");
  EXPECT_EQ(GeneratorError::tensor(tensor).message(), "nsf-hifigan libtorch: out of memory");
  // In the generator's errors a tensor failure has a kind of its own, unlike in VcError.
  EXPECT_EQ(static_cast<int>(GeneratorError::tensor(tensor).kind()), 3);

  EXPECT_EQ(RetrievalError::build("dim 3 != 256").message(),
            "retrieval index build failed: dim 3 != 256");
  EXPECT_EQ(RetrievalError::io(missing).message(), "index file missing");
  EXPECT_EQ(RetrievalError::serialization("truncated").message(),
            "retrieval index (de)serialization failed: truncated");
  EXPECT_EQ(RetrievalError::tensor(tensor).message(), "out of memory");
  EXPECT_EQ(RetrievalError::empty().message(), "retrieval index is empty");
  EXPECT_EQ(static_cast<int>(RetrievalError::empty().kind()), 4);
}

// The whole text is compared, not a prefix or a parsed number: "v11" and "01" both fall to the
// second generation, which is also the answer for text that names no generation, such as "one".
TEST(RvcVersion, OnlyOneAndV1SelectTheFirstGeneration) {
  for (const char* text : {"1", "v1", "V1"}) {
    EXPECT_EQ(vornek::audio::vc::rvc_version_from_text(text), RvcVersion::V1) << text;
  }
  for (const char* text : {"", "2", "v2", "v11", "01", "one", "v"}) {
    EXPECT_EQ(vornek::audio::vc::rvc_version_from_text(text), RvcVersion::V2) << text;
  }
}

}  // namespace
}  // namespace vc_error_test
