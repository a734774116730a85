// The provider file stores through the real HTTP client against the fake vendor server: the
// bytes that reach the wire, streamed and cut downloads, and ids that must stay one path segment.
#include <gtest/gtest.h>

#include <asio/awaitable.hpp>

#include "../../fake_vendor/fake_vendor.hpp"
#include "../../runtime/async_support.hpp"
#include "llm/http/default_http_client.hpp"
#include "llm/stores/anthropic_files_store.hpp"
#include "llm/stores/gemini_files_store.hpp"
#include "llm/stores/openai_files_store.hpp"
#include "store_test_support.hpp"

namespace provider_files_fake_vendor_test {

using namespace std::chrono_literals;
using namespace std::string_literals;
using namespace vornek::llm;
using vornek::common::SecretString;
using vornek::llm::store_testing::bytes_of;
using vornek::llm::store_testing::concat;
using vornek::llm::store_testing::drain;
using vornek::runtime::testing::make_runtime;
using vornek::runtime::testing::value_of;
using vornek::testing::fake_vendor_base64_encode;
using vornek::testing::FakeRequest;
using vornek::testing::FakeVendor;

// Some expectations below spell this value out, such as the Bearer headers, so a change here must
// be made there too.
constexpr const char* kKey = "sk-SECRET-123";
//! The first bytes of a PNG file: enough for detection.
const std::string kPngBytes = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

// The limit leaves ample room for the chunked replies, whose pieces come 200 ms apart by default.
std::shared_ptr<HttpClient> real_client() {
  HttpClientConfig config;
  config.request_timeout = 10s;
  return DefaultHttpClient::from_config(config);
}

//! The headers the store chose, in order: those curl adds itself are left out.
std::vector<std::pair<std::string, std::string>> chosen_headers(const FakeRequest& request) {
  std::vector<std::pair<std::string, std::string>> chosen;
  for (const auto& [name, value] : request.headers) {
    // Names are compared with their exact case, so "host" would be kept and fail the comparison. A
    // store that set one of these headers itself would go unnoticed.
    if (name == "Host" || name == "Accept" || name == "Content-Length" || name == "Expect" ||
        name == "User-Agent" || name == "Accept-Encoding")
      continue;
    chosen.emplace_back(name, value);
  }
  return chosen;
}

//! The boundary named by a multipart Content-Type.
std::string boundary_of(const FakeRequest& request) {
  // A missing header becomes an empty string, which then gives an empty boundary; the length
  // checks in the tests catch that.
  const std::string type = request.header("Content-Type").value_or("");
  const auto at = type.find("boundary=");
  // The 9 is the length of "boundary=". Everything after it is taken, so the boundary has to be
  // the last parameter and unquoted.
  return at == std::string::npos ? "" : type.substr(at + 9);
}

//! A reply whose body comes in `chunks`, `delay_ms` apart, optionally cut off after them.
nlohmann::json chunked_reply(const std::vector<std::string>& chunks, bool cut, int delay_ms = 200) {
  nlohmann::json reply;
  reply["status"] = 200;
  // Calling array() keeps this a list of [name, value] pairs; a bare brace list holding one such
  // pair would turn into a JSON object.
  reply["headers"] = nlohmann::json::array({{"Content-Type", "application/octet-stream"}});
  reply["chunks"] = nlohmann::json::array();
  // Base64 carries arbitrary bytes through the JSON reply, since a JSON string has to be valid
  // UTF-8.
  for (const auto& c : chunks) reply["chunks"].push_back(fake_vendor_base64_encode(c));
  reply["cut"] = cut;
  reply["chunk_delay_ms"] = delay_ms;
  return reply;
}

// Only the whole key is looked for; a shortened form of it in the message would pass.
void expect_no_key(const LlmError& error) {
  EXPECT_EQ(error.message().find(kKey), std::string::npos) << error.message();
}

// The tests here follow one pattern: script the vendor's replies, run the store calls, then read
// back the recorded requests, which are in the order they were sent.
TEST(FakeVendorGeminiFiles, UploadOnTheWireThenDelete) {
  FakeVendor vendor;
  auto runtime = make_runtime();
  const std::string uri = vendor.base_url() + "/v1beta/files/abc-123";
  // The uri in this reply becomes the id of the handle, and the later delete derives its path from
  // it. The size comes as the string "16" but must end up as a number in the handle.
  vendor.reply("POST", "/upload/v1beta/files?uploadType=multipart", 200,
               R"({"file":{"name":"files/abc-123","uri":")" + uri +
                   R"(","mimeType":"image/png","sizeBytes":"16"}})");
  // A 404 on delete counts as success, because the file being gone is the result the caller
  // wanted.
  vendor.reply("DELETE", "/v1beta/files/abc-123", 404, "already gone");
  // The extra slash must be trimmed, or the targets below would start with two.
  GeminiFilesStore store(real_client(), SecretString(kKey), vendor.base_url() + "/");

  // No mime_type is passed, yet the content part is sent as image/png, so the store has to work
  // out the type before it uploads.
  auto handle = value_of(*runtime, store.put(BytesBody{bytes_of(kPngBytes)},
                                             {.display_name = "caf\xC3\xA9 \"1\".png"}));
  ASSERT_TRUE(handle) << handle.error().message();
  EXPECT_EQ(*handle, (ContentHandle{.id = uri,
                                    .kind = ContentKind::Image,
                                    .mime_type = "image/png",
                                    .byte_size = 16,
                                    .display_name = "caf\xC3\xA9 \"1\".png"}));
  EXPECT_TRUE(value_of(*runtime, store.remove(*handle)));

  const auto requests = vendor.requests();
  // An ASSERT, because the lines below index into the list.
  ASSERT_EQ(requests.size(), 2u);
  const FakeRequest& upload = requests[0];
  EXPECT_EQ(upload.method, "POST");
  EXPECT_EQ(upload.target, "/upload/v1beta/files?uploadType=multipart");
  const std::string boundary = boundary_of(upload);
  // The boundary is random, so it is read from the header and used to build the expected body.
  // Checking its length first, prefix plus 32 digits, keeps an empty or cut one from passing.
  ASSERT_EQ(boundary.size(), std::string("----vornek-gemini-").size() + 32);
  EXPECT_EQ(
      chosen_headers(upload),
      (std::vector<std::pair<std::string, std::string>>{
          {"x-goog-api-key", kKey}, {"Content-Type", "multipart/related; boundary=" + boundary}}));
  // The joined text is a std::string, so the NUL bytes in kPngBytes are compared as well and do
  // not end it early.
  EXPECT_EQ(upload.body, "--" + boundary +
                             "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n"
                             "{\"file\":{\"display_name\":\"caf\xC3\xA9 \\\"1\\\".png\"}}\r\n"
                             "--" +
                             boundary + "\r\nContent-Type: image/png\r\n\r\n" + kPngBytes +
                             "\r\n--" + boundary + "--\r\n");
  // The fake vendor's own parse of the body is a second check: the delimiters have to split it
  // into exactly two parts, whatever the string comparison says.
  const auto& parts = upload.multipart.at("parts");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(upload.multipart.at("kind"), "related");
  EXPECT_EQ(parts[1].at("headers"), nlohmann::json::parse(R"([["Content-Type","image/png"]])"));
  EXPECT_EQ(
      vornek::testing::fake_vendor_base64_decode(parts[1].at("body_base64").get<std::string>()),
      kPngBytes);
  // This is the CRLF the Gemini body has after its closing delimiter.
  EXPECT_EQ(upload.multipart.at("epilogue"), "\r\n");

  EXPECT_EQ(requests[1].method, "DELETE");
  EXPECT_EQ(requests[1].target, "/v1beta/files/abc-123");
  EXPECT_EQ(chosen_headers(requests[1]),
            (std::vector<std::pair<std::string, std::string>>{{"x-goog-api-key", kKey}}));
  EXPECT_EQ(requests[1].body, "");
  // The key belongs in the header only, never in a path or query.
  for (const auto& r : requests) EXPECT_EQ(r.target.find(kKey), std::string::npos);
}

