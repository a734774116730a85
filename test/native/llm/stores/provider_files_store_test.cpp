// The provider file stores against a scripted HTTP client: status tables, how handles are built
// from the answers, the bodies a store refuses without a request, the checks made before
// anything is sent, and the debug texts.
#include <gtest/gtest.h>

#include <asio/awaitable.hpp>

#include <filesystem>
#include <fstream>
#include <regex>
#include <span>

#include "../../runtime/async_support.hpp"
#include "../../temp_dir.hpp"
#include "llm/stores/anthropic_files_store.hpp"
#include "llm/stores/gemini_files_store.hpp"
#include "llm/stores/multipart.hpp"
#include "llm/stores/openai_files_store.hpp"
#include "scripted_http_client.hpp"
#include "store_test_support.hpp"

namespace provider_files_store_test {

using namespace vornek::llm;
using vornek::common::DebugLayout;
using vornek::common::SecretString;
using vornek::llm::store_testing::bytes_of;
using vornek::llm::store_testing::chunk_item;
using vornek::llm::store_testing::concat;
using vornek::llm::store_testing::drain;
using vornek::llm::store_testing::scripted_stream;
using vornek::runtime::testing::make_runtime;
using vornek::runtime::testing::value_of;
using vornek::testing::ScriptedHttpClient;
using vornek::testing::TempDir;

// Every store in these tests gets this key unless a test passes its own. expect_error searches
// messages and raw bodies for it, so no scripted reply or expected text may contain it.
// OpenAiEveryRequest spells it out again in its Authorization check, so a change here needs one
// there too.
constexpr const char* kKey = "sk-SECRET-123";
//! The first bytes of a PNG file: enough for detection.
const std::string kPngBytes = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

//! The value of the first header `name` (exact) of a request.
std::optional<std::string> header_of(const HttpRequest& request, std::string_view name) {
  // The comparison is case-sensitive and the first match wins, so a check made through this
  // function also pins how the store spells the header name.
  for (const auto& [n, v] : request.headers)
    if (n == name) return v;
  return std::nullopt;
}

// Names come back in the order sent, duplicates included. Comparing the whole vector therefore
// fails on an extra, missing, repeated or reordered header.
std::vector<std::string> header_names(const HttpRequest& request) {
  std::vector<std::string> names;
  for (const auto& [n, v] : request.headers) names.push_back(n);
  return names;
}

//! Checks the error's kind and whole text, and that the key is nowhere in it.
void expect_error(const LlmError& error, LlmError::Kind kind, std::string_view message) {
  // A mismatch in kind says little by itself, so the message is printed with it.
  EXPECT_EQ(error.kind(), kind) << error.message();
  EXPECT_EQ(error.message(), message);
  // Leak check on the visible text. It still runs when the text comparison above fails, because
  // EXPECT does not stop the function.
  EXPECT_EQ(error.message().find(kKey), std::string::npos);
  // An HTTP error also carries the reply body apart from its message, so that copy is searched as
  // well. For other kinds get gives a null pointer and the step is skipped.
  if (const auto* http = error.get<LlmError::ProviderHttp>()) {
    EXPECT_EQ(http->details->raw_body.find(kKey), std::string::npos);
  }
}

// One fresh client shared by one store of each provider. Answers for different stores go into the
// same client, and its request list shows what all three sent, in order. A test that needs a clean
// request list or an empty handle table makes a new Stores.
struct Stores {
  // Must stay the first member: default member initialisers run in declaration order, and the
  // three stores below take this pointer.
  std::shared_ptr<ScriptedHttpClient> client = std::make_shared<ScriptedHttpClient>();
  std::shared_ptr<GeminiFilesStore> gemini =
      std::make_shared<GeminiFilesStore>(client, SecretString(kKey), "https://g.test//");
  std::shared_ptr<OpenAiFilesStore> openai = std::make_shared<OpenAiFilesStore>(
      client, SecretString(kKey), "user_data", "https://o.test/v1/");
  std::shared_ptr<AnthropicFilesStore> anthropic =
      std::make_shared<AnthropicFilesStore>(client, SecretString(kKey), "https://a.test/v1");
};

// ---------------------------------------------------------------------------------------------
// Status tables

struct StatusRow {
  // Shown by SCOPED_TRACE, so a failure inside a loop names its row.
  const char* name;
  std::uint16_t status;
  HttpHeaders headers;
  std::string body;
  std::optional<LlmError::Kind> kind;  //!< none: the operation succeeds
  // The whole expected text, not a fragment. It is not looked at when kind is empty. In the OpenAI
  // table it may hold the placeholder URL, which the test fills in for each operation.
  std::string message;
  // The default lets most rows leave it out. Leaving it out is still a check: the error must then
  // report no delay at all.
  std::optional<std::uint64_t> retry_after_ms = {};
};

//! Each row's answer fails a put of `bytes` into the store `which` of fresh stores with the
//! row's error and retry delay.
template <class Store>
void expect_put_failures(vornek::runtime::Runtime& runtime, std::shared_ptr<Store> Stores::*which,
                         std::span<const StatusRow> rows, std::string_view bytes) {
  for (const auto& row : rows) {
    // Rows are told apart only by this trace, since every check below sits on the same lines for
    // all of them.
    SCOPED_TRACE(row.name);
    // New stores for each row, so neither a leftover answer nor a recorded request reaches the
    // next one.
    Stores stores;
    stores.client->push(row.status, row.body, row.headers);
    // The pointer to member picks the store, which lets one helper serve each store type. The
    // parentheses are needed because -> binds tighter than .* does.
    auto handle = value_of(runtime, (stores.*which)->put(BytesBody{bytes_of(bytes)}, {}));
    // A fatal check returns from this helper only. The remaining rows are skipped, but the calling
    // test goes on with its next statement.
    ASSERT_FALSE(handle);
    // The kind is dereferenced without a test, so rows given to this helper must have one. Rows
    // that expect success belong in a loop like the one for delete_rows.
    expect_error(handle.error(), *row.kind, row.message);
    EXPECT_EQ(handle.error().retry_after_ms(), row.retry_after_ms);
  }
}

//! Each successful answer that does not read fails a put into the store `which` of fresh
//! stores with the paired message.
template <class Store>
void expect_unreadable_answers(std::shared_ptr<Store> Stores::*which,
                               std::span<const std::pair<std::string, std::string>> cases) {
  auto runtime = make_runtime();
  for (const auto& [reply, message] : cases) {
    SCOPED_TRACE(reply);
    Stores stores;
    // The status is always 200, so the failure can come only from reading the body.
    stores.client->push(200, reply);
    auto handle = value_of(*runtime, (stores.*which)->put(BytesBody{bytes_of("x")}, {}));
    ASSERT_FALSE(handle);
    // Only the text is compared here, not the kind. The prefix, "request failed" or "serialization
    // error", tells the two sorts of failure apart.
    EXPECT_EQ(handle.error().message(), message);
  }
}

// Upload and delete share the rules for 401, 403, 429 and 500 but part on 404: an upload reports
// it as an HTTP error, while a delete takes it as done because the file is already gone.
TEST(ProviderFilesStatus, GeminiUploadAndDelete) {
  const std::string upload_url = "https://g.test/upload/v1beta/files?uploadType=multipart";
  // Retry-After is in seconds and may have a fraction, while the error holds milliseconds: "2.5"
  // becomes 2500, in the message and in the number. The 500 row shows that the text is taken out
  // of a JSON error body and that the request id is added; the 404 row shows a plain body used as
  // it is.
  const StatusRow upload_rows[] = {
      {"401",
       401,
       {},
       "",
       LlmError::Kind::Auth,
       "authentication failed: GeminiFilesStore: authentication failed"},
      {"403",
       403,
       {},
       "",
       LlmError::Kind::Auth,
       "authentication failed: GeminiFilesStore: authentication failed"},
      {"429 with delay",
       429,
       {{"retry-after", "2.5"}},
       "",
       LlmError::Kind::RateLimited,
       "rate limited: retry after 2500ms",
       2500},
      {"429 without", 429, {}, "", LlmError::Kind::RateLimited, "rate limited"},
      {"500",
       500,
       {{"x-request-id", "r1"}},
       R"({"error":{"message":"boom"}})",
       LlmError::Kind::ProviderHttp,
       "gemini_files HTTP 500 at " + upload_url + ": boom (request-id=r1)"},
      {"404",
       404,
       {},
       "gone",
       LlmError::Kind::ProviderHttp,
       "gemini_files HTTP 404 at " + upload_url + ": gone"},
  };
  auto runtime = make_runtime();
  expect_put_failures(*runtime, &Stores::gemini, upload_rows, "hello");

  const std::string delete_url = "https://g.test/v1beta/files/abc";
  // The first three rows have no kind, meaning success. The two rows with an unreadable or
  // negative delay stay RateLimited, but their message loses the "retry after" part and no delay
  // is reported.
  const StatusRow delete_rows[] = {
      {"200", 200, {}, "{}", std::nullopt, ""},
      {"204", 204, {}, "", std::nullopt, ""},
      {"404 is done", 404, {}, "missing", std::nullopt, ""},
      {"401",
       401,
       {},
       "",
       LlmError::Kind::Auth,
       "authentication failed: GeminiFilesStore: authentication failed"},
      {"403",
       403,
       {},
       "",
       LlmError::Kind::Auth,
       "authentication failed: GeminiFilesStore: authentication failed"},
      {"429 1.5",
       429,
       {{"Retry-After", "1.5"}},
       "",
       LlmError::Kind::RateLimited,
       "rate limited: retry after 1500ms",
       1500},
      {"429 not a number",
       429,
       {{"Retry-After", "soon"}},
       "",
       LlmError::Kind::RateLimited,
       "rate limited"},
      {"429 negative",
       429,
       {{"Retry-After", "-1"}},
       "",
       LlmError::Kind::RateLimited,
       "rate limited"},
      {"500",
       500,
       {},
       "down",
       LlmError::Kind::ProviderHttp,
       "gemini_files HTTP 500 at " + delete_url + ": down"},
  };
  // This loop does not use expect_put_failures, because some rows succeed and each row also checks
  // the request that was sent.
  for (const auto& row : delete_rows) {
    SCOPED_TRACE(row.name);
    Stores stores;
    stores.client->push(row.status, row.body, row.headers);
    auto done = value_of(*runtime, stores.gemini->remove({.id = "files/abc"}));
    if (!row.kind) {
      EXPECT_TRUE(done) << done.error().message();
    } else {
      ASSERT_FALSE(done);
      expect_error(done.error(), *row.kind, row.message);
      EXPECT_EQ(done.error().retry_after_ms(), row.retry_after_ms);
    }
    // Checked for failures as well as successes: one call makes exactly one request, so a 429 or a
    // 500 is not retried inside the store.
    const auto requests = stores.client->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, HttpMethod::Delete);
    EXPECT_EQ(requests[0].url, delete_url);
    // The full header list is compared, so a delete must carry the key header and nothing else,
    // not even a Content-Type.
    EXPECT_EQ(requests[0].headers, (HttpHeaders{{"x-goog-api-key", kKey}}));
    EXPECT_FALSE(requests[0].body);
  }
}

