/*
 * Keeps memory entries in an Upstash Redis database through its REST interface. The back-end's
 * methods pass a share of the settings to a coroutine in upstash_ops, which builds commands with
 * ServerKeys and sends them through send_command (one command) or send_pipeline (several in one
 * request). Both write the commands as JSON arrays, post them through exchange and decode the
 * reply. The reply_as_ functions then check that a result has the shape its command should give,
 * and stored texts are parsed into entries last. A failure at any of these steps ends the
 * operation and is returned as a MemoryError.
 */
#include "memory/backends/upstash_backend.hpp"

#include <algorithm>
#include <asio/awaitable.hpp>

#include "codec/record.hpp"
#include "common/utf8.hpp"
#include "llm/http/default_http_client.hpp"
#include "llm/llm_error.hpp"
#include "memory/backends/server_layout.hpp"
#include "telemetry/trace.hpp"

// g++ 12 inlines Asio's coroutine-frame allocator into some of these coroutines and then takes
// the frame's class-specific operator delete for a mismatch with the ::operator new inside it;
// they do pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::memory {

// Built once by the back-end's constructor and const from then on, so concurrent operations read
// it without a lock. Each coroutine holds its own share, which keeps the token, keys and client
// alive until it ends.
struct UpstashSettings {
  std::string url;
  std::string token;
  ServerKeys keys;
  std::shared_ptr<llm::HttpClient> client;

  //! `text` with every occurrence of the token replaced, for texts that come from the service.
  std::string redacted(std::string text) const;
};

std::string UpstashSettings::redacted(std::string text) const {
  constexpr std::string_view kInPlace = "[redacted]";
  // An empty token would be found at every position, and the loop below would insert the marker
  // without end.
  if (token.empty()) return text;
  // The search goes on behind the inserted marker, so a token that is itself part of the marker,
  // such as "red", cannot match there and loop forever. With token "ab", "xabyab" becomes
  // "x[redacted]yab" after the first step, and the search resumes at index 11, the "y".
  for (std::size_t at = text.find(token); at != std::string::npos;
       at = text.find(token, at + kInPlace.size()))
    text.replace(at, token.size(), kInPlace);
  return text;
}

namespace upstash_ops {

using codec::JsonValue;
using Argv = std::vector<std::string>;

constexpr std::string_view kTarget = "vornek_memory_valkey::upstash";

// UpstashReply as it is read: a JsonValue member the record codec can fill.
struct ReplyRecord {
  JsonValue result;
  std::optional<std::string> error;
};

// Must stay in the namespace of ReplyRecord: the tag argument names that type, which lets
// argument-dependent lookup find this overload from the codec.
constexpr auto codec_record(std::type_identity<ReplyRecord>) {
  using namespace codec::fields;
  return record("UpstashReply", defaulted("result", &ReplyRecord::result),
                defaulted("error", &ReplyRecord::error));
}

MemoryError serialization_failure(const codec::CodecError& error) {
  return MemoryError::serialization(error.message());
}

std::string compact(const JsonValue& value) {
  return codec::to_text(value);
}

// Writes one command as a JSON array of strings, such as ["GET","p:entry:7"]. Numbers must already
// be text, since every word is quoted. send_command posts the array alone, send_pipeline puts
// several into an outer array.
void append_command(std::string& body, const Argv& arguments) {
  body += '[';
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i != 0) body += ',';
    codec::append_quoted(body, arguments[i]);
  }
  body += ']';
}

using SharedSettings = std::shared_ptr<const UpstashSettings>;

// One POST of `body` to `url`; the body of a 2xx answer, else the failure.
runtime::Awaitable<std::expected<std::string, MemoryError>> exchange(SharedSettings settings,
                                                                     std::string url,
                                                                     std::string body) {
  llm::HttpRequest request;
  request.method = llm::HttpMethod::Post;
  request.url = std::move(url);
  request.headers.emplace_back("Authorization", "Bearer " + settings->token);
  auto sent = co_await settings->client->send(std::move(request).with_json_text(std::move(body)));
  // No answer arrived at all. The client's message passes through the redaction too, since the
  // request it describes carried the token.
  if (!sent) {
    co_return std::unexpected(
        MemoryError::backend(settings->redacted("Upstash HTTP error: " + sent.error().message())));
  }
  std::string text(sent->body.begin(), sent->body.end());
  // The status is judged before the body is parsed, so a refusal that carries a JSON error is
  // still reported with its status and raw body. That body may be anything, hence the lossy
  // conversion to UTF-8 before it enters the message.
  if (!llm::is_success_status(sent->status)) {
    co_return std::unexpected(MemoryError::backend(settings->redacted(
        "Upstash " + std::to_string(sent->status) + " error: " + common::utf8_lossy(text))));
  }
  co_return text;
}