TEST(FakeVendorGeminiFiles, FailuresOverTheWire) {
  FakeVendor vendor;
  auto runtime = make_runtime();
  // The header comes twice in different case. The value 2.5 is used, 2.5 s being 2500 ms, and the
  // 9 is not; fractions of a second must survive the parsing.
  vendor.reply("POST", "*", 429, "", {{"Retry-After", "2.5"}, {"retry-after", "9"}});
  // Replies for the same method and pattern are used up in order: the first delete gets the 403,
  // the second the 500.
  vendor.reply("DELETE", "*", 403, "denied");
  vendor.reply("DELETE", "*", 500, "{\"error\":{\"message\":\"echo sk-SECRET-123? no\"}}");
  GeminiFilesStore store(real_client(), SecretString(kKey), vendor.base_url());
  auto limited = value_of(*runtime, store.put(BytesBody{bytes_of("x")}, {}));
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().message(), "rate limited: retry after 2500ms");
  // A bare "files/x" works as an id just as the full uri does in the test above.
  auto denied = value_of(*runtime, store.remove({.id = "files/x"}));
  ASSERT_FALSE(denied);
  // A 403 is reported as failed authentication with a fixed text, and the vendor's "denied" is not
  // part of it.
  EXPECT_EQ(denied.error().message(),
            "authentication failed: GeminiFilesStore: authentication failed");
  expect_no_key(denied.error());
  auto failed = value_of(*runtime, store.remove({.id = "files/x"}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), LlmError::Kind::ProviderHttp);
  EXPECT_EQ(failed.error().get<LlmError::ProviderHttp>()->details->endpoint,
            vendor.base_url() + "/v1beta/files/x");
}