// Runs each operation against each status, 4 by 5 combinations, to show that the store answers a
// status the same way whichever request met it. The one exception is a delete that gets 404.
TEST(ProviderFilesStatus, OpenAiEveryRequest) {
  const std::string base = "https://o.test/v1";
  auto runtime = make_runtime();
  // URL inside a message stands for the address of the operation under test. 403 is an ordinary
  // HTTP error here, unlike in the Gemini store, where it counts as failed authentication.
  const StatusRow rows[] = {
      {"401",
       401,
       {},
       "",
       LlmError::Kind::Auth,
       "authentication failed: OpenAiFilesStore: authentication failed"},
      {"403 is not special",
       403,
       {},
       R"({"error":{"message":"no"}})",
       LlmError::Kind::ProviderHttp,
       "openai HTTP 403 at URL: no"},
      {"404", 404, {}, "nope", LlmError::Kind::ProviderHttp, "openai HTTP 404 at URL: nope"},
      {"429",
       429,
       {{"RETRY-AFTER", "2.5"}},
       "",
       LlmError::Kind::RateLimited,
       "rate limited: retry after 2500ms",
       2500},
      {"500", 500, {}, "busy", LlmError::Kind::ProviderHttp, "openai HTTP 500 at URL: busy"},
  };
  struct Operation {
    const char* name;
    // Both the address expected in the request and the text put in place of URL in the message.
    std::string url;
    // Tells the two downloads apart in the message check: they use the same address, but only the
    // streamed one leaves the body of a failed reply unread.
    bool streamed;
  };
  const Operation operations[] = {
      {"upload", base + "/files", false},
      {"fetch_bytes", base + "/files/file-1/content", false},
      {"fetch_stream", base + "/files/file-1/content", true},
      {"delete", base + "/files/file-1", false},
  };
  for (const auto& op : operations) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(op.name) + " " + row.name);
      Stores stores;
      stores.client->push(row.status, row.body, row.headers);
      const ContentHandle handle{.id = "file-1"};
      // The four operations return results of different types, so only the error is carried out of
      // the branches. Empty means that the operation succeeded.
      std::optional<LlmError> error;
      // The string_view makes this a comparison of characters; two const char pointers would be
      // compared by address.
      if (op.name == std::string_view("upload")) {
        auto r = value_of(*runtime, stores.openai->put(BytesBody{bytes_of("x")}, {}));
        if (!r) error = r.error();
      } else if (op.name == std::string_view("fetch_bytes")) {
        auto r = value_of(*runtime, stores.openai->fetch_bytes(handle));
        if (!r) error = r.error();
      } else if (op.streamed) {
        auto r = value_of(*runtime, stores.openai->fetch_stream(handle));
        if (!r) error = r.error();
      } else {
        auto r = value_of(*runtime, stores.openai->remove(handle));
        if (!r) error = r.error();
      }
      // Deleting a file that is not there is a success, so there is no error to compare and the
      // rest of the checks are skipped for this pair.
      if (row.status == 404 && op.name == std::string_view("delete")) {
        EXPECT_FALSE(error) << error->message();
        continue;
      }
      ASSERT_TRUE(error);
      std::string message = row.message;
      // The 401 and 429 messages hold no placeholder and stay as written, for streamed downloads
      // too.
      if (auto at = message.find("URL"); at != std::string::npos) {
        message.replace(at, 3, op.url);
        // A streamed reply's body is not read: its text is the status alone.
        if (op.streamed) message = message.substr(0, message.find(": ", at) + 1) + " ";
      }
      expect_error(*error, *row.kind, message);
      EXPECT_EQ(error->retry_after_ms(), row.retry_after_ms);
      // The provider and endpoint are also kept as separate fields, so they are checked apart from
      // the text built from them.
      if (const auto* http = error->get<LlmError::ProviderHttp>()) {
        EXPECT_EQ(http->details->provider, "openai");
        EXPECT_EQ(http->details->endpoint, op.url);
        if (op.streamed) {
          EXPECT_EQ(http->details->raw_body, "");
        }
      }
      const auto requests = stores.client->requests();
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].url, op.url);
      // The expected value is a literal, not built from kKey, so the check shows the exact header
      // as it is sent.
      EXPECT_EQ(header_of(requests[0], "Authorization"), "Bearer sk-SECRET-123");
    }
  }
}

