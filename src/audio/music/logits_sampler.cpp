#include "audio/music/logits_sampler.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

namespace vornek::audio::music {

namespace {

using tensor::TensorError;

constexpr double k_sampler_greedy_below = 1e-7;

TensorError sampler_no_choice() {
  return TensorError::library("no token to sample: every logit is NaN or negative infinity");
}

// NaN compares false with everything, so it never becomes the maximum and never outranks a
// number.
std::optional<std::size_t> sampler_argmax(std::span<const float> values) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (std::isnan(values[i])) continue;
    if (!best || values[i] > values[*best]) best = i;
  }
  if (!best || values[*best] == -std::numeric_limits<float>::infinity()) return std::nullopt;
  return best;
}

// Probabilities of the scaled logits. An infinite largest logit takes all the weight (shared
// with its equals) instead of turning every weight into NaN.
std::optional<std::vector<double>> sampler_softmax(std::span<const float> logits, float scale) {
  std::vector<float> scaled(logits.size());
  for (std::size_t i = 0; i < logits.size(); ++i) scaled[i] = logits[i] * scale;
  const std::optional<std::size_t> top = sampler_argmax(scaled);
  if (!top) return std::nullopt;
  const float max = scaled[*top];
  std::vector<double> probs(scaled.size(), 0.0);
  double sum = 0;
  for (std::size_t i = 0; i < scaled.size(); ++i) {
    if (std::isnan(scaled[i])) continue;
    probs[i] = std::isinf(max) ? (scaled[i] == max ? 1.0 : 0.0)
                               : std::exp(static_cast<double>(scaled[i]) - max);
    sum += probs[i];
  }
  for (double& p : probs) p /= sum;
  return probs;
}

// Indices from the most probable down; equal probabilities keep index order.
std::vector<std::size_t> sampler_ranking(const std::vector<double>& probs) {
  std::vector<std::size_t> order(probs.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return probs[a] > probs[b]; });
  return order;
}

// Returns how many of the ranked entries are still kept.
std::size_t sampler_cut_top_k(std::vector<double>& probs, const std::vector<std::size_t>& order,
                              std::size_t k) {
  if (k == 0 || k >= order.size()) return order.size();
  for (std::size_t r = k; r < order.size(); ++r) probs[order[r]] = 0;
  return k;
}

void sampler_cut_top_p(std::vector<double>& probs, const std::vector<std::size_t>& order,
                       std::size_t kept, double p) {
  double kept_sum = 0;
  for (std::size_t r = 0; r < kept; ++r) kept_sum += probs[order[r]];
  if (p <= 0 || p >= kept_sum) return;
  double running = 0;
  for (std::size_t r = 0; r < kept; ++r) {
    double& prob = probs[order[r]];
    if (running >= p) {
      prob = 0;
    } else {
      running += prob;
    }
  }
}

// The first index whose cumulative weight passes `unit` × the total; rounding can leave the
// last step of the sum short of the total, hence the last weighted index as the fallback.
std::uint32_t sampler_draw(const std::vector<double>& weights, double unit) {
  const double total = std::accumulate(weights.begin(), weights.end(), 0.0);
  const double target = unit * total;
  double cumulative = 0;
  std::size_t last_weighted = 0;
  for (std::size_t i = 0; i < weights.size(); ++i) {
    if (weights[i] <= 0) continue;
    cumulative += weights[i];
    last_weighted = i;
    if (cumulative > target) return static_cast<std::uint32_t>(i);
  }
  return static_cast<std::uint32_t>(last_weighted);
}

}  // namespace

LogitsSampler::LogitsSampler(const SamplingSettings& settings)
    : top_p_(settings.top_p), generator_(settings.seed) {
  if (settings.temperature && *settings.temperature >= k_sampler_greedy_below) {
    inverse_temperature_ = static_cast<float>(1.0 / *settings.temperature);
  }
  if (settings.top_k) top_k_ = *settings.top_k;
}

std::expected<std::uint32_t, TensorError> LogitsSampler::choose(std::span<const float> logits) {
  if (!inverse_temperature_) {
    const std::optional<std::size_t> best = sampler_argmax(logits);
    if (!best) return std::unexpected(sampler_no_choice());
    return static_cast<std::uint32_t>(*best);
  }
  std::optional<std::vector<double>> probs = sampler_softmax(logits, *inverse_temperature_);
  if (!probs) return std::unexpected(sampler_no_choice());
  if (top_k_ || top_p_) {
    const std::vector<std::size_t> order = sampler_ranking(*probs);
    const std::size_t kept = top_k_ ? sampler_cut_top_k(*probs, order, *top_k_) : order.size();
    if (top_p_) sampler_cut_top_p(*probs, order, kept, *top_p_);
  }
  return sampler_draw(*probs, generator_.unit_double());
}

}  // namespace vornek::audio::music