TEST(FakeVendorOpenAiFiles, UploadDownloadAndDelete) {
  FakeVendor vendor;
  auto runtime = make_runtime();
  vendor.reply("POST", "/v1/files", 200, R"({"id":"file-abc","object":"file","bytes":5})");
  const std::string content = "bin\0ary"s;
  // Two replies wait on the same path: fetch_bytes takes the first and fetch_stream the second, so
  // the order of those calls matters.
  vendor.reply("GET", "/v1/files/file-abc/content", 200, content);
  vendor.reply("GET", "/v1/files/file-abc/content",
               chunked_reply({"first ", "second ", "third"}, false));
  vendor.reply("DELETE", "/v1/files/file-abc", 404, "");
  // Here the version segment is part of the base URL, while the Gemini store adds its own. Both
  // trailing slashes must go for the targets to match "/v1/files".
  OpenAiFilesStore store(real_client(), SecretString(kKey), "user_data",
                         vendor.base_url() + "/v1//");

  auto handle =
      value_of(*runtime, store.put(BytesBody{bytes_of("hello")},
                                   {.mime_type = "text/plain", .display_name = "q\\\"t.txt"}));
  ASSERT_TRUE(handle) << handle.error().message();
  // The handle keeps the display name as the caller gave it; the escaping applies to the request
  // body alone. Text/plain is classed as Code.
  EXPECT_EQ(*handle, (ContentHandle{.id = "file-abc",
                                    .kind = ContentKind::Code,
                                    .mime_type = "text/plain",
                                    .byte_size = 5,
                                    .display_name = "q\\\"t.txt"}));
  auto whole = value_of(*runtime, store.fetch_bytes(*handle));
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(*whole, bytes_of(content));
  auto stream = value_of(*runtime, store.fetch_stream(*handle));
  ASSERT_TRUE(stream) << stream.error().message();
  auto drained = value_of(*runtime, drain(std::move(*stream)));
  EXPECT_FALSE(drained.error);
  // Calling front() on an empty vector is undefined, so the test has to stop here when nothing
  // came.
  ASSERT_FALSE(drained.chunks.empty());
  // Pieces 200 ms apart: the first is handed on before the rest exists.
  EXPECT_EQ(drained.chunks.front(), bytes_of("first "));
  // Where the later pieces are split depends on the network and the client, so only their joined
  // content is compared.
  EXPECT_EQ(concat(drained.chunks), bytes_of("first second third"));
  EXPECT_TRUE(value_of(*runtime, store.remove(*handle)));

  const auto requests = vendor.requests();
  // One upload, two downloads and one delete.
  ASSERT_EQ(requests.size(), 4u);
  const FakeRequest& upload = requests[0];
  const std::string boundary = boundary_of(upload);
  ASSERT_EQ(boundary.size(), std::string("----VornekBoundary").size() + 32);
  EXPECT_EQ(chosen_headers(upload),
            (std::vector<std::pair<std::string, std::string>>{
                {"Authorization", "Bearer sk-SECRET-123"},
                {"Content-Type", "multipart/form-data; boundary=" + boundary}}));
  // The name q\"t.txt goes out as q\\\"t.txt, and the purpose part comes before the file part.
  EXPECT_EQ(upload.body, "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"purpose\"\r\n\r\n"
                             "user_data\r\n--" +
                             boundary +
                             "\r\nContent-Disposition: form-data; name=\"file\"; "
                             "filename=\"q\\\\\\\"t.txt\"\r\nContent-Type: text/plain\r\n\r\n"
                             "hello\r\n--" +
                             boundary + "--\r\n");
  EXPECT_EQ(upload.multipart.at("kind"), "form-data");
  EXPECT_EQ(upload.multipart.at("parts").size(), 2u);
  // Requests without a body must carry the authorization and nothing else, in particular no
  // Content-Type.
  for (std::size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(chosen_headers(requests[i]), (std::vector<std::pair<std::string, std::string>>{
                                               {"Authorization", "Bearer sk-SECRET-123"}}));
  }
  EXPECT_EQ(requests[3].method, "DELETE");
  EXPECT_EQ(requests[3].target, "/v1/files/file-abc");
}

