/*
 * Checks how the in-memory store turns each kind of body into a handle, and what the handle gives
 * back. The fixture runs every put to its end on its own runtime, and the handle returned then
 * goes into resolve, metadata, the fetch calls or remove. Bytes and streams are kept inline and
 * can be fetched; URLs, local paths and provider files are kept as references, which resolve hands
 * back but fetching refuses. The tests also cover unknown ids, a stream that breaks off, puts
 * running side by side and the debug text.
 */
#include "llm/stores/in_memory_content_store.hpp"

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <limits>
#include <set>

#include "runtime/task.hpp"
#include "store_test_support.hpp"

namespace in_memory_content_store_test {

namespace {

using namespace vornek::llm;
using namespace vornek::llm::store_testing;
using vornek::common::DebugLayout;

// Starts with the PNG signature, enough to be detected as image/png. Its length is the 12 in the
// expected sizes.
const Bytes kPng = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13};

// An id is the seven characters "vornek_" and 16 lower-case hex digits, 23 in all. The size is
// asserted first because the lines after it index into the string; a failure there leaves this
// helper, not the calling test.
void expect_store_id(const std::string& id) {
  ASSERT_EQ(id.size(), 23u) << id;
  EXPECT_EQ(id.substr(0, 7), "vornek_");
  for (char c : id.substr(7)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
  EXPECT_EQ(id[7 + 12], '4') << id;  // the UUID's version digit
}

// GoogleTest builds a new fixture for each test, so every test starts with an empty store and its
// own runtime.
class InMemoryStoreTest : public ::testing::Test {
 protected:
  std::expected<ContentHandle, LlmError> put(ContentBody body, ContentHint hint = {}) {
    return run(*runtime_, store_->put(std::move(body), std::move(hint)));
  }
  // For puts that must succeed. A failure is reported with the store's message, and a default
  // handle is returned so that the test can go on without reading a missing value.
  ContentHandle put_ok(ContentBody body, ContentHint hint = {}) {
    auto handle = put(std::move(body), std::move(hint));
    EXPECT_TRUE(handle.has_value()) << handle.error().message();
    return handle.value_or(ContentHandle{});
  }

  std::shared_ptr<vornek::runtime::Runtime> runtime_ = vornek::runtime::testing::make_runtime();
  std::shared_ptr<InMemoryContentStore> store_ = std::make_shared<InMemoryContentStore>();
};

TEST_F(InMemoryStoreTest, HandlesDescribeWhatWasPutByBodyAndHint) {
  struct Case {
    const char* name;
    // A function and not a ready body, because a stream can be read out only once; each case
    // builds its body when it is its turn.
    std::function<ContentBody()> body;
    ContentHint hint;
    ContentHandle expected;  // id ignored
  };
  // The cases fix which source wins. A kind hint beats everything; a media type given decides the
  // kind of bytes; without hints the bytes are detected, and then the display name helps. For
  // bytes the size is counted, so the hint of 5 gives way to 12, while a URL or provider file can
  // only take the hint's size.
  Case cases[] = {
      {"bytes detected, size counted, the hint's size ignored",
       [] { return BytesBody{kPng}; },
       ContentHint{.display_name = "pic", .byte_size = 5},
       {"", ContentKind::Image, "image/png", 12, "pic"}},
      {"bytes with a kind hint: nothing detected",
       [] { return BytesBody{kPng}; },
       ContentHint{.kind_hint = ContentKind::Document},
       {"", ContentKind::Document, std::nullopt, 12, std::nullopt}},
      {"bytes with a mime hint of a known kind",
       [] { return BytesBody{kPng}; },
       ContentHint{.mime_type = "audio/wav"},
       {"", ContentKind::Audio, "audio/wav", 12, std::nullopt}},
      {"bytes known by the display name only",
       [] { return BytesBody{bytes_of("plain")}; },
       ContentHint{.display_name = "notes.csv"},
       {"", ContentKind::Data, std::nullopt, 5, "notes.csv"}},
      {"stream collected, then detected as bytes",
       [] {
         // The twelve bytes are split six and six, so the first chunk ends inside the signature
         // and detection works only on the joined content. The second member is the largest 64-bit
         // number, yet the handle says 12: the size is that of the bytes collected.
         return StreamBody{
             scripted_stream(
                 {chunk_item(std::string(reinterpret_cast<const char*>(kPng.data()), 6)),
                  chunk_item(std::string(reinterpret_cast<const char*>(kPng.data()) + 6, 6))}),
             std::numeric_limits<std::uint64_t>::max()};
       },
       ContentHint{},
       {"", ContentKind::Image, "image/png", 12, std::nullopt}},
      {"url: the kind from its extension, no media type",
       [] { return UrlBody{"https://cdn.example/a/photo.png"}; },
       ContentHint{.byte_size = 77},
       {"", ContentKind::Image, std::nullopt, 77, std::nullopt}},
      {"url with a kind hint",
       [] { return UrlBody{"https://x/a.png"}; },
       ContentHint{.kind_hint = ContentKind::Other, .mime_type = "text/html"},
       {"", ContentKind::Other, "text/html", std::nullopt, std::nullopt}},
      {"local path: detected by its name, never opened",
       [] { return LocalPathBody{"/nonexistent/dir/report.pdf"}; },
       ContentHint{.display_name = "r"},
       {"", ContentKind::Document, std::nullopt, std::nullopt, "r"}},
      {"local path ending in ..: no name to detect by",
       [] { return LocalPathBody{"/tmp/x.pdf/.."}; },
       ContentHint{},
       {"", ContentKind::Other, std::nullopt, std::nullopt, std::nullopt}},
      {"provider file: other unless hinted",
       [] {
         return ProviderFileBody{ProviderId::Anthropic, "file_01"};
       },
       ContentHint{.mime_type = "application/pdf", .byte_size = 3},
       {"", ContentKind::Other, "application/pdf", 3, std::nullopt}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContentHandle handle = put_ok(c.body(), c.hint);
    expect_store_id(handle.id);
    // The id is different on every run, so it is copied over before the handles are compared as a
    // whole.
    c.expected.id = handle.id;
    EXPECT_EQ(handle, c.expected);
    // metadata answers the stored record, whatever the caller's handle says.
    ContentHandle edited = handle;
    // Only the id is left as it was. The answer must still be the stored kind and media type,
    // which shows that the record is found by id alone.
    edited.mime_type = "edited/type";
    edited.kind = ContentKind::Font;
    auto metadata = run(*runtime_, store_->metadata(edited));
    ASSERT_TRUE(metadata.has_value());
    // The outer parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(*metadata, (ContentMetadata{c.expected.kind, c.expected.mime_type,
                                          c.expected.byte_size, c.expected.display_name}));
  }
}

