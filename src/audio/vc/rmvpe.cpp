#include "audio/vc/rmvpe.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

#include "audio/vc/pitch.hpp"
#include "onnx/onnx_runtime.hpp"

namespace vornek::audio::vc {

namespace {

// Published pitch models name their nodes differently; the first name of these lists that the
// graph has wins, whatever its position, and a graph with none of them gives its first node.
constexpr std::array<std::string_view, 4> kAudioInputNames = {"input", "waveform", "audio", "x"};
constexpr std::array<std::string_view, 4> kLogitsOutputNames = {"output", "logits", "salience",
                                                                "y"};

// Our names for the runtime's operations, as the failure texts show them.
constexpr std::string_view kEngineName = "onnxruntime";
constexpr std::string_view kReadFloatsOperation = "try_extract_tensor";

std::size_t resolve_node(std::span<const std::string> names,
                         std::span<const std::string_view> preferred) {
  for (std::string_view wanted : preferred) {
    const auto found = std::ranges::find(names, wanted);
    if (found != names.end()) return static_cast<std::size_t>(found - names.begin());
  }
  return 0;
}

std::size_t frame_count(std::size_t samples) {
  return samples / kRmvpeHop + (samples % kRmvpeHop != 0 ? 1 : 0);
}

// The f0 of one frame of logits: the strongest bin, lowest on a tie, voiced when its softmax
// probability reaches the threshold.
float decode_frame(std::span<const float> bins, float voicing_threshold) {
  std::size_t best = 0;
  float best_value = -std::numeric_limits<float>::infinity();
  for (std::size_t i = 0; i < bins.size(); ++i) {
    if (bins[i] > best_value) {
      best_value = bins[i];
      best = i;
    }
  }
  float sum = 0.0f;
  for (float value : bins) sum += std::exp(value - best_value);
  const float probability = sum > 0.0f ? 1.0f / sum : 0.0f;
  if (voicing_threshold > probability) return 0.0f;
  return pitch_bin_to_hz(static_cast<std::uint32_t>(best));
}

}  // namespace

std::expected<std::vector<float>, RmvpeError> decode_pitch_logits(std::span<const float> logits,
                                                                  std::size_t frames,
                                                                  float voicing_threshold) {
  if (logits.size() % kRmvpeBins != 0) {
    return std::unexpected(RmvpeError::inference(
        fmt::format("logits length {} not a multiple of {}", logits.size(), kRmvpeBins)));
  }
  std::vector<float> track;
  track.reserve(logits.size() / kRmvpeBins);
  for (std::size_t at = 0; at < logits.size(); at += kRmvpeBins) {
    track.push_back(decode_frame(logits.subspan(at, kRmvpeBins), voicing_threshold));
  }
  track.resize(frames, 0.0f);
  return track;
}

RmvpeModel::RmvpeModel(std::unique_ptr<onnx::Session> session, std::size_t input_count,
                       std::size_t audio_input, std::size_t logits_output, float voicing_threshold)
    : session_(std::move(session)),
      input_count_(input_count),
      audio_input_(audio_input),
      logits_output_(logits_output),
      voicing_threshold_(voicing_threshold) {}

RmvpeModel::RmvpeModel(RmvpeModel&&) noexcept = default;
RmvpeModel& RmvpeModel::operator=(RmvpeModel&&) noexcept = default;
RmvpeModel::~RmvpeModel() = default;

std::expected<RmvpeModel, RmvpeError> RmvpeModel::load(const std::filesystem::path& path,
                                                       float voicing_threshold) {
  const auto open_failed = [&path](const std::string& message) {
    return std::unexpected(RmvpeError::load(fmt::format("open {}: {}", path.string(), message)));
  };
  // The runtime optimises while it creates the session: an optimisation failure is an open
  // failure, and what it gives is already runnable.
  auto session = onnx::Session::create(path);
  if (!session) return open_failed(session.error());
  auto inputs = session->input_names();
  if (!inputs) return open_failed(inputs.error());
  auto outputs = session->output_names();
  if (!outputs) return open_failed(outputs.error());

  const std::size_t audio_input = resolve_node(*inputs, kAudioInputNames);
  const std::size_t logits_output = resolve_node(*outputs, kLogitsOutputNames);
  if (audio_input >= inputs->size()) {
    return std::unexpected(RmvpeError::load(fmt::format(
        "resolved audio input index {} >= input count {}", audio_input, inputs->size())));
  }
  if (logits_output >= outputs->size()) {
    return std::unexpected(RmvpeError::load(fmt::format(
        "resolved logits output index {} >= output count {}", logits_output, outputs->size())));
  }
  return RmvpeModel(std::make_unique<onnx::Session>(std::move(*session)), inputs->size(),
                    audio_input, logits_output, voicing_threshold);
}

std::expected<std::vector<float>, RmvpeError> RmvpeModel::extract_f0(
    std::span<const float> samples) const {
  if (samples.empty()) {
    return std::unexpected(
        RmvpeError::invalid_input("empty audio buffer; need at least one sample"));
  }
  // Every input is bound by position, and only the waveform has a value to give.
  if (input_count_ != 1) return std::unexpected(RmvpeError::inference("rmvpe missing input slot"));

  // The runtime reads the caller's samples in place: the run borrows them, nothing is copied.
  const std::vector<onnx::InputTensor> inputs = {
      onnx::InputTensor::float32(samples, {1, static_cast<std::int64_t>(samples.size())})};
  auto outputs = session_->run(inputs);
  if (!outputs) {
    return std::unexpected(
        RmvpeError::inference(fmt::format("{} run: {}", kEngineName, outputs.error())));
  }
  if (logits_output_ >= outputs->size()) {
    return std::unexpected(RmvpeError::inference("rmvpe missing logits output"));
  }
  const onnx::OutputTensor& logits = (*outputs)[logits_output_];
  if (logits.type != onnx::ElementType::Float32) {
    return std::unexpected(RmvpeError::inference(
        fmt::format("logits {}: expected float32, got {}", kReadFloatsOperation,
                    onnx::element_type_name(logits.type))));
  }
  return decode_pitch_logits(logits.data, frame_count(samples.size()), voicing_threshold_);
}

}  // namespace vornek::audio::vc
