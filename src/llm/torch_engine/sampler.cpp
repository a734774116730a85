/*
 * Picks one token id from a row of logits, either the largest or a weighted random draw. For a
 * draw the logits become unnormalised weights, those outside the nucleus are set to zero, and the
 * rest go to the distribution. The random state lives in the sampler and advances with draws but
 * not with greedy picks.
 */
#include "llm/torch_engine/sampler.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

namespace vornek::llm::torch_engine {

namespace {

constexpr double kGreedyBelow = 1e-7;

std::uint32_t greedy(std::span<const float> logits) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < logits.size(); ++i) {
    if (logits[i] > logits[best]) best = i;  // strictly greater: a tie keeps the lower id
  }
  return static_cast<std::uint32_t>(best);
}

}  // namespace

std::expected<std::uint32_t, std::string> Sampler::sample(std::span<const float> logits) {
  if (logits.empty()) return std::unexpected(std::string("empty logits"));
  // Written as a negated comparison so that a NaN temperature also takes the greedy path.
  if (!(temperature_ >= kGreedyBelow)) return greedy(logits);

  double peak = -INFINITY;
  for (float logit : logits) {
    if (std::isfinite(logit)) peak = std::max(peak, static_cast<double>(logit));
  }
  if (!std::isfinite(peak)) return std::unexpected(std::string("no finite logit"));
  std::vector<double> weights(logits.size());
  for (std::size_t i = 0; i < logits.size(); ++i) {
    const double logit = logits[i];
    // Subtracting the peak makes the largest weight exactly 1, so exp cannot overflow; a logit
    // that is not finite gets weight 0.
    weights[i] = std::isfinite(logit) ? std::exp((logit - peak) / temperature_) : 0.0;
  }
  const double total = std::accumulate(weights.begin(), weights.end(), 0.0);
  if (!(total > 0) || !std::isfinite(total)) {
    return std::unexpected(std::string("probabilities do not sum to a positive number"));
  }

  if (top_p_ && *top_p_ > 0 && *top_p_ < 1) {
    std::vector<std::size_t> order(weights.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return weights[a] > weights[b]; });
    // The limit is scaled by the total because the weights are not normalised. Logits 2, 1, 0 at
    // temperature 1 give weights 1, 0.368 and 0.135, total 1.503; top_p 0.8 sets the limit at
    // 1.203, so two ids are kept and the third is zeroed.
    double kept = 0;
    std::size_t count = 0;
    while (count < order.size() && kept < *top_p_ * total) kept += weights[order[count++]];
    for (std::size_t i = count; i < order.size(); ++i) weights[order[i]] = 0;
  }
  std::discrete_distribution<std::size_t> draw(weights.begin(), weights.end());
  return static_cast<std::uint32_t>(draw(random_));
}

}  // namespace vornek::llm::torch_engine