TEST_F(InMemoryStoreTest, ResolveGivesBackTheSourceOfEachBody) {
  struct Case {
    const char* name;
    std::function<ContentBody()> body;
    ImageSource source;
  };
  // Base64 turns three bytes into four characters and pads the rest. "abcd" leaves one byte over
  // and ends in "==", "ab" leaves two and ends in "=", and no bytes give an empty string, not an
  // error.
  Case cases[] = {
      {"bytes as padded base64", [] { return BytesBody{bytes_of("abcd")}; },
       Base64Source{"YWJjZA=="}},
      {"two bytes", [] { return BytesBody{bytes_of("ab")}; }, Base64Source{"YWI="}},
      {"empty bytes", [] { return BytesBody{}; }, Base64Source{""}},
      {"binary",
       [] {
         // The 24 bits split into the values 62, 63, 62, 63, which are "+/+/" in the standard
         // alphabet; the URL-safe one would give "-_-_".
         return BytesBody{{0xfb, 0xff, 0xbf}};
       },
       Base64Source{"+/+/"}},
      {"url", [] { return UrlBody{"https://x/y"}; }, UrlSource{"https://x/y"}},
      {"local path", [] { return LocalPathBody{"rel/a.txt"}; }, FileSource{"rel/a.txt"}},
      {"provider file",
       [] {
         return ProviderFileBody{ProviderId::Gemini, "files/1"};
       },
       ProviderFileSource{ProviderId::Gemini, "files/1"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContentHandle handle = put_ok(c.body());
    auto source = run(*runtime_, store_->resolve(handle));
    ASSERT_TRUE(source.has_value());
    EXPECT_EQ(*source, c.source);
  }
}

TEST_F(InMemoryStoreTest, FetchesOnlyInlineContent) {
  ContentHandle bytes = put_ok(BytesBody{bytes_of("hello")});
  EXPECT_EQ(run(*runtime_, store_->fetch_bytes(bytes)).value_or(Bytes{}), bytes_of("hello"));
  // The 2 is less than the five bytes that arrive, and all five are kept: that number does not cut
  // the content off.
  ContentHandle streamed =
      put_ok(StreamBody{scripted_stream({chunk_item("he"), chunk_item("llo")}), 2});
  EXPECT_EQ(run(*runtime_, store_->fetch_bytes(streamed)).value_or(Bytes{}), bytes_of("hello"));
  auto stream = run(*runtime_, store_->fetch_stream(streamed));
  ASSERT_TRUE(stream.has_value());
  // What was put as "he" and "llo" comes back as one chunk. The chunk borders of the source are
  // not kept.
  EXPECT_EQ(run(*runtime_, drain(std::move(*stream))).chunks,
            std::vector<Bytes>{bytes_of("hello")});

  const std::string refused =
      "unsupported: InMemoryContentStore::fetch_bytes only supports inline-bytes records; use a "
      "store that knows how to materialize URL / file / provider-file refs";
  // The path does not exist, yet the error is Unsupported and not a failed read: the refusal rests
  // on the kind of record.
  std::function<ContentBody()> references[] = {
      [] { return UrlBody{"https://x/a.png"}; },
      [] { return LocalPathBody{"/no/such/file"}; },
      [] {
        return ProviderFileBody{ProviderId::OpenAi, "file-1"};
      },
  };
  for (const auto& body : references) {
    ContentHandle handle = put_ok(body());
    auto fetched = run(*runtime_, store_->fetch_bytes(handle));
    ASSERT_FALSE(fetched.has_value());
    EXPECT_EQ(fetched.error().kind(), LlmError::Kind::Unsupported);
    EXPECT_EQ(fetched.error().message(), refused);
    // fetch_stream refuses with the very same text, which names fetch_bytes. A change to that
    // message shows in both.
    auto streamed_ref = run(*runtime_, store_->fetch_stream(handle));
    ASSERT_FALSE(streamed_ref.has_value());
    EXPECT_EQ(streamed_ref.error().message(), refused);
  }
}

TEST_F(InMemoryStoreTest, UnknownIdsAreNotFoundAndRemovingThemSucceeds) {
  // Has the form of a real id, with the 4 in the version place, but was not handed out by this
  // store. What fails is the lookup, not the form.
  const ContentHandle unknown{.id = "vornek_0000000000004000"};
  const std::string message =
      "request failed: internal: InMemoryContentStore: handle 'vornek_0000000000004000' not found";
  EXPECT_EQ(run(*runtime_, store_->resolve(unknown)).error().message(), message);
  EXPECT_EQ(run(*runtime_, store_->fetch_bytes(unknown)).error().message(), message);
  EXPECT_EQ(run(*runtime_, store_->metadata(unknown)).error().message(), message);
  EXPECT_EQ(run(*runtime_, store_->fetch_stream(unknown)).error().message(), message);
  // Removing is the exception among the calls: an unknown id counts as already removed, so a
  // repeated delete does no harm.
  EXPECT_TRUE(run(*runtime_, store_->remove(unknown)).has_value());

  ContentHandle handle = put_ok(BytesBody{bytes_of("x")});
  EXPECT_TRUE(run(*runtime_, store_->remove(handle)).has_value());
  EXPECT_FALSE(run(*runtime_, store_->resolve(handle)).has_value());
  // Another store object knows nothing of this one's handles.
  ContentHandle kept = put_ok(BytesBody{bytes_of("y")});
  InMemoryContentStore other;
  EXPECT_FALSE(run(*runtime_, other.resolve(kept)).has_value());
}

TEST_F(InMemoryStoreTest, AFailingStreamStoresNothingAndPassesItsErrorOn) {
  // Counts how often the scripted stream is asked for an item. Two chunks and the error make 3, so
  // the fourth item is not asked for once the error is seen.
  auto polls = std::make_shared<int>(0);
  auto failed = put(StreamBody{
      scripted_stream({chunk_item("a"), chunk_item("b"), std::unexpected(LlmError::timeout(1500)),
                       chunk_item("never read")},
                      polls),
      std::numeric_limits<std::uint64_t>::max()});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), LlmError::Kind::Timeout);
  EXPECT_EQ(failed.error().message(), "timed out after 1500ms");
  EXPECT_EQ(*polls, 3);
  // A length of 0 shows that "a" and "b", collected before the timeout, left no record behind.
  EXPECT_EQ(store_->debug_string(DebugLayout::OneLine),
            "InMemoryContentStore { inner: Mutex { len: 0, poisoned: false } }");
}