// This store has no special kinds for 401, 403 or 429. A caller that waits on rate limits must
// therefore look at the delay and not only at the kind: the 429 row is a ProviderHttp error and
// still reports 3000 ms.
TEST(ProviderFilesStatus, AnthropicEveryFailureIsProviderHttp) {
  auto runtime = make_runtime();
  const std::string url = "https://a.test/v1/files";
  // An empty body leaves the message ending in ": ", as the 403 row shows.
  const StatusRow rows[] = {
      {"401",
       401,
       {},
       "bad key",
       LlmError::Kind::ProviderHttp,
       "anthropic_files HTTP 401 at " + url + ": bad key"},
      {"403",
       403,
       {},
       "",
       LlmError::Kind::ProviderHttp,
       "anthropic_files HTTP 403 at " + url + ": "},
      {"429",
       429,
       {{"retry-after", "3"}},
       "slow",
       LlmError::Kind::ProviderHttp,
       "anthropic_files HTTP 429 at " + url + ": slow",
       3000},
      {"500",
       500,
       {},
       R"({"error":{"message":"overloaded"}})",
       LlmError::Kind::ProviderHttp,
       "anthropic_files HTTP 500 at " + url + ": overloaded"},
  };
  expect_put_failures(*runtime, &Stores::anthropic, rows, "x");
}

// The steps share one Stores and depend on their order: record an id, fail two downloads, fail a
// delete, succeed with a delete, then find the handle gone. Each step pushes its own answer just
// before it needs it.
TEST(ProviderFilesStatus, AnthropicDownloadsAndDeletes) {
  auto runtime = make_runtime();
  Stores stores;
  // Links a handle id to a provider file id without an upload, so no request is added to the four
  // counted at the end.
  auto recorded = stores.anthropic->record_file_id("vornek_0123456789abcdef", "file_9");
  ASSERT_TRUE(recorded);
  const ContentHandle handle{.id = "vornek_0123456789abcdef"};
  // Built from file_9 and not from the handle id: the store has to translate the handle before it
  // forms an address.
  const std::string content_url = "https://a.test/v1/files/file_9/content";

  stores.client->push(404, "not there");
  auto bytes = value_of(*runtime, stores.anthropic->fetch_bytes(handle));
  ASSERT_FALSE(bytes);
  expect_error(bytes.error(), LlmError::Kind::ProviderHttp,
               "anthropic_files HTTP 404 at " + content_url + ": not there");

  // The body is scripted but must not show up in the message, because a streamed reply is not read
  // on failure.
  stores.client->push(500, "not read");
  auto stream = value_of(*runtime, stores.anthropic->fetch_stream(handle));
  ASSERT_FALSE(stream);
  expect_error(stream.error(), LlmError::Kind::ProviderHttp,
               "anthropic_files HTTP 500 at " + content_url + ": ");

  // A delete that fails must not forget the link. The lookup below still finds file_9, and so the
  // next delete can reach the same file.
  stores.client->push(500, "busy");
  auto kept = value_of(*runtime, stores.anthropic->remove(handle));
  ASSERT_FALSE(kept);
  expect_error(kept.error(), LlmError::Kind::ProviderHttp,
               "anthropic_files HTTP 500 at https://a.test/v1/files/file_9: busy");
  EXPECT_EQ(stores.anthropic->lookup_file_id(handle.id), "file_9");

  // 404 counts as deleted, and the link is dropped with it, which the failing resolve below
  // proves. A store that kept the link would go on resolving to a file that no longer exists.
  stores.client->push(404, "");
  EXPECT_TRUE(value_of(*runtime, stores.anthropic->remove(handle)));
  auto gone = value_of(*runtime, stores.anthropic->resolve(handle));
  ASSERT_FALSE(gone);
  expect_error(gone.error(), LlmError::Kind::Request,
               "request failed: internal: AnthropicFilesStore: handle 'vornek_0123456789abcdef' "
               "not found");

  const auto requests = stores.client->requests();
  // Two downloads and two deletes. record_file_id, lookup_file_id and resolve work from the
  // store's own table and send nothing.
  ASSERT_EQ(requests.size(), 4u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.headers, (HttpHeaders{{"x-api-key", kKey},
                                            {"anthropic-version", "2023-06-01"},
                                            {"anthropic-beta", "files-api-2025-04-14"}}));
    EXPECT_FALSE(request.body);
  }
  // Index 3 is the delete that was answered with 404.
  EXPECT_EQ(requests[3].method, HttpMethod::Delete);
}

