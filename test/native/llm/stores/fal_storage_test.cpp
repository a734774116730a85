/*
 * Drives FalStorageStore through its calls and checks both the answers and the HTTP requests
 * behind them. An upload takes two requests: a POST with the key asks for a slot and a file URL,
 * then a PUT sends the bytes to that slot without the key. Tests of real HTTP behaviour script
 * replies on a FakeVendor and reach it through a real client, while most tests of refusals and
 * error texts use a ScriptedHttpClient, whose empty request list proves that nothing was sent.
 * Replies have to be scripted before the call that uses them.
 */
#include "llm/stores/fal_storage_store.hpp"

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>

#include "../../fake_vendor/fake_vendor.hpp"
#include "../../runtime/async_support.hpp"
#include "../../temp_dir.hpp"
#include "../event_capture.hpp"
#include "llm/http/default_http_client.hpp"
#include "llm/llm_error.hpp"
#include "llm/stores/collect_stream.hpp"
#include "scripted_http_client.hpp"
#include "store_test_support.hpp"

namespace fal_storage_test {

using namespace std::chrono_literals;
using vornek::common::SecretString;
using vornek::llm::DefaultHttpClient;
using vornek::llm::FalStorageStore;
using vornek::llm::HttpClient;
using vornek::llm::HttpClientConfig;
using vornek::llm::LlmError;
using vornek::runtime::Awaitable;
using vornek::runtime::testing::make_runtime;
using vornek::runtime::testing::value_of;
using vornek::testing::FakeVendor;
using vornek::testing::ScriptedHttpClient;
using namespace vornek::llm;
using namespace vornek::llm::store_testing;
using vornek::testing::TempDir;

// Distinctive enough to be searched for in error messages and debug text, where it must not
// appear.
constexpr const char* kKey = "sk-SECRET-123";

// Ten seconds keep a stuck exchange from hanging a test. The test with the very long body builds
// its own client with a longer limit.
std::shared_ptr<HttpClient> real_client() {
  HttpClientConfig config;
  config.request_timeout = 10s;
  return DefaultHttpClient::from_config(config);
}

// The strings are taken by value, so they live in the coroutine for as long as it runs. The store
// is only referenced and has to outlive the awaited call.
Awaitable<std::expected<std::string, LlmError>> upload(const FalStorageStore& store,
                                                       std::string bytes, std::string name,
                                                       std::string type) {
  // Copying by iterators keeps NUL bytes, which some bodies contain.
  auto result =
      co_await store.upload_bytes({bytes.begin(), bytes.end()}, std::move(name), std::move(type));
  co_return result;
}

//! The header names of `request` that the store chose, in order: what curl adds itself is left
//! out.
std::vector<std::string> chosen_header_names(const vornek::testing::FakeRequest& request) {
  std::vector<std::string> names;
  for (const auto& [name, value] : request.headers) {
    // The comparison is case-sensitive: a name spelled in another case would stay in the list and
    // fail the test. Names outside this list are kept, so an unexpected header is noticed.
    if (name == "Host" || name == "Accept" || name == "Content-Length" || name == "Expect" ||
        name == "User-Agent" || name == "Accept-Encoding")
      continue;
    names.push_back(name);
  }
  return names;
}

TEST(FakeVendorFalStorage, InitiatesThenPutsWithoutTheKey) {
  FakeVendor vendor;
  auto runtime = make_runtime();
  // The slot URL has to be used exactly as the reply gave it. Encoding it again would turn %20
  // into %2520, and the request would miss the scripted target.
  const std::string upload_target = "/upload/slot?token=a%20b&x=1";
  // The additional field "extra" must be ignored, whatever its shape, as long as both URLs are
  // present.
  vendor.reply("POST", "/storage/upload/initiate", 200,
               R"({"upload_url":")" + vendor.base_url() + upload_target +
                   R"(","file_url":"https://cdn.example/f.png","extra":{"n":[1]}})");
  vendor.reply("PUT", upload_target, 200, "ignored reply");
  FalStorageStore store(real_client(), SecretString(kKey), vendor.base_url());
  // The length 6 is given because the bytes contain a NUL, at which a plain literal would end. The
  // quotes in the file name test the escaping in the JSON body.
  auto url = value_of(*runtime,
                      upload(store, std::string("\x89PNG\0\x01", 6), "a \"b\".png", "image/png"));
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_EQ(*url, "https://cdn.example/f.png");

  const auto requests = vendor.requests();
  // Checked with ASSERT because the lines below index into the list.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/storage/upload/initiate");
  EXPECT_EQ(chosen_header_names(requests[0]),
            (std::vector<std::string>{"Authorization", "Content-Type"}));
  EXPECT_EQ(requests[0].header("Authorization"), "Key sk-SECRET-123");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  // Compared as text, so the order of the two fields and the escaped quotes are fixed as well.
  EXPECT_EQ(requests[0].body, R"({"file_name":"a \"b\".png","content_type":"image/png"})");

  EXPECT_EQ(requests[1].method, "PUT");
  EXPECT_EQ(requests[1].target, upload_target);
  // Content-Type is the one header the store may choose for the PUT. The slot URL carries its own
  // token, and the key stays with the first request.
  EXPECT_EQ(chosen_header_names(requests[1]), (std::vector<std::string>{"Content-Type"}));
  EXPECT_EQ(requests[1].header("Content-Type"), "image/png");
  EXPECT_EQ(requests[1].body, std::string("\x89PNG\0\x01", 6));
}