TEST_F(InMemoryStoreTest, SamePutsGiveDistinctIdsAlsoWhenConcurrent) {
  // The same content twice: two ids.
  ContentHandle a = put_ok(BytesBody{bytes_of("same")});
  ContentHandle b = put_ok(BytesBody{bytes_of("same")});
  EXPECT_NE(a.id, b.id);

  // All hundred puts are spawned before the first is waited for, so they can overlap.
  std::vector<vornek::runtime::JoinHandle<std::expected<ContentHandle, LlmError>>> tasks;
  for (int i = 0; i < 100; ++i)
    tasks.push_back(vornek::runtime::spawn(
        *runtime_, store_->put(BytesBody{bytes_of(std::to_string(i))}, ContentHint{})));
  std::set<std::string> ids;
  for (int i = 0; i < 100; ++i) {
    // There are two layers to check: the outer one says whether the task finished, the inner one
    // whether the put succeeded.
    auto result = vornek::runtime::testing::finish(tasks[i]);
    ASSERT_TRUE(result.has_value() && result->has_value());
    const ContentHandle& handle = **result;
    expect_store_id(handle.id);
    ids.insert(handle.id);
    // Distinct ids alone would not show records that were mixed up, so handle i must also give
    // back the text of number i.
    EXPECT_EQ(run(*runtime_, store_->fetch_bytes(handle)).value_or(Bytes{}),
              bytes_of(std::to_string(i)));
  }
  // A set drops duplicates, so a size of 100 means that no id came twice.
  EXPECT_EQ(ids.size(), 100u);
}

TEST_F(InMemoryStoreTest, DebugTextInBothLayouts) {
  // The exact texts below hold only the count and the poisoned flag, so stored content must not
  // turn up in debug output.
  put_ok(BytesBody{bytes_of("secret content")});
  EXPECT_EQ(store_->debug_string(DebugLayout::OneLine),
            "InMemoryContentStore { inner: Mutex { len: 1, poisoned: false } }");
  EXPECT_EQ(store_->debug_string(DebugLayout::MultiLine),
            "InMemoryContentStore {\n    inner: Mutex {\n        len: 1,\n        poisoned: "
            "false,\n    },\n}");
}

}  // namespace

}  // namespace in_memory_content_store_test
