/*
 * Runs each memory operation as a coroutine that takes its own copy of the connection settings,
 * opens a client, sends its commands and turns the replies into entries, ids or counts. Reads go
 * through `run` and a reply converter, while changes go through `transact`, which also looks for
 * errors inside the replies. Removal reads the stored entry before it writes, and listing and
 * searching first collect ids and then fetch their values over the same connection. The first
 * failing step ends the operation, and most failures carry a prefix naming the request that
 * failed.
 */
#include "memory/backends/valkey_backend.hpp"

#include <algorithm>
#include <asio/awaitable.hpp>

#include "memory/backends/server_layout.hpp"
#include "redis/redis_client.hpp"
#include "telemetry/trace.hpp"

// g++ 12 inlines Asio's coroutine-frame allocator into some of these coroutines and then takes
// the frame's class-specific operator delete for a mismatch with the ::operator new inside it;
// they do pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::memory {

namespace valkey_ops {

using redis::RedisClient;
using redis::RedisReply;
using redis::RedisUrl;
using Client = std::shared_ptr<RedisClient>;
using Argv = std::vector<std::string>;

constexpr std::string_view kTarget = "vornek_memory_valkey::valkey";

// Built on the first call, once even when threads race for it, and kept until the program ends, so
// coroutines can use the reference across suspensions.
const ServerKeys& keys() {
  static const ServerKeys layout{std::string(ValkeyBackend::kKeyPrefix)};
  return layout;
}

// Nothing is put between the two parts, so `what` must bring its own ": " at the end.
MemoryError failure(std::string_view what, std::string_view cause) {
  return MemoryError::backend(std::string(what) + std::string(cause));
}

// Gives only the text, so that the converters below need not know which operation they serve; the
// caller adds its prefix, as in "Valkey len error: response was of incompatible type: SCARD reply
// is not a count".
std::string incompatible(std::string_view what) {
  return "response was of incompatible type: " + std::string(what);
}

// A new connection for one operation; it closes when the last copy of the client goes.
runtime::Awaitable<std::expected<Client, MemoryError>> open(RedisUrl url) {
  auto client = co_await RedisClient::connect(std::move(url));
  if (!client) co_return std::unexpected(failure("Valkey connection error: ", client.error()));
  co_return std::move(*client);
}

// The coroutine frame holds `what` as a view, not a copy, so its characters must outlive the wait
// for the reply; the callers here pass string literals. `client` is taken by value, which keeps
// the connection open for that long.
runtime::Awaitable<std::expected<RedisReply, MemoryError>> run(Client client, Argv argv,
                                                               std::string_view what) {
  auto reply = co_await client->command(std::move(argv));
  if (!reply) co_return std::unexpected(failure(what, reply.error()));
  co_return std::move(*reply);
}

// GET's value: none for a missing key.
std::expected<std::optional<std::string>, std::string> value_of(RedisReply reply) {
  // A missing key is a success without a value, distinct from an empty string, which comes back as
  // a present but empty text.
  if (reply.type == RedisReply::Type::Nil) return std::nullopt;
  if (reply.type != RedisReply::Type::String)
    return std::unexpected(incompatible("GET reply is not a string"));
  return std::move(reply.text);
}

// The members of SMEMBERS or SUNION, in the server's order.
std::expected<std::vector<std::string>, std::string> members_of(RedisReply reply) {
  // No nil case is needed: the server answers a set command on a missing key with an empty array,
  // which gives an empty list.
  if (reply.type != RedisReply::Type::Array)
    return std::unexpected(incompatible("set reply is not an array"));
  std::vector<std::string> members;
  members.reserve(reply.elements.size());
  for (RedisReply& element : reply.elements) {
    // One element of another type fails the whole reply, so a caller never works on a partial list
    // of ids.
    if (element.type != RedisReply::Type::String)
      return std::unexpected(incompatible("set member is not a string"));
    members.push_back(std::move(element.text));
  }
  return members;
}

// MGET's values, none where a key is missing.
std::expected<std::vector<std::optional<std::string>>, std::string> values_of(RedisReply reply) {
  // Keeps one slot per requested key, in request order. MGET also answers nil for a key that holds
  // something other than a string, where GET would answer with an error, so such a key counts as
  // missing here.
  if (reply.type != RedisReply::Type::Array)
    return std::unexpected(incompatible("MGET reply is not an array"));
  std::vector<std::optional<std::string>> values;
  values.reserve(reply.elements.size());
  for (RedisReply& element : reply.elements) {
    auto value = value_of(std::move(element));
    if (!value) return std::unexpected(std::move(value.error()));
    values.push_back(std::move(*value));
  }
  return values;
}

// The first error among the replies of MULTI, the queued commands and EXEC, then among the
// replies EXEC carries: a command refused while queued aborts EXEC, and one that fails inside
// it (a set command on a key of another type) would otherwise pass unnoticed.
std::optional<std::string> transaction_fault(const std::vector<RedisReply>& replies) {
  // Going in order reports the cause rather than its consequence: when a queued command is
  // refused, its own error comes before the abort error that EXEC then returns.
  for (const RedisReply& reply : replies)
    if (reply.type == RedisReply::Type::Error) return redis::redis_error_text(reply.text);
  // Needs at least one reply, the last being EXEC's; `transact` ends its pipeline with EXEC for
  // this reason.
  const RedisReply& exec = replies.back();
  if (exec.type != RedisReply::Type::Array) return std::string("transaction was not executed");
  for (const RedisReply& reply : exec.elements)
    if (reply.type == RedisReply::Type::Error) return redis::redis_error_text(reply.text);
  return std::nullopt;
}

// Sends `commands` as one MULTI ... EXEC pipeline; any failure reads `what` and its cause.
runtime::Awaitable<std::expected<void, MemoryError>> transact(Client client,
                                                              std::vector<Argv> commands,
                                                              std::string_view what) {
  // Two commands become MULTI, first, second, EXEC: four replies, the last of which is an array
  // holding the two real results.
  commands.insert(commands.begin(), Argv{"MULTI"});
  commands.push_back(Argv{"EXEC"});
  auto replies = co_await client->pipeline(std::move(commands));
  if (!replies) co_return std::unexpected(failure(what, replies.error()));
  // The server does not roll back a transaction when a command fails inside EXEC: the others stay
  // applied, so a failure from here does not mean that nothing changed.
  if (auto fault = transaction_fault(*replies)) co_return std::unexpected(failure(what, *fault));
  co_return std::expected<void, MemoryError>{};
}

// The entries of `ids` read with one MGET, skipping those whose key is gone.
runtime::Awaitable<std::expected<std::vector<StoredEntry>, MemoryError>> fetch_entries(
    Client client, std::vector<std::string> ids, std::string_view what) {
  // `ids` must not be empty, since the server refuses MGET without keys; both callers return early
  // in that case.
  auto reply = co_await run(std::move(client), keys().mget(ids), what);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto values = values_of(std::move(*reply));
  if (!values) co_return std::unexpected(failure(what, values.error()));
  co_return entries_of_values(std::move(*values));
}

// The stored entry of `id`, none when its key holds nothing; any failure reads `what` and its
// cause.
runtime::Awaitable<std::expected<std::optional<StoredEntry>, MemoryError>> read_entry(
    Client client, std::string id, std::string_view what) {
  Argv argv{"GET", keys().entry(id)};
  auto reply = co_await run(std::move(client), std::move(argv), what);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto value = value_of(std::move(*reply));
  if (!value) co_return std::unexpected(failure(what, value.error()));
  if (!*value) co_return std::optional<StoredEntry>();
  // A text that cannot be read as an entry fails with the parser's own error, passed on without
  // the `what` prefix.
  auto entry = entry_from_json(**value);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  co_return std::optional<StoredEntry>(std::move(*entry));
}

runtime::Awaitable<std::expected<void, MemoryError>> put_entry(RedisUrl url, StoredEntry entry) {
  telemetry::Span span =
      VORNEK_SPAN(telemetry::Level::Info, kTarget, "put", field("id", std::string_view(entry.id)));
  // Serialised before connecting, so an entry that cannot be turned into text fails without any
  // network traffic.
  auto text = stored_text_of(entry);
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto client = co_await open(std::move(url));
  if (!client) co_return std::unexpected(std::move(client.error()));
  co_return co_await transact(std::move(*client), keys().put_commands(entry, std::move(*text)),
                              "Valkey put error: ");
}

runtime::Awaitable<std::expected<std::optional<StoredEntry>, MemoryError>> get_entry(
    RedisUrl url, std::string id) {
  telemetry::Span span =
      VORNEK_SPAN(telemetry::Level::Info, kTarget, "get", field("id", std::string_view(id)));
  auto client = co_await open(std::move(url));
  if (!client) co_return std::unexpected(std::move(client.error()));
  co_return co_await read_entry(std::move(*client), std::move(id), "Valkey get error: ");
}

runtime::Awaitable<std::expected<bool, MemoryError>> remove_entry(RedisUrl url, std::string id) {
  telemetry::Span span =
      VORNEK_SPAN(telemetry::Level::Info, kTarget, "delete", field("id", std::string_view(id)));
  auto client = co_await open(std::move(url));
  if (!client) co_return std::unexpected(std::move(client.error()));
  // The client is copied, not moved, because the transaction below uses the same connection. A
  // stored text that cannot be read fails the removal here, before any key is touched.
  auto stored = co_await read_entry(*client, id, "Valkey delete/get error: ");
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  // An unknown id is not an error: the answer is false and no transaction is sent.
  if (!*stored) co_return false;
  // The stored entry's bands, not the caller's idea of them, name the sets to leave.
  auto done = co_await transact(std::move(*client), keys().remove_commands(id, (*stored)->bands),
                                "Valkey delete error: ");
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return true;
}

runtime::Awaitable<std::expected<std::vector<StoredEntry>, MemoryError>> list_entries(
    RedisUrl url) {
  telemetry::Span span = VORNEK_SPAN(telemetry::Level::Info, kTarget, "list");
  constexpr std::string_view what = "Valkey list/smembers error: ";
  auto client = co_await open(std::move(url));
  if (!client) co_return std::unexpected(std::move(client.error()));
  Argv argv{"SMEMBERS", keys().ids()};
  auto reply = co_await run(*client, std::move(argv), what);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto ids = members_of(std::move(*reply));
  if (!ids) co_return std::unexpected(failure(what, ids.error()));
  // An empty store ends here, as MGET needs at least one key.
  if (ids->empty()) co_return std::vector<StoredEntry>();
  // An id deleted by another client after SMEMBERS comes back as nil and is skipped. The separate
  // prefix tells which of the two requests failed.
  co_return co_await fetch_entries(std::move(*client), std::move(*ids), "Valkey list/mget error: ");
}

// Counts the members of the id set without reading entries, so the number can exceed what
// `list_entries` returns when an entry's key is gone but its id is still in the set.
runtime::Awaitable<std::expected<std::size_t, MemoryError>> count_entries(RedisUrl url) {
  telemetry::Span span = VORNEK_SPAN(telemetry::Level::Info, kTarget, "len");
  constexpr std::string_view what = "Valkey len error: ";
  auto client = co_await open(std::move(url));
  if (!client) co_return std::unexpected(std::move(client.error()));
  Argv argv{"SCARD", keys().ids()};
  auto reply = co_await run(std::move(*client), std::move(argv), what);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // The sign is checked before the cast, because -1 would turn into the largest `std::size_t`
  // value.
  if (reply->type != RedisReply::Type::Integer || reply->integer < 0)
    co_return std::unexpected(failure(what, incompatible("SCARD reply is not a count")));
  co_return static_cast<std::size_t>(reply->integer);
}

runtime::Awaitable<std::expected<std::vector<StoredEntry>, MemoryError>> search_entries(
    RedisUrl url, std::vector<std::string> bands, std::size_t limit) {
  telemetry::Span span =
      VORNEK_SPAN(telemetry::Level::Info, kTarget, "search_by_bands", field("limit", limit));
  constexpr std::string_view what = "Valkey search/sunion error: ";
  // Without bands nothing can match, and SUNION without keys would be refused, so no connection is
  // opened.
  if (bands.empty()) co_return std::vector<StoredEntry>();
  auto client = co_await open(std::move(url));
  if (!client) co_return std::unexpected(std::move(client.error()));
  Argv argv{"SUNION"};
  // One set per band goes into a single SUNION, which removes duplicates: an entry that shares
  // three bands appears once and uses up one place of `limit`.
  for (const std::string& band : bands) argv.push_back(keys().band(band));
  auto reply = co_await run(*client, std::move(argv), what);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto ids = members_of(std::move(*reply));
  if (!ids) co_return std::unexpected(failure(what, ids.error()));
  // Cut before missing entries are skipped: fewer than `limit` may come back.
  ids->resize(std::min(ids->size(), limit));
  // Covers a `limit` of 0 as well as an empty union. With five ids and a limit of 3, the first
  // three in the server's order are fetched, not the three closest matches.
  if (ids->empty()) co_return std::vector<StoredEntry>();
  co_return co_await fetch_entries(std::move(*client), std::move(*ids),
                                   "Valkey search/mget error: ");
}

}  // namespace valkey_ops

