#pragma once
// RowCache: the stored bytes of a file store's recently used rows, so that a load of one of them
// needs neither the disk nor a hand-over to the blocking pool. Least recently used rows go first
// once the cache holds more than its byte budget; a row larger than the largest one it keeps is
// not kept at all (and drops what the cache held for its key).
//
// The cache only mirrors the file: the store puts a row in it after the row was committed or
// read, and erases it after a committed removal, both while holding its connection, so the
// cache never holds a row that the file does not. The store is the file's only writer (it
// holds the file's lock exclusively), so nothing changes the rows behind the cache's back.
//
// A key with a write queued but not yet committed is not answered from the cache: a load made
// after a save or removal it did not await goes to the file behind the writer, as it would
// without the cache, instead of getting the row the write is about to replace.
//
// Its own short lock guards it, so that a lookup never waits on the connection (which a commit
// holds for the length of its sync). No member throws: when memory runs out the cache forgets
// rows (or, failing to note a queued write, stops answering) rather than fail the store.

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vornek::persist {

class RowCache {
 public:
  using Key = std::array<std::uint8_t, 16>;
  using Row = std::shared_ptr<const std::vector<std::uint8_t>>;

  //! Keeps rows of at most `largest_row` bytes, `byte_budget` bytes in all (each row counted
  //! with a fixed allowance for its bookkeeping).
  RowCache(std::size_t byte_budget, std::size_t largest_row);

  //! The row of `key` (now the most recently used), or null; null too while a write of `key`
  //! is queued.
  Row find(const Key& key) noexcept;
  //! Keeps `row` as the row of `key`, replacing what was kept for it.
  void put(const Key& key, Row row) noexcept;
  //! Keeps `bytes` as the row of `key`, taking them; a row too large to keep only drops what
  //! the key held, and its bytes stay with the caller (to be freed outside the caller's locks).
  void put_bytes(const Key& key, std::vector<std::uint8_t>& bytes) noexcept;
  //! Keeps a copy of `bytes` as the row of `key`; copies nothing for a row too large to keep.
  void put_copy(const Key& key, const std::uint8_t* bytes, std::size_t size) noexcept;
  //! Forgets the row of `key`.
  void erase(const Key& key) noexcept;

  //! A write of `key` was queued; find misses it until as many end_write calls.
  void begin_write(const Key& key) noexcept;
  //! A queued write of `key` was committed or failed (after put or erase noted its outcome).
  void end_write(const Key& key) noexcept;

 private:
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept;
  };
  using Entry = std::pair<Key, Row>;
  using Order = std::list<Entry>;  //!< most recently used first

  static std::size_t charge(const Row& row) noexcept;
  //! Moves the entry of `key`, if any, to `dropped` (which frees it after the lock).
  void take_locked(const Key& key, Order& dropped) noexcept;
  void put_locked(const Key& key, Row row, Order& dropped);

  const std::size_t byte_budget_;
  const std::size_t largest_row_;
  std::mutex mutex_;
  Order order_;
  std::unordered_map<Key, Order::iterator, KeyHash> index_;
  std::size_t bytes_ = 0;
  std::unordered_map<Key, std::uint32_t, KeyHash> pending_writes_;
  bool answering_ = true;  //!< false once a queued write could not be noted
};

}  // namespace vornek::persist
