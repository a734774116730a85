#pragma once
// ValkeyCheckpointStore: checkpoints on a Redis/Valkey server, one string key per run,
// "vornek:checkpoint:" and the run id hyphenated in lower case, holding the record's MessagePack
// bytes (a JSON text is read too), optionally with a time to live renewed at every save.
// Every operation sends its commands, one after another, over the store's one multiplexed
// connection.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/uuid.hpp"
#include "persist/persist_error.hpp"
#include "persist/workflow_checkpoint.hpp"
#include "runtime/asio_fwd.hpp"

namespace vornek::redis {
class RedisClient;
}

namespace vornek::persist {

class ValkeyCheckpointStore {
 public:
  //! The prefix of every checkpoint key.
  static constexpr std::string_view kKeyPrefix = "vornek:checkpoint:";

  //! Parses `url` and makes the first connection (1 s, not retried). Redis with the client's
  //! text: "failed to parse URL: … - InvalidClientConfig", or why connecting failed.
  static runtime::Awaitable<std::expected<std::shared_ptr<ValkeyCheckpointStore>, PersistError>>
  create(std::string url);
  //! The same; every save gives its key `ttl_seconds` to live, passed to the server unchanged.
  static runtime::Awaitable<std::expected<std::shared_ptr<ValkeyCheckpointStore>, PersistError>>
  with_ttl(std::string url, std::uint64_t ttl_seconds);

  //! SET (no expiry; also clears one) or SETEX. BinarySerialization when encoding fails.
  runtime::Awaitable<std::expected<void, PersistError>> save(WorkflowCheckpoint checkpoint);
  //! GET; none when the key does not exist.
  runtime::Awaitable<std::expected<std::optional<WorkflowCheckpoint>, PersistError>> load(
      common::Uuid id);
  //! SCAN MATCH "vornek:checkpoint:*" COUNT 100 to the end, then GET per key name, each name
  //! once however often the scan reports it. A value gone meanwhile is left out; one that
  //! decodes in neither form too, with a warning naming the key and the JSON reader's error.
  //! Newest first; equal timestamps in the order the scan first reported their keys.
  runtime::Awaitable<std::expected<std::vector<WorkflowCheckpoint>, PersistError>> list();
  //! DEL; succeeds whether or not the key existed.
  runtime::Awaitable<std::expected<void, PersistError>> remove(common::Uuid id);

  //! The key of a run: the prefix and the run id hyphenated in lower case.
  static std::string key_of(const common::Uuid& id);

  ValkeyCheckpointStore(std::shared_ptr<redis::RedisClient> client,
                        std::optional<std::uint64_t> ttl_seconds);

 private:
  std::shared_ptr<redis::RedisClient> client_;
  std::optional<std::uint64_t> ttl_seconds_;
};

}  // namespace vornek::persist