// Covers a failure at each stage: the first reply's status, its JSON, and the status of the PUT.
// Besides the error, the number of requests shows where the store stopped.
TEST(FakeVendorFalStorage, FailedRepliesAndWhatWasSent) {
  struct Case {
    const char* name;
    int initiate_status;
    std::string initiate_body;
    std::optional<int> put_status;  //!< none: no PUT is expected
    LlmError::Kind kind;
    std::string message;
  };
  // In the row without file_url, column 18 is the closing brace: the text {"upload_url":"u"} is 18
  // characters long, and the missing field is noticed when the object ends.
  const Case cases[] = {
      {"initiate 500", 500, "oops", std::nullopt, LlmError::Kind::Provider,
       "fal error: FalStorageStore: initiate upload failed (status 500): oops"},
      {"initiate 401", 401, "bad key", std::nullopt, LlmError::Kind::Provider,
       "fal error: FalStorageStore: initiate upload failed (status 401): bad key"},
      {"no file_url", 200, R"({"upload_url":"u"})", std::nullopt, LlmError::Kind::Serialization,
       "serialization error: missing field `file_url` at line 1 column 18"},
      {"put 403", 200, R"({"upload_url":"UP","file_url":"F"})", 403, LlmError::Kind::Provider,
       "fal error: FalStorageStore: byte upload failed (status 403): denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeVendor vendor;
    auto runtime = make_runtime();
    std::string body = c.initiate_body;
    const std::string up = vendor.base_url() + "/up";
    // The vendor's address is known only at run time, so "UP" in the reply is replaced by it here.
    // The search is case-sensitive: neither the field name upload_url nor the inserted "/up"
    // matches, otherwise the loop would not end.
    for (auto at = body.find("UP"); at != std::string::npos; at = body.find("UP"))
      body.replace(at, 2, up);
    vendor.reply("POST", "/storage/upload/initiate", c.initiate_status, body);
    if (c.put_status) vendor.reply("PUT", "/up", *c.put_status, "denied");
    FalStorageStore store(real_client(), SecretString(kKey), vendor.base_url());
    auto url = value_of(*runtime, upload(store, "x", "f.bin", "application/octet-stream"));
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().kind(), c.kind);
    EXPECT_EQ(url.error().message(), c.message);
    // An error may quote the vendor's reply, but never the key that was sent.
    EXPECT_EQ(url.error().message().find(kKey), std::string::npos);
    // get gives null for an error of another kind, so the row with the serialization error skips
    // this block.
    if (const auto* provider = url.error().get<LlmError::Provider>()) {
      EXPECT_EQ(provider->provider, "fal");
      // The HTTP status appears in the message text alone; the error's own status field stays
      // empty.
      EXPECT_FALSE(provider->status);
    }
    // A failed first step must not be followed by a PUT, so one request is expected there and two
    // once the slot was granted.
    EXPECT_EQ(vendor.requests().size(), c.put_status ? 2u : 1u);
  }
}