TEST(ProviderFilesStatus, RetryAfterRule) {
  // The name is matched in any case, and the value must be a finite number that is not negative; a
  // date gives no delay. 1e30 seconds does not fit and is capped at the largest 64-bit value. Only
  // the first Retry-After counts, so "x" followed by "4" gives none. Retry-After-Ms is ignored:
  // with both set to 4 the result is 4000, not 4.
  const std::pair<HttpHeaders, std::optional<std::uint64_t>> cases[] = {
      {{{"Retry-After", "2.5"}}, 2500},
      {{{"rEtRy-AfTeR", "0"}}, 0},
      {{{"Retry-After", "-1"}}, std::nullopt},
      {{{"Retry-After", "inf"}}, std::nullopt},
      {{{"Retry-After", "nan"}}, std::nullopt},
      {{{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}, std::nullopt},
      {{{"Retry-After", "1e30"}}, std::numeric_limits<std::uint64_t>::max()},
      {{{"Retry-After", "x"}, {"Retry-After", "4"}}, std::nullopt},
      {{{"Retry-After-Ms", "4"}, {"Retry-After", "4"}}, 4000},
      {{}, std::nullopt},
  };
  auto runtime = make_runtime();
  for (const auto& [headers, expected] : cases) {
    // Shows the value of the first header. The row without headers needs its own text, since
    // front() on an empty list is undefined.
    SCOPED_TRACE(headers.empty() ? "none" : headers.front().second);
    Stores stores;
    stores.client->push(429, "", headers);
    // The upload matters only as a way to get a 429 into an error; this store turns it into
    // RateLimited.
    auto handle = value_of(*runtime, stores.openai->put(BytesBody{bytes_of("x")}, {}));
    ASSERT_FALSE(handle);
    ASSERT_EQ(handle.error().kind(), LlmError::Kind::RateLimited);
    EXPECT_EQ(handle.error().retry_after_ms(), expected);
  }
}

// A failure below HTTP has no status to map, so the client's error must come through without a
// store name or an address added.
TEST(ProviderFilesStatus, TransportFailuresAreReturnedUnchanged) {
  auto runtime = make_runtime();
  Stores stores;
  // One failure for each of the four calls below.
  for (int i = 0; i < 4; ++i) stores.client->push(std::unexpected(LlmError::timeout(60000)));
  auto g = value_of(*runtime, stores.gemini->put(BytesBody{bytes_of("x")}, {}));
  auto o = value_of(*runtime, stores.openai->fetch_stream({.id = "f"}));
  auto a = value_of(*runtime, stores.anthropic->put(BytesBody{bytes_of("x")}, {}));
  auto d = value_of(*runtime, stores.gemini->remove({.id = "files/x"}));
  // The results hold different value types, so the loop goes over pointers to their errors, which
  // share one type.
  for (const LlmError* error : {&g.error(), &o.error(), &a.error(), &d.error()})
    EXPECT_EQ(error->message(), "timed out after 60000ms");
  // An unknown id gives the same text from lookup_file_id as from resolve.
  EXPECT_EQ(stores.anthropic->lookup_file_id("vornek_x").error().message(),
            "request failed: internal: AnthropicFilesStore: handle 'vornek_x' not found");
}

// ---------------------------------------------------------------------------------------------
// Handles built from the answers

TEST(ProviderFilesHandles, GeminiUpload) {
  // What was sent is kept apart from the expected handle, because the reply can change the handle
  // after the request has gone out.
  struct Case {
    const char* name;
    ContentHint hint;
    std::string bytes;
    std::string reply;
    ContentHandle expected;
    std::string sent_display_name;
    std::string sent_type;
  };
  // Size comes from the reply, then the hint, then the byte count. "+12" reads as 12. "12a", "-1"
  // and 18446744073709551616, one past the largest 64-bit value, do not read: they fall back to
  // the 16 bytes sent, the hinted 7 and the 3 bytes sent. The display name comes from the hint,
  // then the reply, then upload.bin, and an empty hint still counts as given. A kind hint without
  // a type turns detection off, so PNG bytes go out as application/octet-stream.
  const Case cases[] = {
      {"no hint, bare reply",
       {},
       "hello",
       R"({"file":{"uri":"U"}})",
       {.id = "U",
        .kind = ContentKind::Other,
        .mime_type = "application/octet-stream",
        .byte_size = 5,
        .display_name = "upload.bin"},
       "upload.bin",
       "application/octet-stream"},
      {"reply names win over defaults",
       {},
       kPngBytes,
       R"({"file":{"uri":"U","name":"files/n","mimeType":"image/x","sizeBytes":"+12","displayName":"D"}})",
       {.id = "U",
        .kind = ContentKind::Image,
        .mime_type = "image/x",
        .byte_size = 12,
        .display_name = "D"},
       "upload.bin",
       "image/png"},
      {"hint display name wins over the reply",
       {.display_name = "H"},
       "x",
       R"({"file":{"uri":"U","displayName":"D"}})",
       {.id = "U",
        .kind = ContentKind::Other,
        .mime_type = "application/octet-stream",
        .byte_size = 1,
        .display_name = "H"},
       "H",
       "application/octet-stream"},
      {"empty display name is kept",
       {.display_name = ""},
       "x",
       R"({"file":{"uri":"U"}})",
       {.id = "U", .mime_type = "application/octet-stream", .byte_size = 1, .display_name = ""},
       "",
       "application/octet-stream"},
      {"kind hint without type",
       {.kind_hint = ContentKind::Image},
       kPngBytes,
       R"({"file":{"uri":"U","sizeBytes":"12a"}})",
       {.id = "U",
        .kind = ContentKind::Image,
        .mime_type = "application/octet-stream",
        .byte_size = 16,
        .display_name = "upload.bin"},
       "upload.bin",
       "application/octet-stream"},
      {"unreadable size falls back to the hint",
       {.byte_size = 7},
       "abc",
       R"({"file":{"uri":"U","sizeBytes":"-1"}})",
       {.id = "U",
        .mime_type = "application/octet-stream",
        .byte_size = 7,
        .display_name = "upload.bin"},
       "upload.bin",
       "application/octet-stream"},
      {"size past u64",
       {},
       "abc",
       R"({"file":{"uri":"U","sizeBytes":"18446744073709551616"}})",
       {.id = "U",
        .mime_type = "application/octet-stream",
        .byte_size = 3,
        .display_name = "upload.bin"},
       "upload.bin",
       "application/octet-stream"},
      {"declared type",
       {.mime_type = "text/csv", .display_name = "t.csv"},
       "a,b",
       R"({"file":{"uri":"U"}})",
       {.id = "U",
        .kind = ContentKind::Data,
        .mime_type = "text/csv",
        .byte_size = 3,
        .display_name = "t.csv"},
       "t.csv",
       "text/csv"},
  };
  auto runtime = make_runtime();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stores stores;
    stores.client->push(200, c.reply);
    auto handle = value_of(*runtime, stores.gemini->put(BytesBody{bytes_of(c.bytes)}, c.hint));
    ASSERT_TRUE(handle) << handle.error().message();
    // Compares the whole handle, so a field that a row leaves out must have its default value.
    EXPECT_EQ(*handle, c.expected);
    const auto request = stores.client->requests().at(0);
    EXPECT_EQ(request.url, "https://g.test/upload/v1beta/files?uploadType=multipart");
    // Also guarantees the headers that are dereferenced below: they must be there, in this order.
    EXPECT_EQ(header_names(request), (std::vector<std::string>{"x-goog-api-key", "Content-Type"}));
    EXPECT_EQ(header_of(request, "x-goog-api-key"), kKey);
    const std::string content_type = *header_of(request, "Content-Type");
    // Fatal, because the boundary is cut out of this text on the next line.
    ASSERT_TRUE(content_type.starts_with("multipart/related; boundary=----vornek-gemini-"));
    // The store picks the boundary itself, so the test reads it back from the header and builds
    // the expected body with it. This also proves that header and body use the same one.
    const std::string boundary = content_type.substr(content_type.find('=') + 1);
    EXPECT_EQ(*request.body,
              gemini_multipart_body(boundary, c.sent_display_name, c.sent_type, bytes_of(c.bytes)));
    // Looks for the JSON part as literal text, independent of the builder used above. It works
    // only for names that need no JSON escaping, so a row with a quote or a control character does
    // not belong in this table.
    EXPECT_NE(request.body->find("{\"file\":{\"display_name\":\"" + c.sent_display_name + "\"}}"),
              std::string::npos);
  }
}

