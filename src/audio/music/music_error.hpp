#pragma once
// MusicError: the failure of every music back-end and of the music loading code. The JavaScript
// layer picks the error's class by the kind's position, so the order of Kind is fixed; each
// kind's text is its payload in a fixed frame, with nothing added before or after.

#include <cstdint>
#include <string>

#include "audio/audio_backend.hpp"
#include "common/blocking_file.hpp"
#include "tensor/error.hpp"

namespace vornek::audio::music {

class MusicError {
 public:
  enum class Kind : std::uint8_t {
    EngineNotAvailable,  //!< a fixed text: this build has no engine for the back-end
    NotYetImplemented,   //!< the payload alone
    HfHub,               //!< "hf-hub fetch failed for {repo}: {the I/O error's text}"
    Io,                  //!< "io error: {the I/O error's text}"
    Tensor,              //!< "libtorch error: {the tensor library's text}"
    InvalidInput,        //!< "invalid input: {text}"
    Other,               //!< the payload alone
  };

  static MusicError engine_not_available() { return {Kind::EngineNotAvailable, {}}; }
  static MusicError not_yet_implemented(std::string text) {
    return {Kind::NotYetImplemented, std::move(text)};
  }
  //! A failed model-file download from `repo`; the Hub client's text comes as an I/O error of
  //! our own (code 0), which shows that text alone.
  static MusicError hf_hub(std::string repo, const common::FileError& source) {
    MusicError error(Kind::HfHub, source.numbered());
    error.repo_ = std::move(repo);
    return error;
  }
  static MusicError io(const common::FileError& source) { return {Kind::Io, source.numbered()}; }
  //! A failure of the tensor library, by its own text, however the loading code phrased it.
  static MusicError tensor(std::string text) { return {Kind::Tensor, std::move(text)}; }
  static MusicError tensor(const tensor::TensorError& error) {
    return {Kind::Tensor, error.message()};
  }
  //! A refused request; `text` is the back-end's specific reason ("prompt is empty").
  static MusicError invalid_input(std::string text) {
    return {Kind::InvalidInput, std::move(text)};
  }
  //! A failure of no other kind, `text` its complete message ("tokenizer load failed: ...").
  static MusicError other(std::string text) { return {Kind::Other, std::move(text)}; }

  Kind kind() const noexcept { return kind_; }
  //! The payload's text: the I/O error's text for HfHub and Io, empty for EngineNotAvailable.
  const std::string& text() const noexcept { return text_; }
  //! The repository of HfHub, as given; empty for the other kinds.
  const std::string& repo() const noexcept { return repo_; }
  //! The kind's text with the payload in its place: the JavaScript error's message.
  std::string message() const;
  bool operator==(const MusicError&) const = default;

 private:
  MusicError(Kind kind, std::string text) : text_(std::move(text)), kind_(kind) {}
  std::string text_;
  std::string repo_;
  Kind kind_;
};

//! How a back-end's failed load reaches the life cycle of AudioBackend: an I/O error of our own
//! whose text is the music error's message ("io: {message}").
AudioError to_audio_error(const MusicError& error);

}  // namespace vornek::audio::music
