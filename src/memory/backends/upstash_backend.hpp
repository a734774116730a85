#pragma once
// UpstashBackend: entries in a Redis database reached over the Upstash REST API, under the same
// keys and values as ValkeyBackend (server_layout.hpp), so that both can share one database. A
// command travels as a JSON array of strings in the body of a POST to the base URL; the
// commands of one put or delete go together to "{url}/pipeline". A pipeline is not a
// transaction: the service runs its commands one by one and undoes none when one fails.
//
// The token is sent as the bearer token of every request and used nowhere else: it is never
// in an error (a reply that echoes it shows "[redacted]" in its place), a span or a log.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/fwd.hpp"
#include "events/owned_json.hpp"
#include "memory/memory_backend.hpp"

namespace vornek::llm {
class HttpClient;
}

namespace vornek::memory {

struct UpstashSettings;

//! The reply to one command: its result (null when absent) and its error (none when absent or
//! null).
struct UpstashReply {
  events::OwnedJson result = {};
  std::optional<std::string> error = {};
};

class UpstashBackend final : public MemoryBackend {
 public:
  static constexpr std::string_view kDefaultPrefix = "vornek:memory:";

  //! Stores `url` without its trailing "/" characters. Without `client` the back-end makes its
  //! own default one: 60 seconds per request, 10 seconds to connect, no user agent. No request
  //! is made here.
  UpstashBackend(std::string url, std::string token,
                 std::string prefix = std::string(kDefaultPrefix),
                 std::shared_ptr<llm::HttpClient> client = nullptr);

  const std::string& url() const noexcept;
  const std::string& prefix() const noexcept;

  MemoryOutcome<void> put(StoredEntry entry) override;
  MemoryOutcome<std::optional<StoredEntry>> get(std::string id) override;
  MemoryOutcome<bool> remove(std::string id) override;
  MemoryOutcome<std::vector<StoredEntry>> list() override;
  MemoryOutcome<std::size_t> len() override;
  MemoryOutcome<std::vector<StoredEntry>> search_by_bands(std::vector<std::string> bands,
                                                          std::size_t limit) override;

  //! Sends one command ("GET" and a key, ...) and gives its result; a reply with an error fails
  //! with "Upstash command error: {}", whatever its result.
  MemoryOutcome<events::OwnedJson> command(std::vector<std::string> arguments) const;
  //! Sends the commands in one request and gives their replies in order; the first reply with
  //! an error fails with "Upstash pipeline error: {}".
  MemoryOutcome<std::vector<UpstashReply>> pipeline(
      std::vector<std::vector<std::string>> commands) const;

 private:
  // Shared with the operations in flight, which may outlive the caller's hold on the back-end.
  std::shared_ptr<const UpstashSettings> settings_;
};

//! Reply converters; a value of another shape fails as a Backend error naming it in compact
//! JSON. Null or a string: none or the text.
std::expected<std::optional<std::string>, MemoryError> reply_as_optional_string(
    const codec::JsonValue& result);
//! Null (an empty list) or an array of strings.
std::expected<std::vector<std::string>, MemoryError> reply_as_string_list(
    const codec::JsonValue& result);
//! Null (an empty list) or an array of strings and nulls (MGET's missing keys).
std::expected<std::vector<std::optional<std::string>>, MemoryError> reply_as_optional_string_list(
    const codec::JsonValue& result);

}  // namespace vornek::memory