TEST(ProviderFilesHandles, GeminiUnreadableAnswers) {
  // A missing or null uri passes the JSON reading and is refused afterwards by the store, while a
  // missing file object fails in the reading itself. sizeBytes must be a string: a bare 12 is
  // refused, with column 33 pointing at its last digit.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"file":{}})",
       "request failed: GeminiFilesStore: Files API response missing required `file.uri` field"},
      {R"({"file":{"uri":null}})",
       "request failed: GeminiFilesStore: Files API response missing required `file.uri` field"},
      {R"({"nofile":1})", "serialization error: missing field `file` at line 1 column 12"},
      {R"({"file":{"uri":"U","sizeBytes":12}})",
       "serialization error: invalid type: integer `12`, expected a string at line 1 column 33"},
  };
  expect_unreadable_answers(&Stores::gemini, cases);
}

TEST(ProviderFilesHandles, OpenAiUpload) {
  // sent_type is optional: empty means that no media type is given for the part, where the Gemini
  // store sends application/octet-stream instead.
  struct Case {
    const char* name;
    ContentHint hint;
    std::string bytes;
    std::string reply;
    ContentHandle expected;
    std::string sent_name;
    std::optional<std::string> sent_type;
  };
  // Here the answer's file name wins over the hint, the reverse of the Gemini and Anthropic
  // stores: mine.png is sent but the handle says theirs.png. The answer's size wins too, 99 over
  // the 16 bytes sent. A .txt name makes the kind Document though no type is known. The last row
  // gives the answer as an array, read by position: id, then bytes, with the file name left out.
  const Case cases[] = {
      {"bare answer, undetectable bytes",
       {},
       "hello",
       R"({"id":"file-1"})",
       {.id = "file-1", .kind = ContentKind::Other, .byte_size = 5, .display_name = "upload"},
       "upload",
       std::nullopt},
      {"answer names win over the hint",
       {.display_name = "mine.png"},
       kPngBytes,
       R"({"id":"file-2","bytes":99,"filename":"theirs.png","purpose":"user_data"})",
       {.id = "file-2",
        .kind = ContentKind::Image,
        .mime_type = "image/png",
        .byte_size = 99,
        .display_name = "theirs.png"},
       "mine.png",
       "image/png"},
      {"hint name kept without an answer name",
       {.display_name = "a\\\"b.txt"},
       "x",
       R"({"id":"file-3"})",
       {.id = "file-3",
        .kind = ContentKind::Document,
        .byte_size = 1,
        .display_name = "a\\\"b.txt"},
       "a\\\"b.txt",
       std::nullopt},
      {"array form",
       {.kind_hint = ContentKind::Audio},
       "x",
       R"(["file-4", 3])",
       {.id = "file-4", .kind = ContentKind::Audio, .byte_size = 3, .display_name = "upload"},
       "upload",
       std::nullopt},
  };
  auto runtime = make_runtime();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stores stores;
    stores.client->push(200, c.reply);
    auto handle = value_of(*runtime, stores.openai->put(BytesBody{bytes_of(c.bytes)}, c.hint));
    ASSERT_TRUE(handle) << handle.error().message();
    EXPECT_EQ(*handle, c.expected);
    const auto request = stores.client->requests().at(0);
    EXPECT_EQ(request.method, HttpMethod::Post);
    EXPECT_EQ(request.url, "https://o.test/v1/files");
    EXPECT_EQ(header_names(request), (std::vector<std::string>{"Authorization", "Content-Type"}));
    const std::string content_type = *header_of(request, "Content-Type");
    ASSERT_TRUE(content_type.starts_with("multipart/form-data; boundary=----VornekBoundary"));
    const std::string boundary = content_type.substr(content_type.find('=') + 1);
    // The builder gets the sent name, not the one in the handle. The first would differ from the
    // second in the row with theirs.png.
    EXPECT_EQ(*request.body, openai_multipart_body(boundary, bytes_of(c.bytes), c.sent_name,
                                                   c.sent_type, "user_data"));
  }
}

TEST(ProviderFilesHandles, OpenAiUnreadableAnswers) {
  // Columns count from 1 and show where reading stopped. The repeated id is refused at column 14,
  // right after the second key and before its value. An empty array fails although the shorter
  // two-element array in OpenAiUpload is accepted, because the id is required.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"bytes":1})", "serialization error: missing field `id` at line 1 column 11"},
      {R"({"id":"a","id":"b"})", "serialization error: duplicate field `id` at line 1 column 14"},
      {R"({"id":"a","bytes":-1})",
       "serialization error: invalid value: integer `-1`, expected u64 at line 1 column 20"},
      {"[]",
       "serialization error: invalid length 0, expected struct OpenAiFileResponse with 3 "
       "elements at line 1 column 2"},
  };
  expect_unreadable_answers(&Stores::openai, cases);
}

