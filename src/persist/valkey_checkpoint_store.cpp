/*
 * Keeps each checkpoint as one string value on the server: a save encodes the record and sends one
 * write command, a load sends GET and decodes the reply. Listing first collects the key names over
 * as many SCAN replies as it takes, then fetches and decodes the values one at a time and sorts
 * the result. Failed commands and replies of an unexpected shape end an operation with a Redis
 * error. An undecodable value fails a load but is only skipped by a listing.
 */
#include "persist/valkey_checkpoint_store.hpp"

#include <asio/awaitable.hpp>
#include <charconv>
#include <unordered_set>
#include <utility>

#include "common/utf8.hpp"
#include "redis/redis_client.hpp"
#include "redis/redis_url.hpp"
#include "telemetry/trace.hpp"

// g++ 12 inlines Asio's coroutine-frame allocator into some of these coroutines and then takes
// the frame's class-specific operator delete for a mismatch with the ::operator new inside it;
// they do pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::persist {

namespace {

using redis::RedisReply;

constexpr std::string_view kValkeyTarget = "vornek_persist::valkey";

std::string incompatible(std::string_view what) {
  return "response was of incompatible type: " + std::string(what);
}

runtime::Awaitable<std::expected<std::shared_ptr<ValkeyCheckpointStore>, PersistError>> connect(
    std::string text, std::optional<std::uint64_t> ttl) {
  auto url = redis::parse_redis_url(text);
  if (!url) co_return std::unexpected(PersistError::redis(std::move(url.error())));
  auto client = co_await redis::RedisClient::connect(std::move(*url));
  if (!client) co_return std::unexpected(PersistError::redis(std::move(client.error())));
  co_return std::make_shared<ValkeyCheckpointStore>(std::move(*client), ttl);
}

// The cursor and key names of one SCAN reply.
struct ScanStep {
  std::uint64_t cursor = 0;
  std::vector<std::string> keys;
};

// Checks the shape of a reply before list uses it: a cursor "17" with the keys a and b gives
// cursor 17 and two names. The error is plain text, which list wraps as a Redis error.
std::expected<ScanStep, std::string> scan_step(const RedisReply& reply) {
  if (reply.type != RedisReply::Type::Array || reply.elements.size() != 2 ||
      reply.elements[0].type != RedisReply::Type::String ||
      reply.elements[1].type != RedisReply::Type::Array)
    return std::unexpected(incompatible("SCAN reply is not a cursor and a list of keys"));
  ScanStep step;
  const std::string& cursor = reply.elements[0].text;
  const auto [end, ec] = std::from_chars(cursor.data(), cursor.data() + cursor.size(), step.cursor);
  // Both tests are needed: from_chars stops at the first non-digit without an error, so "17x" is
  // caught only by end, while an empty text or a number above 64 bits is caught by ec.
  if (ec != std::errc() || end != cursor.data() + cursor.size())
    return std::unexpected(incompatible("SCAN cursor is not a number"));
  for (const RedisReply& key : reply.elements[1].elements) {
    if (key.type != RedisReply::Type::String)
      return std::unexpected(incompatible("SCAN key is not a string"));
    // One such key fails the whole listing, unlike a value that does not decode.
    if (!common::utf8_valid(key.text))
      return std::unexpected(incompatible("SCAN key is not valid UTF-8"));
    step.keys.push_back(key.text);
  }
  return step;
}

// A view, not a copy: text must outlive the decoding that reads the span, as the reply held by
// load and list does.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

ValkeyCheckpointStore::ValkeyCheckpointStore(std::shared_ptr<redis::RedisClient> client,
                                             std::optional<std::uint64_t> ttl_seconds)
    : client_(std::move(client)), ttl_seconds_(ttl_seconds) {}

// save, load and remove all build their key here, so it must keep starting with the prefix that
// list scans for.
std::string ValkeyCheckpointStore::key_of(const common::Uuid& id) {
  return std::string(kKeyPrefix) + id.to_string();
}

runtime::Awaitable<std::expected<std::shared_ptr<ValkeyCheckpointStore>, PersistError>>
ValkeyCheckpointStore::create(std::string url) {
  return connect(std::move(url), std::nullopt);
}

runtime::Awaitable<std::expected<std::shared_ptr<ValkeyCheckpointStore>, PersistError>>
ValkeyCheckpointStore::with_ttl(std::string url, std::uint64_t ttl_seconds) {
  return connect(std::move(url), ttl_seconds);
}

runtime::Awaitable<std::expected<void, PersistError>> ValkeyCheckpointStore::save(
    WorkflowCheckpoint checkpoint) {
  // The coroutine's own share keeps the client alive while it is suspended, even if the store is
  // destroyed meanwhile; members are read only before the await.
  auto client = client_;
  auto bytes = checkpoint.to_msgpack();
  if (!bytes) co_return std::unexpected(PersistError::binary_serialization(bytes.error()));
  std::string value(bytes->begin(), bytes->end());
  std::vector<std::string> argv;
  if (ttl_seconds_) {
    argv = {"SETEX", key_of(checkpoint.run_id), std::to_string(*ttl_seconds_), std::move(value)};
  } else {
    argv = {"SET", key_of(checkpoint.run_id), std::move(value)};
  }
  auto reply = co_await client->command(std::move(argv));
  if (!reply) co_return std::unexpected(PersistError::redis(std::move(reply.error())));
  co_return std::expected<void, PersistError>{};
}

runtime::Awaitable<std::expected<std::optional<WorkflowCheckpoint>, PersistError>>
ValkeyCheckpointStore::load(common::Uuid id) {
  auto client = client_;
  std::vector<std::string> argv{"GET", key_of(id)};
  auto reply = co_await client->command(std::move(argv));
  if (!reply) co_return std::unexpected(PersistError::redis(std::move(reply.error())));
  // Tested before the string check, since a missing or expired key is a normal outcome: success
  // holding an empty optional.
  if (reply->type == RedisReply::Type::Nil) co_return std::optional<WorkflowCheckpoint>();
  if (reply->type != RedisReply::Type::String)
    co_return std::unexpected(PersistError::redis(incompatible("GET reply is not a string")));
  auto record = decode_stored_checkpoint(bytes_of(reply->text));
  if (!record) co_return std::unexpected(std::move(record.error()));
  co_return std::optional<WorkflowCheckpoint>(std::move(*record));
}

runtime::Awaitable<std::expected<std::vector<WorkflowCheckpoint>, PersistError>>
ValkeyCheckpointStore::list() {
  auto client = client_;
  const std::string pattern = std::string(kKeyPrefix) + "*";
  // A scan may report a key more than once; each is read once, in order of first report.
  std::vector<std::string> keys;
  std::unordered_set<std::string> seen;
  std::uint64_t cursor = 0;
  // Cursor 0 both starts a scan and marks its end, so the test comes after the first command. A
  // reply without keys does not end the scan: cursors 0, 17, 0 mean two commands, whatever the
  // first one brought.
  do {
    std::vector<std::string> argv{"SCAN", std::to_string(cursor), "MATCH", pattern, "COUNT", "100"};
    auto reply = co_await client->command(std::move(argv));
    if (!reply) co_return std::unexpected(PersistError::redis(std::move(reply.error())));
    auto step = scan_step(*reply);
    if (!step) co_return std::unexpected(PersistError::redis(std::move(step.error())));
    // The set takes a copy, so the name can still be moved into keys: replies a, b and then b, c
    // give a, b, c.
    for (std::string& key : step->keys)
      if (seen.insert(key).second) keys.push_back(std::move(key));
    cursor = step->cursor;
  } while (cursor != 0);

  std::vector<WorkflowCheckpoint> records;
  records.reserve(keys.size());
  for (const std::string& key : keys) {
    std::vector<std::string> argv{"GET", key};
    auto reply = co_await client->command(std::move(argv));
    if (!reply) co_return std::unexpected(PersistError::redis(std::move(reply.error())));
    if (reply->type == RedisReply::Type::Nil) continue;
    if (reply->type != RedisReply::Type::String)
      co_return std::unexpected(PersistError::redis(incompatible("GET reply is not a string")));
    auto record = decode_stored_checkpoint(bytes_of(reply->text));
    if (!record) {
      // decode_stored_checkpoint fails only with a serialization error made from the JSON
      // reader's, so json_error() is dereferenced without a test. The local string owns the text
      // that the event's view refers to.
      const std::string error = record.error().json_error()->message();
      VORNEK_EVENT(telemetry::Level::Warn, kValkeyTarget, "skipping malformed checkpoint entry",
                   field("key", std::string_view(key)), field("error", std::string_view(error)));
      continue;
    }
    records.push_back(std::move(*record));
  }
  sort_newest_first(records);
  co_return records;
}

runtime::Awaitable<std::expected<void, PersistError>> ValkeyCheckpointStore::remove(
    common::Uuid id) {
  auto client = client_;
  std::vector<std::string> argv{"DEL", key_of(id)};
  // DEL answers with the number of keys it removed; the number is not looked at, so 0 is a success
  // too.
  auto reply = co_await client->command(std::move(argv));
  if (!reply) co_return std::unexpected(PersistError::redis(std::move(reply.error())));
  co_return std::expected<void, PersistError>{};
}

}  // namespace vornek::persist
