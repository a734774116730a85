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
// Its own short lock guards it, so that a lookup never waits on the connection (which a commit
// holds for the length of its sync).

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

  //! The row of `key` (now the most recently used), or null.
  Row find(const Key& key);
  //! Keeps `row` as the row of `key`, replacing what was kept for it.
  void put(const Key& key, Row row);
  //! Keeps a copy of `bytes` as the row of `key`; copies nothing for a row too large to keep.
  void put_copy(const Key& key, const std::uint8_t* bytes, std::size_t size);
  //! Forgets the row of `key`.
  void erase(const Key& key);

  std::size_t largest_row() const noexcept { return largest_row_; }

 private:
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept;
  };
  using Entry = std::pair<Key, Row>;
  using Order = std::list<Entry>;  //!< most recently used first

  static std::size_t charge(const Row& row) noexcept;
  void erase_locked(const Key& key);

  const std::size_t byte_budget_;
  const std::size_t largest_row_;
  std::mutex mutex_;
  Order order_;
  std::unordered_map<Key, Order::iterator, KeyHash> index_;
  std::size_t bytes_ = 0;
};

}  // namespace vornek::persist
