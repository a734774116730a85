#pragma once
// A bounded multi-producer, single-consumer channel: send() waits while `capacity` values are
// queued and unread, so a slow consumer holds every producer back instead of letting the queue
// grow. Built from the unbounded channel and a FIFO semaphore of free places: a producer takes a
// place before it queues, the receiver gives one back for each value it takes. Senders waiting
// for a place are served in the order they asked.
//
// Once the receiver is gone, or either side closed the channel, every send fails at once with
// Error::channel_closed, a waiting one included: nobody waits on a queue that nobody reads.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include "runtime/asio_fwd.hpp"
#include "runtime/channel.hpp"
#include "runtime/error.hpp"
#include "runtime/semaphore.hpp"

namespace vornek::runtime {

template <class T>
class BoundedSender {
 public:
  BoundedSender(UnboundedSender<T> inner, std::shared_ptr<Semaphore> places)
      : inner_(std::move(inner)), places_(std::move(places)) {}

  //! Waits for a free place, then queues `value`. Error::channel_closed (dropping the value)
  //! once the channel is closed or the receiver is gone.
  template <class U = T>
  Awaitable<std::expected<typename detail::VoidFor<U>::type, Error>> send(U value) const {
    if (inner_.is_closed()) co_return std::unexpected(Error::channel_closed());
    auto acquiring = places_->acquire();
    auto place = co_await std::move(acquiring);
    if (!place) co_return std::unexpected(Error::channel_closed());
    if (auto sent = inner_.send(std::move(value)); !sent) co_return sent;
    place->forget();  // the receiver gives the place back when it takes the value
    co_return std::expected<typename detail::VoidFor<U>::type, Error>();
  }

  //! send() for a blocking-pool thread (or one outside the runtime): blocks the thread while the
  //! channel is full. Never on a runtime worker, which would stall the tasks meant to read.
  std::expected<void, Error> send_blocking(T value) const {
    if (inner_.is_closed()) return std::unexpected(Error::channel_closed());
    auto place = places_->acquire_blocking();
    if (!place) return std::unexpected(Error::channel_closed());
    if (auto sent = inner_.send(std::move(value)); !sent) return sent;
    place->forget();  // the receiver gives the place back when it takes the value
    return {};
  }

  //! Stops every sender: the receiver still gets what was queued.
  void close() const {
    inner_.close();
    places_->close();
  }
  bool is_closed() const { return inner_.is_closed(); }

 private:
  UnboundedSender<T> inner_;
  std::shared_ptr<Semaphore> places_;
};

template <class T>
class BoundedReceiver {
 public:
  BoundedReceiver(UnboundedReceiver<T> inner, std::shared_ptr<Semaphore> places)
      : inner_(std::move(inner)), places_(std::move(places)) {}
  BoundedReceiver(BoundedReceiver&&) noexcept = default;
  BoundedReceiver& operator=(BoundedReceiver&&) noexcept = default;
  ~BoundedReceiver() {
    if (places_) places_->close();
  }

  //! The next value, or none once the channel has ended and is empty.
  template <class U = T>
  Awaitable<std::optional<U>> recv() {
    return inner_.recv_then([places = places_] { places->add_permits(1); });
  }

  //! The next value without waiting: Error::channel_empty while the channel is open but empty,
  //! Error::channel_closed once it is closed and drained.
  std::expected<T, Error> try_recv() {
    auto value = inner_.try_recv();
    if (value) places_->add_permits(1);
    return value;
  }

  void close() {
    inner_.close();
    places_->close();
  }

 private:
  UnboundedReceiver<T> inner_;
  std::shared_ptr<Semaphore> places_;
};

//! A channel that holds at most `capacity` unread values.
template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> bounded_channel(std::size_t capacity) {
  auto [tx, rx] = unbounded_channel<T>();
  auto places = std::make_shared<Semaphore>(capacity);
  return {BoundedSender<T>(std::move(tx), places), BoundedReceiver<T>(std::move(rx), places)};
}

}  // namespace vornek::runtime
