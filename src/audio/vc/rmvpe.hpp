#pragma once
// RmvpeModel: the pitch model shared by every voice (the base asset "rmvpe.onnx", run by ONNX
// Runtime). It takes the raw 16 kHz waveform and gives per 10 ms frame 360 pitch logits 20 cents
// apart; the strongest bin's softmax probability decides whether the frame is voiced.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vornek::onnx {
class Session;
}

namespace vornek::audio::vc {

class RmvpeError {
 public:
  enum class Kind : std::uint8_t { Load, Inference, InvalidInput };
  static RmvpeError load(std::string text) { return {Kind::Load, std::move(text)}; }
  static RmvpeError inference(std::string text) { return {Kind::Inference, std::move(text)}; }
  static RmvpeError invalid_input(std::string text) {
    return {Kind::InvalidInput, std::move(text)};
  }
  Kind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }
  bool operator==(const RmvpeError&) const = default;

 private:
  RmvpeError(Kind kind, std::string text) : text_(std::move(text)), kind_(kind) {}
  std::string text_;
  Kind kind_;
};

//! Input samples per pitch frame, and logits per frame.
inline constexpr std::size_t kRmvpeHop = 160;
inline constexpr std::size_t kRmvpeBins = 360;
//! The voicing threshold the conversion loads the model with.
inline constexpr float kRmvpeVoicingThreshold = 0.03f;

class RmvpeModel {
 public:
  //! Loads and optimises the model ("open {path}: {runtime's message}"), then resolves the
  //! waveform input ("input", "waveform", "audio", "x", else the first) and the logits output
  //! ("output", "logits", "salience", "y", else the first). Blocks.
  static std::expected<RmvpeModel, RmvpeError> load(const std::filesystem::path& path,
                                                    float voicing_threshold);

  //! The f0 track in Hz (0 unvoiced), exactly ⌈N / 160⌉ values for N samples. Blocks; several
  //! threads may extract at once.
  std::expected<std::vector<float>, RmvpeError> extract_f0(std::span<const float> samples) const;

  std::size_t audio_input_index() const noexcept { return audio_input_; }
  std::size_t logits_output_index() const noexcept { return logits_output_; }

  RmvpeModel(RmvpeModel&&) noexcept;
  RmvpeModel& operator=(RmvpeModel&&) noexcept;
  ~RmvpeModel();

 private:
  RmvpeModel(std::unique_ptr<onnx::Session> session, std::size_t input_count,
             std::size_t audio_input, std::size_t logits_output, float voicing_threshold);
  std::unique_ptr<onnx::Session> session_;
  std::size_t input_count_;
  std::size_t audio_input_;
  std::size_t logits_output_;
  float voicing_threshold_;
};

//! Decodes logits, frame after frame of 360 values, to a track of exactly `frames` values.
//! Shared by the extraction and its tests; bins become Hz by pitch_bin_to_hz (pitch.hpp). Failure: "logits length {L} not a multiple of 360".
std::expected<std::vector<float>, RmvpeError> decode_pitch_logits(std::span<const float> logits,
                                                                  std::size_t frames,
                                                                  float voicing_threshold);

}  // namespace vornek::audio::vc