TEST(FakeVendorFalStorage, BaseUrlIsUsedAsGiven) {
  FakeVendor vendor;
  auto runtime = make_runtime();
  // The base URL ends in a slash and the path begins with one, which gives two in a row. The store
  // joins them without tidying, and the reply is scripted for exactly that target.
  vendor.reply("POST", "//storage/upload/initiate", 500, "");
  FalStorageStore store(real_client(), SecretString(kKey), vendor.base_url() + "/");
  auto url = value_of(*runtime, upload(store, "x", "f", "t/t"));
  ASSERT_FALSE(url);
  const auto requests = vendor.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "//storage/upload/initiate");
}

// The byte 0xFF cannot be part of UTF-8. It is replaced by U+FFFD, the three bytes EF BF BD, and
// the text on both sides of it is kept.
TEST(FalStorageExchange, InvalidUtf8InAFailedReplyIsReplaced) {
  auto runtime = make_runtime();
  auto client = std::make_shared<ScriptedHttpClient>();
  client->push(502, "bad \xFF gateway");
  FalStorageStore store(client, SecretString(kKey), "https://fal.test");
  auto url = value_of(*runtime, upload(store, "x", "f", "t/t"));
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().message(),
            "fal error: FalStorageStore: initiate upload failed (status 502): bad \xEF\xBF\xBD "
            "gateway");
}

// No reply arrived, so there is no status to report: the client's error keeps its kind and text
// and gets no "fal error" prefix.
TEST(FalStorageExchange, TransportFailureIsReturnedUnchanged) {
  auto runtime = make_runtime();
  auto client = std::make_shared<ScriptedHttpClient>();
  client->push(std::unexpected(LlmError::request("connection refused")));
  FalStorageStore store(client, SecretString(kKey), "https://fal.test");
  auto url = value_of(*runtime, upload(store, "x", "f", "t/t"));
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().message(), "request failed: connection refused");
}

TEST(FalStorageExchange, LineBreakInTheKeySendsNothing) {
  auto runtime = make_runtime();
  // A break followed by more text, a break at the very end, and a NUL at the end. The third key
  // needs its length given: nine characters and the NUL make 10.
  for (const std::string& key : {std::string("sk-SECRET\r\nX-Evil: 1"), std::string("sk-SECRET\n"),
                                std::string("sk-SECRET\0", 10)}) {
    auto client = std::make_shared<ScriptedHttpClient>();
    FalStorageStore store(client, SecretString(key), "https://fal.test");
    auto url = value_of(*runtime, upload(store, "x", "f", "t/t"));
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().kind(), LlmError::Kind::Request);
    // The message names the header but does not quote its value, which would show the key.
    EXPECT_EQ(url.error().message(),
              "request failed: FalStorageStore: the value of header \"Authorization\" holds CR, LF "
              "or NUL");
    // The key is checked before the first request, so not even the slot is asked for.
    EXPECT_TRUE(client->requests().empty());
  }
}

// The media type later becomes a header of the PUT, yet it is checked before the POST. A check at
// the PUT would come after a slot had been requested.
TEST(FalStorageExchange, ControlCharacterInTheContentTypeSendsNothing) {
  auto runtime = make_runtime();
  auto client = std::make_shared<ScriptedHttpClient>();
  FalStorageStore store(client, SecretString(kKey), "https://fal.test");
  auto url = value_of(*runtime, upload(store, "x", "f", "image/png\r\nX-Evil: 1"));
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().message(),
            "invalid input: FalStorageStore: control character in file name or media type");
  EXPECT_TRUE(client->requests().empty());
}


// ---------------------------------------------------------------------------------------------
// The store's operations

//! Scripts one upload on the fake: the slot answer names "/up/{n}" on the fake and the file URL
//! "https://cdn.example/{n}".
void script_upload(FakeVendor& vendor, int n) {
  // The same path goes into the reply's upload_url and into the scripted PUT. If the two differed,
  // the PUT would find no reply.
  const std::string slot = "/up/" + std::to_string(n);
  vendor.reply("POST", "/storage/upload/initiate", 200,
               R"({"upload_url":")" + vendor.base_url() + slot +
                   R"(","file_url":"https://cdn.example/)" + std::to_string(n) + R"("})");
  vendor.reply("PUT", slot, 200, "");
}