// Three kinds of failure are kept apart: exchange reports transport and status errors, a body that
// does not decode is a serialization error, and an error text inside a 2xx reply is a back-end
// error.
runtime::Awaitable<std::expected<events::OwnedJson, MemoryError>> send_command(
    SharedSettings settings, Argv arguments) {
  std::string body;
  append_command(body, arguments);
  // `settings` is copied, not moved: the same call reads settings->url, and the redaction below
  // needs the settings after the await.
  auto text = co_await exchange(settings, settings->url, std::move(body));
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto reply = codec::from_text<ReplyRecord>(*text);
  if (!reply) co_return std::unexpected(serialization_failure(reply.error()));
  // An error wins over whatever stands in "result".
  if (reply->error) {
    co_return std::unexpected(
        MemoryError::backend(settings->redacted("Upstash command error: " + *reply->error)));
  }
  co_return events::OwnedJson(std::move(reply->result));
}

// Posts all commands in one request, as an array of arrays such as
// [["SET","k","v"],["SADD","s","7"]], and returns the replies in the order the service sent them.
runtime::Awaitable<std::expected<std::vector<UpstashReply>, MemoryError>> send_pipeline(
    SharedSettings settings, std::vector<Argv> commands) {
  std::string body = "[";
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (i != 0) body += ',';
    append_command(body, commands[i]);
  }
  body += ']';
  auto text = co_await exchange(settings, settings->url + "/pipeline", std::move(body));
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto read = codec::from_text<std::vector<ReplyRecord>>(*text);
  if (!read) co_return std::unexpected(serialization_failure(read.error()));
  std::vector<UpstashReply> replies;
  replies.reserve(read->size());
  for (ReplyRecord& reply : *read) {
    // The first failed command fails the whole call, and the replies read so far are dropped.
    // Nothing is rolled back here: other commands of the same request may have taken effect.
    if (reply.error) {
      co_return std::unexpected(
          MemoryError::backend(settings->redacted("Upstash pipeline error: " + *reply.error)));
    }
    // Replies with an error have already ended the call, so a returned reply always has an empty
    // error.
    replies.push_back(UpstashReply{events::OwnedJson(std::move(reply.result)), std::nullopt});
  }
  co_return replies;
}

// The stored entry of `id`, none when its key holds nothing.
runtime::Awaitable<std::expected<std::optional<StoredEntry>, MemoryError>> read_entry(
    SharedSettings settings, std::string id) {
  Argv argv{"GET", settings->keys.entry(id)};
  auto result = co_await send_command(settings, std::move(argv));
  if (!result) co_return std::unexpected(std::move(result.error()));
  auto text = reply_as_optional_string(result->get());
  if (!text) co_return std::unexpected(std::move(text.error()));
  // Null is the answer to GET for a missing key, so this is a successful "none", not a failure.
  if (!*text) co_return std::optional<StoredEntry>();
  auto entry = entry_from_json(**text);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  co_return std::optional<StoredEntry>(std::move(*entry));
}

// The entries of `ids` read with one MGET, skipping those whose key is gone.
runtime::Awaitable<std::expected<std::vector<StoredEntry>, MemoryError>> fetch_entries(
    SharedSettings settings, std::vector<std::string> ids) {
  // `ids` must hold at least one id, as MGET needs a key. Both callers return before this call
  // when their list is empty.
  auto result = co_await send_command(settings, settings->keys.mget(ids));
  if (!result) co_return std::unexpected(std::move(result.error()));
  auto values = reply_as_optional_string_list(result->get());
  if (!values) co_return std::unexpected(std::move(values.error()));
  co_return entries_of_values(std::move(*values));
}

runtime::Awaitable<std::expected<void, MemoryError>> put_entry(SharedSettings settings,
                                                               StoredEntry entry) {
  telemetry::Span span =
      VORNEK_SPAN(telemetry::Level::Info, kTarget, "put", field("id", std::string_view(entry.id)));
  // The text is made before anything is sent, so an entry that cannot be written as JSON leaves
  // the database unchanged.
  auto text = stored_text_of(entry);
  if (!text) co_return std::unexpected(std::move(text.error()));
  // The entry and its index sets go out in one request. The individual replies are not needed, as
  // send_pipeline has already turned a command's error into a failure.
  auto sent =
      co_await send_pipeline(settings, settings->keys.put_commands(entry, std::move(*text)));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return std::expected<void, MemoryError>{};
}