TEST(FakeVendorOpenAiFiles, CutDownloadEndsWithARequestError) {
  FakeVendor vendor;
  auto runtime = make_runtime();
  // Three replies wait on one path and are used in this order by the three calls below: a cut
  // stream, a 401 and a 500.
  vendor.reply("GET", "/files/f/content", chunked_reply({"partial "}, true));
  vendor.reply("GET", "/files/f/content", 401, "");
  vendor.reply("GET", "/files/f/content", 500, "not read");
  // The base URL has no version segment here, so the targets have none either: the store adds only
  // "/files/...".
  OpenAiFilesStore store(real_client(), SecretString(kKey), "assistants", vendor.base_url());
  auto stream = value_of(*runtime, store.fetch_stream({.id = "f"}));
  // Opening succeeds because the 200 status arrives before the cut; the failure can only show
  // while the stream is read.
  ASSERT_TRUE(stream) << stream.error().message();
  auto drained = value_of(*runtime, drain(std::move(*stream)));
  // Bytes received before the cut still reach the reader, and the error follows them as the last
  // item.
  EXPECT_EQ(concat(drained.chunks), bytes_of("partial "));
  ASSERT_TRUE(drained.error);
  EXPECT_EQ(drained.items_after_error, 0);
  EXPECT_EQ(drained.error->kind(), LlmError::Kind::Request) << drained.error->message();

  auto denied = value_of(*runtime, store.fetch_bytes({.id = "f"}));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(),
            "authentication failed: OpenAiFilesStore: authentication failed");
  // A bad status makes fetch_stream itself fail, so the caller gets no stream to drain.
  auto failed = value_of(*runtime, store.fetch_stream({.id = "f"}));
  ASSERT_FALSE(failed);
  // The message ends right after the colon: the reply's body, "not read", does not appear in it.
  EXPECT_EQ(failed.error().message(),
            "openai HTTP 500 at " + vendor.base_url() + "/files/f/content: ");
}