ContentStream stream_of(std::deque<std::string> pieces) {
  std::deque<ContentStreamItem> items;
  // One item for each piece, in order. No pieces give a stream that ends at once, which differs
  // from one that yields an empty chunk.
  for (const auto& piece : pieces) items.push_back(chunk_item(piece));
  return scripted_stream(std::move(items));
}

// Runs each kind of body through put and checks the handle together with what went over the wire.
// Each row gets a fresh vendor, so request counts start at zero.
TEST(FakeVendorFalStorage, PutUploadsOrRecordsEachBody) {
  TempDir dir("vornek-stores");
  const std::string pdf_path = dir.file("report.pdf");
  write_file(pdf_path, bytes_of("%PDF-1.7 tiny"));
  // These two bytes are not valid UTF-8. The file can be opened under this name, but the name
  // cannot go into JSON, so the store has to fall back to upload.bin.
  const std::string odd_path = dir.file("\xff\xfe.dat");
  write_file(odd_path, bytes_of("plain data"));
  // Eight signature bytes that identify a PNG and two NULs, 10 in all. The length is given because
  // the literal would otherwise end at the first NUL.
  const std::string png("\x89PNG\r\n\x1a\n\0\0", 10);

  struct Row {
    const char* label;
    // A function instead of a body, so that put receives a fresh one. A stream can be read just
    // once, and a body stored in a const row could not be moved out.
    std::function<ContentBody()> body;
    ContentHint hint;
    std::optional<std::string> upload_name;  //!< none: nothing is uploaded
    // Expected twice: as content_type in the POST and as the Content-Type header of the PUT.
    std::string upload_type;
    std::string uploaded;
    ContentHandle handle;  //!< `id` "UP" stands for the fresh file URL
  };
  // Uploaded bodies are measured: a hint of 999 for ten bytes still gives 10. A URL is not
  // fetched, so its hinted 77 stands. When neither hint nor content gives a media type,
  // octet-stream is sent but the handle's mime_type stays empty. The kind can also come from a
  // name: "s.txt" makes a Document and "clip.mp4" a Video, both without a media type in the
  // handle.
  const Row rows[] = {
      {"bytes, empty hint: detected, named upload.bin",
       [&] { return ContentBody(BytesBody{bytes_of(png)}); }, ContentHint{}, "upload.bin",
       "image/png", png,
       ContentHandle{.id = "UP", .kind = ContentKind::Image, .mime_type = "image/png",
                     .byte_size = 10}},
      {"bytes, nothing detected: octet-stream, no media type",
       [&] { return ContentBody(BytesBody{bytes_of("plain")}); }, ContentHint{}, "upload.bin",
       "application/octet-stream", "plain",
       ContentHandle{.id = "UP", .kind = ContentKind::Other, .byte_size = 5}},
      {"bytes with the hint's type and name",
       [&] { return ContentBody(BytesBody{bytes_of("xyz")}); },
       ContentHint{.mime_type = "image/png", .display_name = "a.png"}, "a.png", "image/png", "xyz",
       ContentHandle{.id = "UP", .kind = ContentKind::Image, .mime_type = "image/png",
                     .byte_size = 3, .display_name = "a.png"}},
      {"bytes: the hint's kind wins, the detected type still serves",
       [&] { return ContentBody(BytesBody{bytes_of(png)}); },
       ContentHint{.kind_hint = ContentKind::Data, .byte_size = 999}, "upload.bin", "image/png",
       png,
       ContentHandle{.id = "UP", .kind = ContentKind::Data, .mime_type = "image/png",
                     .byte_size = 10}},
      {"local file: its name uploads and shows",
       [&] { return ContentBody(LocalPathBody{pdf_path}); }, ContentHint{}, "report.pdf",
       "application/pdf", "%PDF-1.7 tiny",
       ContentHandle{.id = "UP", .kind = ContentKind::Document, .mime_type = "application/pdf",
                     .byte_size = 13, .display_name = "report.pdf"}},
      {"local file whose name is not UTF-8: upload.bin names and shows it",
       [&] { return ContentBody(LocalPathBody{odd_path}); }, ContentHint{}, "upload.bin",
       "application/octet-stream", "plain data",
       ContentHandle{.id = "UP", .kind = ContentKind::Other, .byte_size = 10,
                     .display_name = "upload.bin"}},
      {"stream: collected, then stored as bytes",
       [&] { return ContentBody(StreamBody{stream_of({"ab", "cd"}), 4}); },
       ContentHint{.display_name = "s.txt"}, "s.txt", "application/octet-stream", "abcd",
       ContentHandle{.id = "UP", .kind = ContentKind::Document, .byte_size = 4,
                     .display_name = "s.txt"}},
      {"empty stream: zero bytes uploaded",
       [&] { return ContentBody(StreamBody{stream_of({}), std::nullopt}); }, ContentHint{},
       "upload.bin", "application/octet-stream", "",
       ContentHandle{.id = "UP", .kind = ContentKind::Other, .byte_size = 0}},
      {"URL: recorded, nothing sent",
       [&] { return ContentBody(UrlBody{"https://x.test/clip.mp4"}); },
       ContentHint{.byte_size = 77}, std::nullopt, "", "",
       ContentHandle{.id = "https://x.test/clip.mp4", .kind = ContentKind::Video,
                     .byte_size = 77}},
      {"fal provider file: kind other without a hint",
       [&] { return ContentBody(ProviderFileBody{ProviderId::Fal, "fal-file-1"}); },
       ContentHint{}, std::nullopt, "", "",
       ContentHandle{.id = "fal-file-1", .kind = ContentKind::Other}},
  };
  auto runtime = make_runtime();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    FakeVendor vendor;
    // Scripted only where an upload is expected. The other rows must work without a reply.
    if (row.upload_name) script_upload(vendor, 1);
    FalStorageStore store(real_client(), SecretString(kKey), vendor.base_url());
    auto handle = run(*runtime, store.put(row.body(), row.hint));
    const auto requests = vendor.requests();
    ASSERT_TRUE(handle) << handle.error().message();
    // A copy, because the rows are const. "UP" becomes the file URL that script_upload gives for
    // number 1.
    ContentHandle expected = row.handle;
    if (expected.id == "UP") expected.id = "https://cdn.example/1";
    EXPECT_EQ(*handle, expected);
    if (!row.upload_name) {
      EXPECT_TRUE(requests.empty());
      continue;
    }
    ASSERT_EQ(requests.size(), 2u);
    // Compared as parsed JSON, since the exact text of this body is already fixed by the first
    // upload test.
    EXPECT_EQ(nlohmann::json::parse(requests[0].body),
              (nlohmann::json{{"file_name", *row.upload_name},
                              {"content_type", row.upload_type}}));
    EXPECT_EQ(requests[0].header("Authorization"), "Key sk-SECRET-123");
    EXPECT_EQ(requests[1].method, "PUT");
    EXPECT_EQ(requests[1].target, "/up/1");
    EXPECT_EQ(requests[1].header("Authorization"), std::nullopt);
    EXPECT_EQ(requests[1].header("Content-Type"), row.upload_type);
    EXPECT_EQ(requests[1].body, row.uploaded);
  }
}