runtime::Awaitable<std::expected<std::optional<StoredEntry>, MemoryError>> get_entry(
    SharedSettings settings, std::string id) {
  telemetry::Span span =
      VORNEK_SPAN(telemetry::Level::Info, kTarget, "get", field("id", std::string_view(id)));
  co_return co_await read_entry(std::move(settings), std::move(id));
}

runtime::Awaitable<std::expected<bool, MemoryError>> remove_entry(SharedSettings settings,
                                                                  std::string id) {
  telemetry::Span span =
      VORNEK_SPAN(telemetry::Level::Info, kTarget, "delete", field("id", std::string_view(id)));
  // The entry is read first for two reasons: it tells whether there is anything to delete, and it
  // holds the bands whose sets list the id. If its text does not parse, the removal fails here and
  // nothing is deleted.
  auto stored = co_await read_entry(settings, id);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (!*stored) co_return false;
  // The stored entry's bands, not the caller's idea of them, name the sets to leave.
  auto sent =
      co_await send_pipeline(settings, settings->keys.remove_commands(id, (*stored)->bands));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return true;
}

// Takes two requests: the id set, then the entries themselves. A Redis set has no order, so
// neither has the result.
runtime::Awaitable<std::expected<std::vector<StoredEntry>, MemoryError>> list_entries(
    SharedSettings settings) {
  telemetry::Span span = VORNEK_SPAN(telemetry::Level::Info, kTarget, "list");
  Argv argv{"SMEMBERS", settings->keys.ids()};
  auto result = co_await send_command(settings, std::move(argv));
  if (!result) co_return std::unexpected(std::move(result.error()));
  auto ids = reply_as_string_list(result->get());
  if (!ids) co_return std::unexpected(std::move(ids.error()));
  if (ids->empty()) co_return std::vector<StoredEntry>();
  co_return co_await fetch_entries(std::move(settings), std::move(*ids));
}

// Asks for the size of the id set and reads no entry, so an id whose entry key is gone still
// counts here although list_entries skips it.
runtime::Awaitable<std::expected<std::size_t, MemoryError>> count_entries(SharedSettings settings) {
  telemetry::Span span = VORNEK_SPAN(telemetry::Level::Info, kTarget, "len");
  Argv argv{"SCARD", settings->keys.ids()};
  auto result = co_await send_command(settings, std::move(argv));
  if (!result) co_return std::unexpected(std::move(result.error()));
  const JsonValue& count = result->get();
  // A reply of 3 is accepted. -1 and 2.5 are numbers but not unsigned ones and get the u64 message
  // below, while the string "3" falls through to "expected number".
  if (count.is_number_unsigned()) co_return static_cast<std::size_t>(count.get<std::uint64_t>());
  if (count.is_number()) {
    co_return std::unexpected(
        MemoryError::backend("Upstash: number " + compact(count) + " is not a valid u64"));
  }
  co_return std::unexpected(
      MemoryError::backend("Upstash: expected number, got " + compact(count)));
}

runtime::Awaitable<std::expected<std::vector<StoredEntry>, MemoryError>> search_entries(
    SharedSettings settings, std::vector<std::string> bands, std::size_t limit) {
  telemetry::Span span =
      VORNEK_SPAN(telemetry::Level::Info, kTarget, "search_by_bands", field("limit", limit));
  // SUNION needs at least one key, and without a band nothing can match, so no request is made.
  if (bands.empty()) co_return std::vector<StoredEntry>();
  // The union names an id once even when it stands in several of the bands' sets. It does not rank
  // ids by how many bands they share, so the cut below keeps whichever the service lists first.
  Argv arguments{"SUNION"};
  for (const std::string& band : bands) arguments.push_back(settings->keys.band(band));
  auto result = co_await send_command(settings, std::move(arguments));
  if (!result) co_return std::unexpected(std::move(result.error()));
  auto ids = reply_as_string_list(result->get());
  if (!ids) co_return std::unexpected(std::move(ids.error()));
  // Cut before missing entries are skipped: fewer than `limit` may come back.
  ids->resize(std::min(ids->size(), limit));
  // Reached with nothing left when no band matched or when `limit` is 0.
  if (ids->empty()) co_return std::vector<StoredEntry>();
  co_return co_await fetch_entries(std::move(settings), std::move(*ids));
}

// Keeps the joined pipeline address well formed: "base//" becomes "base", so that send_pipeline
// asks for "base/pipeline" and not "base///pipeline".
std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace upstash_ops

// The outer expected tells a reply of the wrong type from a good one, the inner optional tells a
// missing value from a text. An empty string is a value, not a missing one.
std::expected<std::optional<std::string>, MemoryError> reply_as_optional_string(
    const codec::JsonValue& result) {
  if (result.is_null()) return std::nullopt;
  if (result.is_string()) return result.get<std::string>();
  return std::unexpected(
      MemoryError::backend("Upstash: expected string|null, got " + upstash_ops::compact(result)));
}

