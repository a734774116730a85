/*
 * Turns transfer events into running totals for a callback.
 */
#include "model_cache/download_progress.hpp"

#include <limits>

namespace vornek::model_cache {

void CallbackProgress::start(std::uint64_t size, std::string_view) {
  total_ = size;
  downloaded_ = 0;
  callback_->on_progress(0, total_);
}

void CallbackProgress::advance(std::uint64_t bytes) {
  // Adding at most the room left makes the count stop at the maximum instead of wrapping to a
  // smaller one.
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - downloaded_;
  downloaded_ += bytes < room ? bytes : room;
  callback_->on_progress(downloaded_, total_);
}

void CallbackProgress::finish() {
  callback_->on_progress(downloaded_ == 0 ? 1 : downloaded_, total_);
}

}  // namespace vornek::model_cache