// Three ways to fail before the first request: a file of another provider, a file that cannot be
// read, and a stream that breaks. The client has no replies scripted, and one check at the end
// covers all three.
TEST(FalStorageStore, PutFailuresSendNothing) {
  auto runtime = make_runtime();
  auto client = std::make_shared<ScriptedHttpClient>();
  FalStorageStore store(client, SecretString(kKey), "https://fal.test");
  TempDir dir("vornek-stores");
  const std::string missing = dir.file("missing.bin");

  auto other = run(*runtime, store.put(ProviderFileBody{ProviderId::OpenAi, "file-1"}, {}));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind(), LlmError::Kind::InvalidInput);
  EXPECT_EQ(other.error().message(),
            "invalid input: FalStorageStore: cannot accept ProviderFile for provider OpenAi; only "
            "ProviderId::Fal is supported");

  // The message names the path and ends with the system's own text for a missing file.
  auto unread = run(*runtime, store.put(LocalPathBody{missing}, {}));
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().message(), "request failed: FalStorageStore: failed to read local "
                                      "file '" + missing + "': No such file or directory");

  // A chunk error ends the collection with that error; nothing is uploaded.
  std::deque<ContentStreamItem> items;
  // One good chunk comes before the error. Its bytes must be dropped rather than uploaded as a
  // shortened file.
  items.push_back(chunk_item("ab"));
  items.push_back(ContentStreamItem(std::unexpected(LlmError::caller("source broke"))));
  auto broken = run(*runtime, store.put(StreamBody{scripted_stream(std::move(items))}, {}));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "caller error: source broke");
  EXPECT_TRUE(client->requests().empty());
}

