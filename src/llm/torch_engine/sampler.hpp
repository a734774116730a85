#pragma once
// The next-token choice of the tensor-library engine: greedy below a temperature of 1e-7 (ties
// go to the lowest id), else a draw from the tempered softmax, cut to the nucleus when top_p
// lies strictly between 0 and 1. Every generation makes a new sampler seeded with 42, so equal
// requests on one engine give equal text.

#include <cstdint>
#include <expected>
#include <optional>
#include <random>
#include <span>
#include <string>

namespace vornek::llm::torch_engine {

class Sampler {
 public:
  static constexpr std::uint64_t kSeed = 42;

  Sampler(double temperature, std::optional<double> top_p)
      : temperature_(temperature), top_p_(top_p), random_(kSeed) {}

  //! The chosen id; failure: a text for "sampling failed: " (no logits, or none finite).
  std::expected<std::uint32_t, std::string> sample(std::span<const float> logits);

 private:
  double temperature_;
  std::optional<double> top_p_;
  std::mt19937_64 random_;
};

}  // namespace vornek::llm::torch_engine
