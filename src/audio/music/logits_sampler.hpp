#pragma once
// Choosing one token from a codebook's logits: greedy, or a seeded draw at a temperature from
// the full distribution, its k most probable entries, its smallest head holding probability p,
// or both cuts in that order. One sampler serves a whole generation, so its draws follow each
// other through every codebook and step of it.
//
// Decisions the cuts leave open: equal values rank by index (the lower first), both for greedy
// and for which entries the cuts keep; a NaN logit is never chosen; top_k 0 sets no limit.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "common/xoshiro256.hpp"
#include "tensor/error.hpp"

namespace vornek::audio::music {

class TokenSampler {
 public:
  virtual ~TokenSampler() = default;
  //! The index of the chosen entry of `logits`. Failure (Library): no entry can be chosen
  //! (none given, or every one NaN or negative infinity).
  virtual std::expected<std::uint32_t, tensor::TensorError> choose(
      std::span<const float> logits) = 0;
};

struct SamplingSettings {
  //! Absent or below 1e-7: greedy, the cuts and the seed unused.
  std::optional<double> temperature;
  std::optional<std::uint32_t> top_k;
  //! At most 0, or at least what the top-k cut kept: nothing dropped.
  std::optional<double> top_p;
  std::uint64_t seed = 0;
};

//! The sampler of `settings`, its generator seeded once at construction.
class LogitsSampler final : public TokenSampler {
 public:
  explicit LogitsSampler(const SamplingSettings& settings);
  std::expected<std::uint32_t, tensor::TensorError> choose(std::span<const float> logits) override;

 private:
  //! 1/t as the logits are scaled by it; absent when greedy.
  std::optional<float> inverse_temperature_;
  std::optional<std::size_t> top_k_;
  std::optional<double> top_p_;
  common::Xoshiro256 generator_;
};

}  // namespace vornek::audio::music