TEST(FakeVendorOpenAiFiles, IdsStayOnePathSegment) {
  FakeVendor vendor;
  auto runtime = make_runtime();
  // The wildcard answers whatever target arrives, so a wrongly built path shows up in the
  // comparisons below and not as an unmatched request.
  vendor.reply("DELETE", "*", 200, "{}");
  vendor.reply("GET", "*", 200, "x");
  OpenAiFilesStore store(real_client(), SecretString(kKey), "user_data", vendor.base_url() + "/v1");
  // Unencoded, this id would give /v1/files/../x, which folds to /v1/x, a different resource.
  EXPECT_TRUE(value_of(*runtime, store.remove({.id = "../x"})));
  EXPECT_TRUE(value_of(*runtime, store.fetch_bytes({.id = ".."})));
  const auto requests = vendor.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/v1/files/..%2Fx");
  // The encoded dots must arrive as written. Folded away, the request would go to /v1/content.
  EXPECT_EQ(requests[1].target, "/v1/files/%2E%2E/content");
}

TEST(FakeVendorAnthropicFiles, UploadDownloadAndDelete) {
  FakeVendor vendor;
  auto runtime = make_runtime();
  vendor.reply(
      "POST", "/v1/files", 200,
      R"({"id":"file_011","type":"file","filename":"theirs","mime_type":"image/png","size_bytes":16})");
  vendor.reply("GET", "/v1/files/file_011/content", 200, kPngBytes);
  // Both pieces are sent before the connection is cut, so the reader should get "abcdef" and then
  // an error.
  vendor.reply("GET", "/v1/files/file_011/content", chunked_reply({"abc", "def"}, true));
  vendor.reply("DELETE", "/v1/files/file_011", 404, "");
  auto client = real_client();
  AnthropicFilesStore store(client, SecretString(kKey), vendor.base_url() + "/v1/");

  auto handle = value_of(
      *runtime, store.put(BytesBody{bytes_of(kPngBytes)}, {.display_name = "say \"hi\".png"}));
  ASSERT_TRUE(handle) << handle.error().message();
  // The caller's name wins over the "theirs" in the vendor's reply.
  EXPECT_EQ(handle->display_name, "say \"hi\".png");
  EXPECT_EQ(handle->byte_size, 16u);
  auto whole = value_of(*runtime, store.fetch_bytes(*handle));
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(*whole, bytes_of(kPngBytes));
  auto stream = value_of(*runtime, store.fetch_stream(*handle));
  ASSERT_TRUE(stream) << stream.error().message();
  auto drained = value_of(*runtime, drain(std::move(*stream)));
  EXPECT_EQ(concat(drained.chunks), bytes_of("abcdef"));
  ASSERT_TRUE(drained.error);
  EXPECT_EQ(drained.items_after_error, 0);
  // A cut stream surfaces here as a Completion error, while the OpenAI store reports the same
  // event as a Request error. Code that handles both stores has to expect either kind.
  EXPECT_EQ(drained.error->kind(), LlmError::Kind::Completion);
  EXPECT_TRUE(drained.error->message().starts_with("completion error: stream error: "))
      << drained.error->message();

  // Another store object, same key and URL: the handle means nothing there, and nothing is sent.
  AnthropicFilesStore other(client, SecretString(kKey), vendor.base_url() + "/v1");
  // The expected text is built from the handle's own id, so the test does not depend on what ids
  // the store gives out.
  const std::string not_found =
      "request failed: internal: AnthropicFilesStore: handle '" + handle->id + "' not found";
  auto resolved = value_of(*runtime, other.resolve(*handle));
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().message(), not_found);
  auto other_bytes = value_of(*runtime, other.fetch_bytes(*handle));
  EXPECT_EQ(other_bytes.error().message(), not_found);
  auto other_stream = value_of(*runtime, other.fetch_stream(*handle));
  EXPECT_EQ(other_stream.error().message(), not_found);
  auto other_metadata = value_of(*runtime, other.metadata(*handle));
  EXPECT_EQ(other_metadata.error().message(), not_found);
  // Removing a handle this store does not know succeeds without a request, unlike the four calls
  // above, which fail.
  EXPECT_TRUE(value_of(*runtime, other.remove(*handle)));

  // The vendor answers 404, which counts as removed, and the store then forgets the handle:
  // resolving it fails with the same text as in the other store.
  EXPECT_TRUE(value_of(*runtime, store.remove(*handle)));
  auto gone = value_of(*runtime, store.resolve(*handle));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), not_found);

  const auto requests = vendor.requests();
  // Both stores talk to the same vendor, so a total of four proves that the five calls on the
  // second store sent nothing.
  ASSERT_EQ(requests.size(), 4u);
  const FakeRequest& upload = requests[0];
  const std::string boundary = boundary_of(upload);
  ASSERT_EQ(boundary.size(), std::string("----vornek-boundary-").size() + 32);
  // Shared by all four requests. The comparison covers order as well, so the upload's Content-Type
  // has to come after these three.
  const std::vector<std::pair<std::string, std::string>> auth = {
      {"x-api-key", kKey},
      {"anthropic-version", "2023-06-01"},
      {"anthropic-beta", "files-api-2025-04-14"}};
  auto with_type = auth;
  with_type.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
  EXPECT_EQ(chosen_headers(upload), with_type);
  // The quotes in the file name go out without backslashes, unlike in the OpenAI form, and there
  // is no purpose part, so the vendor counts one part.
  EXPECT_EQ(upload.body, "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"file\"; "
                             "filename=\"say \"hi\".png\"\r\nContent-Type: image/png\r\n\r\n" +
                             kPngBytes + "\r\n--" + boundary + "--\r\n");
  EXPECT_EQ(upload.multipart.at("parts").size(), 1u);
  for (std::size_t i = 1; i < requests.size(); ++i) EXPECT_EQ(chosen_headers(requests[i]), auth);
  EXPECT_EQ(requests[3].method, "DELETE");
  EXPECT_EQ(requests[3].target, "/v1/files/file_011");
}

