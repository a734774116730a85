#include "audio/wav_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace vornek::audio {
namespace {

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
constexpr std::size_t kFmtFieldsSize = 16;
// cbSize, valid bits and channel mask come before the sub-format GUID, whose first two bytes
// are the format code.
constexpr std::size_t kExtensibleSubFormatOffset = 24;

std::uint16_t u16_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

std::uint32_t u32_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
         (static_cast<std::uint32_t>(bytes[at + 2]) << 16) |
         (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

bool tag_at(std::span<const std::uint8_t> bytes, std::size_t at, const char (&tag)[5]) {
  return std::memcmp(bytes.data() + at, tag, 4) == 0;
}

struct Format {
  std::uint16_t code = 0;
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::uint16_t bits = 0;
};

Format read_format(std::span<const std::uint8_t> body) {
  Format format{u16_at(body, 0), u16_at(body, 2), u32_at(body, 4), u16_at(body, 14)};
  if (format.code == kFormatExtensible) {
    format.code = body.size() >= kExtensibleSubFormatOffset + 2
                      ? u16_at(body, kExtensibleSubFormatOffset)
                      : std::uint16_t{0};
  }
  return format;
}

std::int16_t sample_at(std::span<const std::uint8_t> data, std::size_t index) {
  return static_cast<std::int16_t>(u16_at(data, 2 * index));
}

}  // namespace

std::expected<std::vector<float>, std::string> decode_wav(std::span<const std::uint8_t> bytes) {
  if (bytes.size() <= 43) return std::unexpected("audio file too small to be a valid WAV");
  if (!tag_at(bytes, 0, "RIFF") || !tag_at(bytes, 8, "WAVE")) {
    return std::unexpected("audio file is not a valid WAV (missing RIFF/WAVE header)");
  }
  std::optional<Format> format;
  std::optional<std::span<const std::uint8_t>> data;
  // Sizes are added in 64 bits: a 32-bit chunk size next to a large offset cannot wrap.
  std::uint64_t at = 12;
  while (at + 8 <= bytes.size() && !(format && data)) {
    const std::uint64_t size = u32_at(bytes, at + 4);
    const std::uint64_t body_at = at + 8;
    const std::uint64_t body_size = std::min<std::uint64_t>(size, bytes.size() - body_at);
    const auto body = bytes.subspan(body_at, body_size);
    if (tag_at(bytes, at, "fmt ") && !format && body.size() >= kFmtFieldsSize) {
      format = read_format(body);
    } else if (tag_at(bytes, at, "data") && !data) {
      data = body;
    }
    at = body_at + size + (size & 1);  // chunks are padded to an even size
  }
  if (!format || !data) {
    return std::unexpected("audio file is not a valid WAV (missing fmt or data chunk)");
  }
  if (format->code != kFormatPcm || format->bits != 16 || format->rate != 16000 ||
      (format->channels != 1 && format->channels != 2)) {
    return std::unexpected(
        fmt::format("unsupported WAV format: {} channel(s), {} Hz, {}-bit (need 16-bit PCM at "
                    "16000 Hz)",
                    format->channels, format->rate, format->bits));
  }
  const std::size_t values = data->size() / 2;  // an odd trailing byte is dropped
  std::vector<float> samples;
  constexpr float kScale = 1.0f / 32768.0f;
  if (format->channels == 1) {
    samples.resize(values);
    for (std::size_t i = 0; i < values; ++i) samples[i] = sample_at(*data, i) * kScale;
  } else {
    samples.resize(values / 2);  // a frame cut short at the end is dropped
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const int sum = sample_at(*data, 2 * i) + sample_at(*data, 2 * i + 1);
      samples[i] = static_cast<float>(sum) * 0.5f * kScale;
    }
  }
  return samples;
}

}  // namespace vornek::audio
