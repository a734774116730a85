#include "audio/vc/voice_meta.hpp"

#include <optional>

#include "common/white_space.hpp"

namespace vornek::audio::vc {
namespace {

constexpr std::string_view kSampleRateNotU32 = "sample_rate_hz must be u32";
constexpr std::string_view kSampleRateZero = "sample_rate_hz must be > 0";
constexpr std::string_view kSpeakerNotU32 = "speaker_id must be u32";

// Digits only with one optional "+": a "-", a blank inside or an empty text is no number, and
// the value must fit 32 bits (checked digit by digit, so no length of digits can overflow).
std::optional<std::uint32_t> unsigned_32_of(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// Quotes are stripped from both ends however many there are, so `"'v1'"` and `'v1` both read v1;
// a quote in the middle is part of the value.
std::string_view without_outer_quotes(std::string_view value) {
  const auto is_quote = [](char c) { return c == '"' || c == '\''; };
  while (!value.empty() && is_quote(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_quote(value.back())) value.remove_suffix(1);
  return value;
}

// Applies one `key = value` line; the error is the reading's result.
std::expected<void, std::string> apply_line(VoiceMeta& meta, std::string_view key,
                                            std::string_view value) {
  if (key == "sample_rate_hz") {
    const auto rate = unsigned_32_of(value);
    if (!rate) return std::unexpected(std::string(kSampleRateNotU32));
    // A rate of 0 would reach the WAV writer and every resampling ratio as a division by zero.
    if (*rate == 0) return std::unexpected(std::string(kSampleRateZero));
    meta.sample_rate_hz = *rate;
  } else if (key == "speaker_id") {
    const auto speaker = unsigned_32_of(value);
    if (!speaker) return std::unexpected(std::string(kSpeakerNotU32));
    meta.speaker_id = *speaker;
  } else if (key == "rvc_version") {
    meta.rvc_version = std::string(value);
  }
  return {};
}

}  // namespace

std::expected<VoiceMeta, std::string> parse_voice_meta(std::string_view text) {
  VoiceMeta meta;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);

    line = line.substr(0, line.find('#'));
    line = common::trim_unicode_white_space(line);
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = common::trim_unicode_white_space(line.substr(0, equals));
    const std::string_view value =
        without_outer_quotes(common::trim_unicode_white_space(line.substr(equals + 1)));
    if (auto applied = apply_line(meta, key, value); !applied) {
      return std::unexpected(std::move(applied.error()));
    }
  }
  return meta;
}

}  // namespace vornek::audio::vc