TEST(ProviderFilesHandles, AnthropicUpload) {
  struct Case {
    const char* name;
    ContentHint hint;
    std::string bytes;
    std::string reply;
    ContentHandle expected;  //!< id left empty: checked for its form
    std::string file_id;
    std::string sent_name;
    std::optional<std::string> sent_type;
  };
  // Unlike the other two stores, this one does not fill gaps with its own values: 16 bytes were
  // sent in the first row, yet the handle has no size, and upload.bin is sent but does not become
  // the display name. The answer's size wins over the hint, 6 over 5, and the hint is used when
  // the answer has none. For the name the hint wins.
  const Case cases[] = {
      {"bare answer: detected type, no size, no name",
       {},
       kPngBytes,
       R"({"id":"file_1"})",
       {.id = "", .kind = ContentKind::Image, .mime_type = "image/png"},
       "file_1",
       "upload.bin",
       "image/png"},
      {"answer fills in",
       {.byte_size = 5},
       "hello",
       R"({"id":"file_2","mime_type":"text/plain","size_bytes":6,"filename":"f.txt"})",
       {.id = "",
        .kind = ContentKind::Other,
        .mime_type = "text/plain",
        .byte_size = 6,
        .display_name = "f.txt"},
       "file_2",
       "upload.bin",
       std::nullopt},
      {"hint wins over the answer's name",
       {.display_name = "say \"hi\".txt", .byte_size = 9},
       "hi",
       R"({"id":"file_3","filename":"other"})",
       {.id = "", .kind = ContentKind::Document, .byte_size = 9, .display_name = "say \"hi\".txt"},
       "file_3",
       "say \"hi\".txt",
       std::nullopt},
  };
  auto runtime = make_runtime();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stores stores;
    stores.client->push(200, c.reply);
    auto handle = value_of(*runtime, stores.anthropic->put(BytesBody{bytes_of(c.bytes)}, c.hint));
    ASSERT_TRUE(handle) << handle.error().message();
    // The handle id is made by the store, in the form vornek_ plus 16 hex digits. It changes from
    // put to put, so only the form can be checked.
    EXPECT_TRUE(std::regex_match(handle->id, std::regex("vornek_[0-9a-f]{16}"))) << handle->id;
    // The row is const and cannot know the id, so a copy takes over the real one and the whole
    // handle can be compared at once.
    ContentHandle expected = c.expected;
    expected.id = handle->id;
    EXPECT_EQ(*handle, expected);
    // The provider's id does not appear in the handle; it can be reached only through the store
    // that did the upload.
    EXPECT_EQ(stores.anthropic->lookup_file_id(handle->id), c.file_id);
    // Resolving must give the provider's id, since the local one means nothing to the provider.
    auto source = value_of(*runtime, stores.anthropic->resolve(*handle));
    ASSERT_TRUE(source);
    EXPECT_EQ(*source,
              ImageSource(ProviderFileSource{.provider = ProviderId::Anthropic, .id = c.file_id}));
    const auto request = stores.client->requests().at(0);
    EXPECT_EQ(request.url, "https://a.test/v1/files");
    // The three fixed headers are the same as on downloads and deletes; only the upload adds a
    // Content-Type.
    EXPECT_EQ(header_names(request), (std::vector<std::string>{"x-api-key", "anthropic-version",
                                                               "anthropic-beta", "Content-Type"}));
    const std::string content_type = *header_of(request, "Content-Type");
    ASSERT_TRUE(content_type.starts_with("multipart/form-data; boundary=----vornek-boundary-"));
    const std::string boundary = content_type.substr(content_type.find('=') + 1);
    EXPECT_EQ(*request.body, anthropic_multipart_body(boundary, "file", c.sent_name, c.sent_type,
                                                      bytes_of(c.bytes)));
  }
}

// The provider answers both uploads with the same id, so the handle ids can differ only if the
// store makes a new one for each put instead of deriving it from the answer.
TEST(ProviderFilesHandles, AnthropicHandleIdsAreFreshPerPut) {
  auto runtime = make_runtime();
  Stores stores;
  stores.client->push(200, R"({"id":"same"})");
  stores.client->push(200, R"({"id":"same"})");
  auto first = value_of(*runtime, stores.anthropic->put(BytesBody{bytes_of("x")}, {}));
  auto second = value_of(*runtime, stores.anthropic->put(BytesBody{bytes_of("x")}, {}));
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->id, second->id);
  EXPECT_NE(first->id, "same");
  // Equal bytes are uploaded again; the store does not reuse an earlier result.
  EXPECT_EQ(stores.client->requests().size(), 2u);
}

// ---------------------------------------------------------------------------------------------
// Bodies answered without a request

TEST(ProviderFilesPut, BodiesAnsweredWithoutARequest) {
  // No answer is pushed anywhere in this test, and its last line checks that no request was made.
  // New steps must therefore be ones that need no network.
  auto runtime = make_runtime();
  Stores stores;
  // Given with each refused body to show that a hint does not make it acceptable, and used again
  // below for the OpenAI handle.
  const ContentHint hint{.mime_type = "image/png", .byte_size = 4};
  // The store is held by its base type, so one loop can drive all three.
  struct Refusal {
    ContentStore* store;
    ContentBody body;
    std::string message;
  };
  // Filled by push_back because an initializer list would copy its rows, while this way each body
  // is moved in.
  std::vector<Refusal> refusals;
  refusals.push_back({stores.gemini.get(), UrlBody{"https://x"},
                      "unsupported: GeminiFilesStore: URL ContentBody not supported; fetch the "
                      "bytes first and re-call put(ContentBody::Bytes(..))"});
  refusals.push_back(
      {stores.gemini.get(), ProviderFileBody{ProviderId::Fal, "f"},
       "unsupported: GeminiFilesStore: ProviderFile from 'Fal' is not supported by this store "
       "(only ProviderId::Gemini is accepted). Re-upload via the matching provider's store, or "
       "fetch the bytes and pass them directly."});
  refusals.push_back({stores.openai.get(), UrlBody{"https://x"},
                      "unsupported: OpenAiFilesStore: URL ContentBody not supported; fetch first "
                      "or use InMemoryContentStore"});
  refusals.push_back({stores.openai.get(), ProviderFileBody{ProviderId::Azure, "f"},
                      "unsupported: OpenAiFilesStore: ProviderFile from 'Azure' is not supported "
                      "by this store (only ProviderId::OpenAi is accepted)"});
  refusals.push_back({stores.anthropic.get(), UrlBody{"https://x"},
                      "unsupported: AnthropicFilesStore: URL bodies are not supported. Fetch the "
                      "bytes first and call put(ContentBody::Bytes(..)) instead."});
  refusals.push_back(
      {stores.anthropic.get(), ProviderFileBody{ProviderId::Gemini, "f"},
       "unsupported: AnthropicFilesStore: ProviderFile body must reference "
       "ProviderId::Anthropic, got Gemini. Re-upload via the matching provider's store, or "
       "fetch the bytes and pass them directly."});
  // Not const, because each body is moved out of its row into put.
  for (auto& r : refusals) {
    auto handle = value_of(*runtime, r.store->put(std::move(r.body), hint));
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error().kind(), LlmError::Kind::Unsupported);
    EXPECT_EQ(handle.error().message(), r.message);
  }

  // A file the provider already holds is taken over as it is: the given id becomes the handle's
  // id. Without a hint the type and size stay empty.
  auto g =
      value_of(*runtime, stores.gemini->put(ProviderFileBody{ProviderId::Gemini, "files/g"}, {}));
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, (ContentHandle{.id = "files/g", .kind = ContentKind::Other}));
  // The hint's type and size are copied into the handle, but the kind stays Other although the
  // type is image/png.
  auto o =
      value_of(*runtime, stores.openai->put(ProviderFileBody{ProviderId::OpenAi, "file-o"}, hint));
  ASSERT_TRUE(o);
  EXPECT_EQ(
      *o,
      (ContentHandle{
          .id = "file-o", .kind = ContentKind::Other, .mime_type = "image/png", .byte_size = 4}));
  // This store makes a local id here too and links it to file_a, so a file taken over and a file
  // uploaded behave alike in resolve.
  auto a =
      value_of(*runtime, stores.anthropic->put(ProviderFileBody{ProviderId::Anthropic, "file_a"},
                                               {.kind_hint = ContentKind::Document}));
  ASSERT_TRUE(a);
  EXPECT_TRUE(std::regex_match(a->id, std::regex("vornek_[0-9a-f]{16}")));
  EXPECT_EQ(a->kind, ContentKind::Document);
  auto source = value_of(*runtime, stores.anthropic->resolve(*a));
  ASSERT_TRUE(source);
  EXPECT_EQ(*source,
            ImageSource(ProviderFileSource{.provider = ProviderId::Anthropic, .id = "file_a"}));

  // Gemini has no download; its metadata and resolve answer from the handle alone.
  const ContentHandle held{
      .id = "https://g/v1beta/files/a", .kind = ContentKind::Video, .mime_type = "video/mp4"};
  // The three escaped bytes are the UTF-8 form of a dash. Splitting the literal around them keeps
  // the escape from taking in characters that follow.
  const std::string no_download =
      "unsupported: GeminiFilesStore::fetch_bytes is not supported \xE2\x80\x94 the Gemini Files "
      "API does not expose a content-download endpoint. Files are referenced by URI for "
      "inference only. Keep a parallel copy in InMemoryContentStore (or similar) if your tools "
      "need the raw bytes back.";
  // Guards the literal itself against an accidental edit. size counts bytes, so the dash adds
  // three.
  EXPECT_EQ(no_download.size(), std::string("unsupported: ").size() + 261);
  auto bytes = value_of(*runtime, stores.gemini->fetch_bytes(held));
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().message(), no_download);
  // The streamed download gives the very same text, including the name fetch_bytes.
  auto stream = value_of(*runtime, stores.gemini->fetch_stream(held));
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().message(), no_download);
  auto metadata = value_of(*runtime, stores.gemini->metadata(held));
  ASSERT_TRUE(metadata);
  EXPECT_EQ(*metadata, (ContentMetadata{.kind = ContentKind::Video, .mime_type = "video/mp4"}));
  // For this store the handle id is the provider's id, so any id resolves without having been
  // uploaded or recorded first.
  auto resolved = value_of(*runtime, stores.openai->resolve({.id = "file-o"}));
  EXPECT_EQ(*resolved,
            ImageSource(ProviderFileSource{.provider = ProviderId::OpenAi, .id = "file-o"}));

  // Covers the whole test, so it has to stay at the end.
  EXPECT_TRUE(stores.client->requests().empty());
}