// The id is neither parsed nor looked up, so text that is no URL comes back unchanged inside a
// UrlSource. Only the fetches examine the scheme.
TEST(FalStorageStore, ResolveAnswersTheIdAsItIs) {
  auto runtime = make_runtime();
  auto client = std::make_shared<ScriptedHttpClient>();
  FalStorageStore store(client, SecretString(kKey), "https://fal.test");
  for (const std::string id : {"https://cdn.example/1", "not a url", "file:///etc/passwd"}) {
    auto source = run(*runtime, store.resolve(ContentHandle{.id = id}));
    ASSERT_TRUE(source);
    ASSERT_TRUE(std::holds_alternative<UrlSource>(*source));
    EXPECT_EQ(std::get<UrlSource>(*source).url, id);
  }
  EXPECT_TRUE(client->requests().empty());
}

TEST(FakeVendorFalStorage, FetchesArePlainGetsWithoutTheKey) {
  FakeVendor vendor;
  auto runtime = make_runtime();
  vendor.reply("GET", "/files/a.bin", 200, std::string("\0\x01\x02", 3));
  nlohmann::json chunks;
  chunks["status"] = 200;
  chunks["chunks"] = nlohmann::json::array({"cGll", "ZWNlcw=="});  // "pie", "eces"
  vendor.reply("GET", "/files/b.bin", chunks);
  // Two replies for one target are used up in order: the first goes to fetch_bytes, the second to
  // fetch_stream.
  vendor.reply("GET", "/files/gone", 404, "no such file \xff");
  vendor.reply("GET", "/files/gone", 404, "never read");
  // The base URL plays no part in a fetch. The handle's id is the full address, so the requests
  // reach the vendor although the store was given another host.
  FalStorageStore store(real_client(), SecretString(kKey), "https://unused.test");
  const std::string base = vendor.base_url();

  auto bytes = run(*runtime, store.fetch_bytes(ContentHandle{.id = base + "/files/a.bin"}));
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(*bytes, bytes_of(std::string("\0\x01\x02", 3)));

  auto stream = run(*runtime, store.fetch_stream(ContentHandle{.id = base + "/files/b.bin"}));
  ASSERT_TRUE(stream) << stream.error().message();
  Drained drained = run(*runtime, drain(std::move(*stream)));
  EXPECT_FALSE(drained.error);
  // Only the joined bytes are compared, because the transport may cut a body at other places than
  // the vendor did.
  EXPECT_EQ(concat(drained.chunks), bytes_of("pieeces"));

  auto missing = run(*runtime, store.fetch_bytes(ContentHandle{.id = base + "/files/gone"}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), LlmError::Kind::Provider);
  // fetch_bytes quotes the failed reply's body, with its invalid byte replaced. fetch_stream
  // reports the status alone, so "never read" must not show up in its message further down.
  EXPECT_EQ(missing.error().message(), "fal error: FalStorageStore: fetch_bytes failed for '" +
                                           base + "/files/gone' (status 404): no such file "
                                                  "\xEF\xBF\xBD");
  EXPECT_FALSE(missing.error().get<LlmError::Provider>()->status);
  auto missing_stream =
      run(*runtime, store.fetch_stream(ContentHandle{.id = base + "/files/gone"}));
  ASSERT_FALSE(missing_stream);
  EXPECT_EQ(missing_stream.error().kind(), LlmError::Kind::Provider);
  EXPECT_EQ(missing_stream.error().message(),
            "fal error: FalStorageStore: fetch_stream failed for '" + base +
                "/files/gone' (status 404)");

  const auto requests = vendor.requests();
  // One GET for each of the four fetches, the failed ones included: nothing is retried and no slot
  // is requested.
  ASSERT_EQ(requests.size(), 4u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.header("Authorization"), std::nullopt);
  }
}

