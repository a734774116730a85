/*
 * Turns handle lifetimes into subscriber calls: a copy sends clone, a release sends close, and a
 * move sends neither. Entered holds its own copy, so enter and exit fall between that copy's clone
 * and close. A null subscriber silences them all.
 */
#include "telemetry/span.hpp"

#include <utility>

#include "telemetry/subscriber.hpp"

namespace vornek::telemetry {

Span::Span(const Span& other) noexcept : subscriber_(other.subscriber_), id_(other.id_) {
  if (subscriber_ != nullptr) subscriber_->clone(id_);
}

Span::Span(Span&& other) noexcept
    : subscriber_(std::exchange(other.subscriber_, nullptr)), id_(std::exchange(other.id_, 0)) {}

Span& Span::operator=(const Span& other) noexcept {
  // The temporary clones before the move assignment releases the old reference, so assigning
  // between two handles of one span never drops its last reference.
  if (this != &other) *this = Span(other);
  return *this;
}

Span& Span::operator=(Span&& other) noexcept {
  if (this != &other) {
    release();
    subscriber_ = std::exchange(other.subscriber_, nullptr);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Span::~Span() {
  release();
}

void Span::release() noexcept {
  if (subscriber_ != nullptr) subscriber_->close(id_);
  subscriber_ = nullptr;
  id_ = 0;
}

Entered Span::enter() const noexcept {
  return Entered(*this);
}

void Span::record(std::initializer_list<Field> fields) const noexcept {
  if (subscriber_ != nullptr) subscriber_->record(id_, std::span(fields.begin(), fields.size()));
}

void Span::follows_from(const Span& cause) const noexcept {
  // Ids mean something only within one subscriber; a disabled cause fails this test too.
  if (subscriber_ != nullptr && cause.subscriber_ == subscriber_)
    subscriber_->follows_from(id_, cause.id_);
}

Entered::Entered(const Span& span) noexcept : span_(span) {
  if (span_.subscriber_ != nullptr) span_.subscriber_->enter(span_.id_);
}

Entered::~Entered() {
  // Runs before span_ is destroyed, so exit precedes the guard's close.
  if (span_.subscriber_ != nullptr) span_.subscriber_->exit(span_.id_);
}

}  // namespace vornek::telemetry