TEST(ProviderFilesPut, GeminiDeleteNamesTheFileResource) {
  // The name is what follows files/ in a full address or a bare id. Slashes in it are escaped, so
  // "../models/x" becomes the single segment "..%2Fmodels%2Fx" and cannot lead to another
  // resource. A name that is just ".." has its dots escaped, because as a plain segment it would
  // mean the parent path. An id without files/ has no name.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"https://generativelanguage.googleapis.com/v1beta/files/abc", "files/abc"},
      {"files/abc", "files/abc"},
      {"abc", std::nullopt},
      {"https://h/v1beta/files/../models/x", "files/..%2Fmodels%2Fx"},
      {"files/..", "files/%2E%2E"},
      {"files/a/b", "files/a%2Fb"},
  };
  auto runtime = make_runtime();
  for (const auto& [id, name] : cases) {
    SCOPED_TRACE(id);
    Stores stores;
    // Pushed for every row; the row without a name leaves it unused.
    stores.client->push(200, "{}");
    // An id that names no file still counts as removed, although nothing is sent for it.
    EXPECT_TRUE(value_of(*runtime, stores.gemini->remove({.id = id})));
    const auto requests = stores.client->requests();
    if (!name) {
      EXPECT_TRUE(requests.empty());
      continue;
    }
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].url, "https://g.test/v1beta/" + *name);
  }
}

// A stream is read to its end before the upload, so an error halfway through means no request at
// all. The request count at the end checks this.
TEST(ProviderFilesPut, StreamsAreCollectedFirst) {
  auto runtime = make_runtime();
  Stores stores;
  // The answer has no size, so the 4 expected below must come from the bytes collected.
  stores.client->push(200, R"({"id":"f1"})");
  std::deque<ContentStreamItem> items;
  items.push_back(chunk_item("ab"));
  // An empty chunk does not end the stream; "cd" after it must still arrive.
  items.push_back(chunk_item(""));
  items.push_back(chunk_item("cd"));
  // An announced size far beyond memory is only a hint.
  auto handle = value_of(
      *runtime, stores.openai->put(StreamBody{scripted_stream(std::move(items)), 1ull << 62}, {}));
  ASSERT_TRUE(handle) << handle.error().message();
  // 2 + 0 + 2 bytes, and not the announced 1 << 62. A store that reserved the announced size up
  // front would fail before reaching this line.
  EXPECT_EQ(handle->byte_size, 4u);

  // The error comes after two good chunks, so some data has already been collected when the put
  // has to give up. No answer is scripted, as nothing should be sent.
  std::deque<ContentStreamItem> failing;
  failing.push_back(chunk_item("a"));
  failing.push_back(chunk_item("b"));
  failing.push_back(std::unexpected(LlmError::caller("producer broke")));
  failing.push_back(chunk_item("c"));
  auto failed = value_of(
      *runtime, stores.anthropic->put(StreamBody{scripted_stream(std::move(failing))}, {}));
  ASSERT_FALSE(failed);
  // The producer's own error comes back as it was, without the store's name in front.
  EXPECT_EQ(failed.error().message(), "caller error: producer broke");

  stores.client->push(200, R"({"file":{"uri":"U"}})");
  // A stream without items is a valid empty file: it is uploaded, and its size is 0 rather than
  // unknown.
  auto empty = value_of(*runtime, stores.gemini->put(StreamBody{scripted_stream({})}, {}));
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->byte_size, 0u);

  const auto requests = stores.client->requests();
  // One from OpenAI and one from Gemini; the broken stream adds none.
  ASSERT_EQ(requests.size(), 2u);
  // The blank line ends the part's headers, so this finds the joined chunks as the complete
  // content of the part.
  EXPECT_NE(requests[0].body->find("\r\n\r\nabcd\r\n"), std::string::npos);
}

