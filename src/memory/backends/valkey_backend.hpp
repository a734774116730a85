#pragma once
// ValkeyBackend: entries on a Valkey or Redis server, shared by every process that names the
// same server. Nothing is held between operations: each opens its own connection (1 s to
// connect, 0.5 s per reply), sends one or two requests and closes it. The keys are those of
// server_layout.hpp under "vornek:memory:"; a put or delete changes its keys in one MULTI/EXEC
// transaction, so other clients never see an entry without its id-set membership.
//
// A band set keeps an id until the id is deleted: a put over an existing id adds it to the new
// bands' sets and leaves it in the old ones.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "memory/memory_backend.hpp"
#include "redis/redis_url.hpp"

namespace vornek::memory {

class ValkeyBackend final : public MemoryBackend {
 public:
  static constexpr std::string_view kKeyPrefix = "vornek:memory:";

  //! Reads the URL without connecting; a refusal is the client's text, e.g. "Redis URL did not
  //! parse - InvalidClientConfig". The password is kept only to log in.
  static std::expected<std::shared_ptr<ValkeyBackend>, std::string> create(std::string_view url);

  explicit ValkeyBackend(redis::RedisUrl url) : url_(std::move(url)) {}

  MemoryOutcome<void> put(StoredEntry entry) override;
  MemoryOutcome<std::optional<StoredEntry>> get(std::string id) override;
  MemoryOutcome<bool> remove(std::string id) override;
  MemoryOutcome<std::vector<StoredEntry>> list() override;
  MemoryOutcome<std::size_t> len() override;
  MemoryOutcome<std::vector<StoredEntry>> search_by_bands(std::vector<std::string> bands,
                                                          std::size_t limit) override;

 private:
  redis::RedisUrl url_;
};

}  // namespace vornek::memory
