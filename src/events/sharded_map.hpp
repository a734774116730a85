#pragma once
// The process-wide name tables of this area (the event-type pool, the deserializer registry)
// are split into shards by the hash of the name, each behind its own reader-writer lock, so
// that look-ups from many step tasks do not contend for one lock.

#include <array>
#include <cstddef>
#include <shared_mutex>
#include <string_view>

#include "common/string_hash.hpp"

namespace vornek::events::detail {

using NameHash = common::StringHash;

template <class Table>
class Sharded {
 public:
  static constexpr std::size_t shard_count = 16;

  struct Shard {
    mutable std::shared_mutex lock;
    Table table;
  };

  Shard& shard_for(std::string_view name) noexcept {
    // The high bits pick the shard; the table itself buckets by the low ones.
    return shards_[(NameHash{}(name) >> 48) % shard_count];
  }
  std::array<Shard, shard_count>& shards() noexcept { return shards_; }

 private:
  std::array<Shard, shard_count> shards_;
};

}  // namespace vornek::events::detail