TEST(ProviderFilesPut, LocalFiles) {
  TempDir dir("vornek-stores");
  const std::string png = dir.file("pic.png");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before a store reads it. Binary mode keeps the line-ending bytes in the PNG signature
  // unchanged on platforms that translate them.
  std::ofstream(png, std::ios::binary) << kPngBytes;
  // Only the path is made, never the file.
  const std::string missing = dir.file("missing.bin");
  auto runtime = make_runtime();
  Stores stores;

  stores.client->push(200, R"({"file":{"uri":"U"}})");
  auto g = value_of(*runtime, stores.gemini->put(LocalPathBody{png}, {}));
  ASSERT_TRUE(g) << g.error().message();
  // The last part of the path becomes the display name, not the whole path.
  EXPECT_EQ(g->display_name, "pic.png");
  EXPECT_EQ(g->mime_type, "image/png");
  stores.client->push(200, R"({"id":"f"})");
  // A hinted name takes the place of the file's own.
  auto o = value_of(*runtime, stores.openai->put(LocalPathBody{png}, {.display_name = "mine"}));
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->display_name, "mine");
  stores.client->push(200, R"({"id":"f"})");
  auto a = value_of(*runtime, stores.anthropic->put(LocalPathBody{png}, {}));
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->kind, ContentKind::Image);
  EXPECT_EQ(a->mime_type, "image/png");
  EXPECT_EQ(a->display_name, "pic.png");
  const auto requests = stores.client->requests();
  ASSERT_EQ(requests.size(), 3u);
  // Checks the file name, the detected type and the content in one piece, so their order within
  // the part is fixed as well.
  EXPECT_NE(requests[2].body->find("filename=\"pic.png\"\r\nContent-Type: image/png\r\n\r\n" +
                                   kPngBytes + "\r\n"),
            std::string::npos);

  const std::pair<ContentStore*, std::string> failures[] = {
      {stores.gemini.get(), "GeminiFilesStore"},
      {stores.openai.get(), "OpenAiFilesStore"},
      {stores.anthropic.get(), "AnthropicFilesStore"},
  };
  // The three messages differ only in the store's name. The ending is the system's text for a
  // missing file.
  for (const auto& [store, name] : failures) {
    auto failed = value_of(*runtime, store->put(LocalPathBody{missing}, {}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "request failed: " + name + ": failed to read '" + missing +
                                            "': No such file or directory");
  }
  // Still the three successful uploads: a file that cannot be read is reported before anything is
  // sent.
  EXPECT_EQ(stores.client->requests().size(), 3u);
}

// ---------------------------------------------------------------------------------------------
// Checks before anything is sent, and what the stores show of themselves

TEST(ProviderFilesPut, ControlCharactersInPartHeadersSendNothing) {
  // A line break in a file name or type would end the part's header line and let the rest pass as
  // a new header, as in "image/png\r\nX-Evil: 1". The rows cover CR, LF, both together and DEL,
  // which breaks no line but is refused as well.
  struct Case {
    const char* name;
    // A function and not a pointer, because the stores are made anew for each row, after the table
    // has been built.
    std::function<ContentStore*(Stores&)> store;
    ContentHint hint;
    std::string store_name;
  };
  const Case cases[] = {
      {"gemini type",
       [](Stores& s) { return s.gemini.get(); },
       {.mime_type = "image/png\r\nX-Evil: 1"},
       "GeminiFilesStore"},
      {"openai name CR",
       [](Stores& s) { return s.openai.get(); },
       {.display_name = "a\rb.txt"},
       "OpenAiFilesStore"},
      {"openai type",
       [](Stores& s) { return s.openai.get(); },
       {.mime_type = "text/plain\n"},
       "OpenAiFilesStore"},
      {"anthropic name LF",
       [](Stores& s) { return s.anthropic.get(); },
       {.display_name = "a\nContent-Type: x"},
       "AnthropicFilesStore"},
      {"anthropic type DEL",
       [](Stores& s) { return s.anthropic.get(); },
       {.mime_type = "x/\x7f"},
       "AnthropicFilesStore"},
  };
  auto runtime = make_runtime();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stores stores;
    auto handle = value_of(*runtime, c.store(stores)->put(BytesBody{bytes_of("x")}, c.hint));
    ASSERT_FALSE(handle);
    // A kind of its own: the caller's input is at fault, so it is neither Unsupported nor a failed
    // request.
    EXPECT_EQ(handle.error().kind(), LlmError::Kind::InvalidInput);
    EXPECT_EQ(handle.error().message(),
              "invalid input: " + c.store_name + ": control character in file name or media type");
    EXPECT_TRUE(stores.client->requests().empty());
  }

  // Gemini's display name is no part header: it travels escaped inside the JSON part.
  Stores stores;
  stores.client->push(200, R"({"file":{"uri":"U"}})");
  auto handle =
      value_of(*runtime, stores.gemini->put(BytesBody{bytes_of("x")}, {.display_name = "a\r\nb"}));
  ASSERT_TRUE(handle) << handle.error().message();
  // In the raw literal \r and \n are a backslash and a letter. The search therefore matches the
  // JSON escapes and would not match real line breaks in the body.
  EXPECT_NE(stores.client->requests().at(0).body->find(R"({"file":{"display_name":"a\r\nb"}})"),
            std::string::npos);
}

TEST(ProviderFilesDebug, KeysNeverShow) {
  // The same texts are expected for both keys, so the output cannot depend on the key's value.
  for (const std::string& key : {std::string(kKey), std::string()}) {
    auto client = std::make_shared<ScriptedHttpClient>();
    GeminiFilesStore gemini(client, SecretString(key), "https://g.test");
    // Built without a base address, as is the Anthropic store below, so the expected texts also
    // pin the default addresses.
    OpenAiFilesStore openai(client, SecretString(key), "user_data");
    AnthropicFilesStore anthropic(client, SecretString(key));
    EXPECT_EQ(gemini.debug_string(DebugLayout::OneLine),
              R"(GeminiFilesStore { base_url: "https://g.test", api_key: "<redacted>", .. })");
    // Four spaces of indent, a comma after each field, and none after the closing ".." line.
    EXPECT_EQ(gemini.debug_string(DebugLayout::MultiLine),
              "GeminiFilesStore {\n    base_url: \"https://g.test\",\n    api_key: "
              "\"<redacted>\",\n    ..\n}");
    // This store leaves the key out altogether, where the other two show the field with a fixed
    // placeholder.
    EXPECT_EQ(
        openai.debug_string(DebugLayout::OneLine),
        R"(OpenAiFilesStore { base_url: "https://api.openai.com/v1", purpose: "user_data", .. })");
    EXPECT_EQ(openai.debug_string(DebugLayout::MultiLine),
              "OpenAiFilesStore {\n    base_url: \"https://api.openai.com/v1\",\n    purpose: "
              "\"user_data\",\n    ..\n}");
    EXPECT_EQ(
        anthropic.debug_string(DebugLayout::OneLine),
        R"(AnthropicFilesStore { base_url: "https://api.anthropic.com/v1", beta_header: "files-api-2025-04-14", api_key: "<redacted>", .. })");
    EXPECT_EQ(anthropic.debug_string(DebugLayout::MultiLine),
              "AnthropicFilesStore {\n    base_url: \"https://api.anthropic.com/v1\",\n    "
              "beta_header: \"files-api-2025-04-14\",\n    api_key: \"<redacted>\",\n    ..\n}");
  }
}

}  // namespace provider_files_store_test