TEST(FakeVendorFalStorage, StreamReadErrorsAreWrapped) {
  auto runtime = make_runtime();
  FakeVendor vendor;
  nlohmann::json cut;
  cut["status"] = 200;
  // The reply announces 100 bytes and delivers two, so the drop is recognisable as an incomplete
  // body and not as its end.
  cut["headers"] = nlohmann::json::array({{"Content-Length", "100"}});
  cut["chunks"] = nlohmann::json::array({"YWI="});  // "ab", then the connection drops
  cut["cut"] = true;
  vendor.reply("GET", "/cut", cut);
  FalStorageStore store(real_client(), SecretString(kKey), "https://unused.test");
  auto stream = run(*runtime, store.fetch_stream(ContentHandle{.id = vendor.base_url() + "/cut"}));
  // The call itself succeeds because the status line and headers arrived. The failure comes later,
  // as an item of the stream.
  ASSERT_TRUE(stream) << stream.error().message();
  Drained drained = run(*runtime, drain(std::move(*stream)));
  ASSERT_TRUE(drained.error);
  EXPECT_EQ(drained.error->kind(), LlmError::Kind::Request);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test. The rest of the message comes from the transport and is not fixed here.
  EXPECT_EQ(drained.error->message().rfind("request failed: FalStorageStore: stream read error: ",
                                           0),
            0u)
      << drained.error->message();
  // The error has to be the last item: a reader may stop at it without missing anything.
  EXPECT_EQ(drained.items_after_error, 0);
}

// Handle ids come from JSON, tool arguments too: only an http(s) URL is ever fetched.
TEST(FalStorageStore, FetchesRefuseIdsThatAreNotWebUrls) {
  auto runtime = make_runtime();
  auto client = std::make_shared<ScriptedHttpClient>();
  FalStorageStore store(client, SecretString(kKey), "https://fal.test");
  for (const std::string id :
       {"file:///etc/passwd", "ftp://h/x", "/etc/passwd", "", "httpx://h", "http:/h"}) {
    SCOPED_TRACE(id);
    auto bytes = run(*runtime, store.fetch_bytes(ContentHandle{.id = id}));
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().kind(), LlmError::Kind::InvalidInput);
    EXPECT_EQ(bytes.error().message(),
              "invalid input: FalStorageStore: handle id is not an http(s) URL");
    auto stream = run(*runtime, store.fetch_stream(ContentHandle{.id = id}));
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().message(),
              "invalid input: FalStorageStore: handle id is not an http(s) URL");
  }
  // Both fetches refuse before they use the client, which has no reply scripted up to this point.
  EXPECT_TRUE(client->requests().empty());
  // Scheme letters in any case are a web URL.
  client->push(200, "ok");
  EXPECT_TRUE(run(*runtime, store.fetch_bytes(ContentHandle{.id = "HTTPS://cdn.test/x"})));
}

TEST(FalStorageStore, DeleteWarnsEveryTimeAndSendsNothing) {
  // Has to exist before the first removal, since it collects the events logged while it is alive.
  vornek::llm::testing::EventCapture capture("warn");
  auto runtime = make_runtime();
  auto client = std::make_shared<ScriptedHttpClient>();
  FalStorageStore store(client, SecretString(kKey), "https://fal.test");
  const std::string line =
      "WARN vornek_llm::content::stores::fal_storage FalStorageStore: delete is a no-op; fal.ai "
      "storage does not expose a delete endpoint in public APIs";
  // Two rounds, because a warning given only once per store or process would pass with a single
  // call. The removal still reports success each time.
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(run(*runtime, store.remove(ContentHandle{.id = "https://cdn.example/1"})));
  }
  // The exact list also rules out other events at this level.
  EXPECT_EQ(capture.take(), (std::vector<std::string>{line, line}));
  EXPECT_TRUE(client->requests().empty());
}

