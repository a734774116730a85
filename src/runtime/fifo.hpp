#pragma once
// A first-in first-out queue that allocates nothing until its first item, and keeps one buffer
// while it is in use: std::deque allocates a map and a block as it is made (and again for every
// empty deque swapped in), which a channel or a run's loop pays whether or not it ever holds
// anything, and most hold one item at a time. A buffer that a burst grew past kKeptRoom items
// goes back when the queue next empties, as a deque's blocks would.

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace vornek::runtime {

template <class T>
class Fifo {
 public:
  //! The room an emptied queue keeps for its next items.
  static constexpr std::size_t kKeptRoom = 256;

  Fifo() = default;
  Fifo(const Fifo&) = default;
  Fifo& operator=(const Fifo&) = default;
  // A moved-from queue is empty: the head is reset with the buffer it indexed.
  Fifo(Fifo&& other) noexcept
      : items_(std::move(other.items_)), head_(std::exchange(other.head_, 0)) {
    other.items_.clear();
  }
  Fifo& operator=(Fifo&& other) noexcept {
    if (this != &other) {
      items_ = std::move(other.items_);
      head_ = std::exchange(other.head_, 0);
      other.items_.clear();
    }
    return *this;
  }

  bool empty() const noexcept { return head_ == items_.size(); }
  std::size_t size() const noexcept { return items_.size() - head_; }
  //! How many items the buffer holds before it grows.
  std::size_t room() const noexcept { return items_.capacity(); }

  T& front() { return *items_[head_]; }
  const T& front() const { return *items_[head_]; }

  void push_back(T item) {
    // The taken items before the head are dropped when they are at least half the buffer:
    // moving the rest down costs no more than the pops did.
    if (head_ != 0 && 2 * head_ >= items_.size()) compact();
    items_.emplace_back(std::move(item));
  }

  void pop_front() {
    items_[head_].reset();  // what the item held goes now, as it would from a deque
    if (++head_ == items_.size()) clear();
  }

  //! Drops every item; the buffer stays, unless it has more than kKeptRoom items' room.
  void clear() noexcept {
    if (items_.capacity() > kKeptRoom) {
      std::vector<std::optional<T>>().swap(items_);
    } else {
      items_.clear();
    }
    head_ = 0;
  }

  void swap(Fifo& other) noexcept {
    items_.swap(other.items_);
    std::swap(head_, other.head_);
  }

  //! Calls `visit` with each item, in queue order.
  template <class F>
  void for_each(F&& visit) const {
    for (std::size_t i = head_; i < items_.size(); ++i) visit(*items_[i]);
  }

 private:
  void compact() {
    std::size_t kept = 0;
    for (std::size_t i = head_; i < items_.size(); ++i) items_[kept++] = std::move(items_[i]);
    items_.resize(kept);
    head_ = 0;
  }

  std::vector<std::optional<T>> items_;  // empty before head_
  std::size_t head_ = 0;
};

}  // namespace vornek::runtime