// A well-formed URL for an unreachable server succeeds here; the trouble shows at the first
// operation, as "Valkey connection error: " and the client's text.
std::expected<std::shared_ptr<ValkeyBackend>, std::string> ValkeyBackend::create(
    std::string_view url) {
  auto read = redis::read_redis_url(url);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::make_shared<ValkeyBackend>(std::move(*read));
}

// As in the methods below, `url_` is copied into the coroutine's by-value parameter and `this` is
// not passed on, so an operation in flight does not depend on the back-end staying alive. Taking
// the URL by reference would break that.
MemoryOutcome<void> ValkeyBackend::put(StoredEntry entry) {
  return valkey_ops::put_entry(url_, std::move(entry));
}

MemoryOutcome<std::optional<StoredEntry>> ValkeyBackend::get(std::string id) {
  return valkey_ops::get_entry(url_, std::move(id));
}

MemoryOutcome<bool> ValkeyBackend::remove(std::string id) {
  return valkey_ops::remove_entry(url_, std::move(id));
}

MemoryOutcome<std::vector<StoredEntry>> ValkeyBackend::list() {
  return valkey_ops::list_entries(url_);
}

MemoryOutcome<std::size_t> ValkeyBackend::len() {
  return valkey_ops::count_entries(url_);
}

// Sharing a single band is enough for an entry to be returned, and the result carries no ranking,
// so a caller that wants the nearest entries must compare them itself.
MemoryOutcome<std::vector<StoredEntry>> ValkeyBackend::search_by_bands(
    std::vector<std::string> bands, std::size_t limit) {
  return valkey_ops::search_entries(url_, std::move(bands), limit);
}

}  // namespace vornek::memory