TEST(FalStorageStore, DebugTextRedactsTheKey) {
  auto client = std::make_shared<ScriptedHttpClient>();
  FalStorageStore store(client, SecretString(kKey), "https://fal.test");
  const std::string text = store.debug_string(vornek::common::DebugLayout::OneLine);
  // The client adds its own debug text, the key is replaced by a fixed word and the base URL is
  // shown in full.
  EXPECT_EQ(text, R"(FalStorageStore { client: ScriptedHttpClient, api_key: "<redacted>", )"
                  R"(base_url: "https://fal.test" })");
  EXPECT_EQ(text.find(kKey), std::string::npos);
}

// A whole-body fetch is bounded by the transport's limit for whole replies: a longer body fails
// with a text naming the limit instead of taking the process's memory.
TEST(FakeVendorFalStorage, FetchBytesPastTheTransportLimitFails) {
  FakeVendor vendor;
  auto runtime = make_runtime();
  nlohmann::json long_body;
  // The body is described as one MiB repeated 257 times, so the test does not have to build it.
  // That is 269484032 bytes against a limit of 268435456, which is 256 times 1048576.
  long_body["status"] = 200;
  long_body["repeat_base64"] = vornek::testing::fake_vendor_base64_encode(std::string(1 << 20, 'z'));
  long_body["repeat_times"] = 257;  // one MiB past 256 MiB
  vendor.reply("GET", "/big", long_body);
  HttpClientConfig config;
  // Longer than in real_client, so that the limit on the size ends the transfer and not the limit
  // on time.
  config.request_timeout = 60s;
  FalStorageStore store(DefaultHttpClient::from_config(config), SecretString(kKey),
                        "https://unused.test");
  // 257 MiB through loopback: a few seconds in an optimised build, far longer under
  // ThreadSanitizer, so the wait is sized for the transfer rather than the usual ten seconds.
  auto fetching = vornek::runtime::testing::finish(
      vornek::runtime::spawn(*runtime,
                             store.fetch_bytes(ContentHandle{.id = vendor.base_url() + "/big"})),
      std::chrono::minutes(3));
  // Two results are nested here: the outer one says whether the fetch finished within three
  // minutes, the inner one what it returned.
  ASSERT_TRUE(fetching);
  // A reference, so a body that was wrongly accepted would not be copied as well.
  auto& bytes = *fetching;
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().kind(), LlmError::Kind::Request);
  EXPECT_EQ(bytes.error().message(),
            "request failed: the response body is longer than 268435456 bytes");
}

// A stream body is collected in memory before the upload: past the limit it fails, naming it.
TEST(FalStorageStore, CollectingAStreamIsBounded) {
  auto runtime = make_runtime();
  struct Row {
    const char* label;
    std::deque<std::string> pieces;
    bool fits;
  };
  // With a limit of 5, "abc" and "de" fit exactly, while "abc" and "def" make 6 and fail at the
  // second chunk. The third row shows that a first chunk is measured too.
  const Row rows[] = {
      {"exactly the limit", {"abc", "de"}, true},
      {"one byte over, in the last chunk", {"abc", "def"}, false},
      {"one chunk over", {"abcdef"}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // The stream declares a size of 1 GiB, far above the limit, yet the first row succeeds: the
    // bytes that arrive are counted and the declared size is not trusted. "Store" is the name put
    // in front of the error text.
    auto collected =
        run(*runtime, collect_stream(StreamBody{stream_of(row.pieces), 1u << 30}, 5, "Store"));
    if (row.fits) {
      ASSERT_TRUE(collected);
      EXPECT_EQ(collected->size(), 5u);
      continue;
    }
    ASSERT_FALSE(collected);
    EXPECT_EQ(collected.error().kind(), LlmError::Kind::Request);
    EXPECT_EQ(collected.error().message(),
              "request failed: Store: stream body larger than 5 bytes");
  }
  // 256 MiB, the same number the transport names when a whole reply is too long.
  EXPECT_EQ(FalStorageStore::kMaxStreamBodyBytes, 268435456u);
}

}  // namespace fal_storage_test