// For replies that list set members. A null in place of the whole list reads as empty, but a null
// inside it is an error, because a set member always has a text.
std::expected<std::vector<std::string>, MemoryError> reply_as_string_list(
    const codec::JsonValue& result) {
  if (result.is_null()) return std::vector<std::string>();
  if (!result.is_array())
    return std::unexpected(
        MemoryError::backend("Upstash: expected array, got " + upstash_ops::compact(result)));
  std::vector<std::string> texts;
  texts.reserve(result.size());
  for (const codec::JsonValue& element : result) {
    if (element.is_null())
      return std::unexpected(MemoryError::backend("Upstash: unexpected null in string array"));
    if (!element.is_string()) {
      return std::unexpected(MemoryError::backend("Upstash: expected string in array, got " +
                                                  upstash_ops::compact(element)));
    }
    texts.push_back(element.get<std::string>());
  }
  return texts;
}

// For MGET, where a null element is normal and means that the key holds nothing. It keeps its
// place as an empty optional, so the values still line up with the keys asked for until
// entries_of_values drops the gaps.
std::expected<std::vector<std::optional<std::string>>, MemoryError> reply_as_optional_string_list(
    const codec::JsonValue& result) {
  if (result.is_null()) return std::vector<std::optional<std::string>>();
  if (!result.is_array())
    return std::unexpected(
        MemoryError::backend("Upstash: expected array, got " + upstash_ops::compact(result)));
  std::vector<std::optional<std::string>> texts;
  texts.reserve(result.size());
  for (const codec::JsonValue& element : result) {
    if (element.is_null()) {
      texts.emplace_back();
    } else if (element.is_string()) {
      texts.emplace_back(element.get<std::string>());
    } else {
      return std::unexpected(MemoryError::backend(
          "Upstash: expected string|null in mget array, got " + upstash_ops::compact(element)));
    }
  }
  return texts;
}

// A null `client` is replaced by a default one here, so the coroutines use settings->client
// without checking it.
UpstashBackend::UpstashBackend(std::string url, std::string token, std::string prefix,
                               std::shared_ptr<llm::HttpClient> client) {
  if (!client)
    client = llm::DefaultHttpClient::from_config(llm::HttpClientConfig::provider_defaults());
  settings_ = std::make_shared<const UpstashSettings>(
      UpstashSettings{upstash_ops::without_trailing_slashes(std::move(url)), std::move(token),
                      ServerKeys(std::move(prefix)), std::move(client)});
}

// The reference stays valid as long as the back-end holds its settings. The text lacks the
// trailing slashes the caller may have given.
const std::string& UpstashBackend::url() const noexcept {
  return settings_->url;
}

const std::string& UpstashBackend::prefix() const noexcept {
  return settings_->keys.prefix();
}

// This and the operations below copy settings_ into the coroutine, so an operation under way does
// not depend on the back-end object staying alive.
MemoryOutcome<void> UpstashBackend::put(StoredEntry entry) {
  return upstash_ops::put_entry(settings_, std::move(entry));
}

MemoryOutcome<std::optional<StoredEntry>> UpstashBackend::get(std::string id) {
  return upstash_ops::get_entry(settings_, std::move(id));
}

MemoryOutcome<bool> UpstashBackend::remove(std::string id) {
  return upstash_ops::remove_entry(settings_, std::move(id));
}

MemoryOutcome<std::vector<StoredEntry>> UpstashBackend::list() {
  return upstash_ops::list_entries(settings_);
}

MemoryOutcome<std::size_t> UpstashBackend::len() {
  return upstash_ops::count_entries(settings_);
}

MemoryOutcome<std::vector<StoredEntry>> UpstashBackend::search_by_bands(
    std::vector<std::string> bands, std::size_t limit) {
  return upstash_ops::search_entries(settings_, std::move(bands), limit);
}

// Sends the words as they are: the prefix is not added, so the caller must give full key names,
// and a result of any JSON type is returned unchecked.
MemoryOutcome<events::OwnedJson> UpstashBackend::command(std::vector<std::string> arguments) const {
  return upstash_ops::send_command(settings_, std::move(arguments));
}

// Key names are the caller's to complete here as well. One failing command hides the replies of
// the others, as send_pipeline returns only its error.
MemoryOutcome<std::vector<UpstashReply>> UpstashBackend::pipeline(
    std::vector<std::vector<std::string>> commands) const {
  return upstash_ops::send_pipeline(settings_, std::move(commands));
}

}  // namespace vornek::memory