TEST(FakeVendorAnthropicFiles, ProviderFileIdsStayOnePathSegment) {
  FakeVendor vendor;
  auto runtime = make_runtime();
  vendor.reply("DELETE", "*", 200, "{}");
  AnthropicFilesStore store(real_client(), SecretString(kKey), vendor.base_url() + "/v1");
  // Putting a file the provider already holds only makes a handle for its id. Nothing is uploaded,
  // which is why the delete is the single request below.
  auto handle =
      value_of(*runtime, store.put(ProviderFileBody{ProviderId::Anthropic, "../models/x"}, {}));
  ASSERT_TRUE(handle);
  EXPECT_TRUE(value_of(*runtime, store.remove(*handle)));
  const auto requests = vendor.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Both slashes in "../models/x" become %2F, so the delete cannot reach a path outside
  // /v1/files/.
  EXPECT_EQ(requests[0].target, "/v1/files/..%2Fmodels%2Fx");
}

TEST(FakeVendorProviderFiles, ControlCharactersSendNothing) {
  FakeVendor vendor;
  auto runtime = make_runtime();
  auto client = real_client();
  OpenAiFilesStore openai(client, SecretString(kKey), "user_data", vendor.base_url());
  AnthropicFilesStore anthropic(client, SecretString(kKey), vendor.base_url());
  GeminiFilesStore gemini(client, SecretString(kKey), vendor.base_url());
  // In a part header a CR or LF would end the line, and the rest of the value would be read as a
  // new header. The three calls cover a lone CR and a CRLF in the name, and a CR in the mime type.
  auto o = value_of(*runtime, openai.put(BytesBody{bytes_of("x")}, {.display_name = "a\rb"}));
  auto a = value_of(*runtime, anthropic.put(BytesBody{bytes_of("x")}, {.display_name = "a\r\nb"}));
  auto g = value_of(*runtime, gemini.put(BytesBody{bytes_of("x")}, {.mime_type = "a/b\r"}));
  for (const auto* result : {&o, &a, &g}) {
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().kind(), LlmError::Kind::InvalidInput);
  }
  // The refusal has to come before any connection is used: an InvalidInput error alone would not
  // show that nothing was sent.
  EXPECT_TRUE(vendor.requests().empty());
}

}  // namespace provider_files_fake_vendor_test
