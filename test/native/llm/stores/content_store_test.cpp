// The pieces every content store shares: the JSON writers of ContentBody and ContentHint, the
// one-chunk stream, the interface's default metadata and fetch_stream, the custom store and its
// builder, and the redacted key type.

#include "llm/stores/content_store.hpp"

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/secret_string.hpp"
#include "llm/stores/custom_content_store.hpp"
#include "llm/stores/one_chunk_stream.hpp"
#include "store_test_support.hpp"

namespace content_store_test {

namespace {

using namespace vornek::llm;
using namespace vornek::llm::store_testing;
using vornek::codec::JsonValue;
using vornek::common::DebugLayout;
using vornek::runtime::Awaitable;

// ---------------------------------------------------------------------------------------------
// Writers

TEST(ContentBodyWriter, WritesEachVariantWithItsTag) {
  // Each row pairs a body with the JSON text it must produce. "bytes" takes 0, 127 and 255, so
  // both ends of the byte range are covered, and "empty bytes" expects an empty array rather than
  // a missing field.
  struct Case {
    const char* name;
    ContentBody body;
    const char* json;
  };
  Case cases[] = {
      {"bytes", BytesBody{{0, 127, 255}}, R"({"type":"bytes","data":[0,127,255]})"},
      {"empty bytes", BytesBody{}, R"({"type":"bytes","data":[]})"},
      {"url", UrlBody{"https://x/a.png"}, R"({"type":"url","url":"https://x/a.png"})"},
      {"local path", LocalPathBody{"/tmp/\xc3\xa9.pdf"},
       "{\"type\":\"local_path\",\"path\":\"/tmp/\xc3\xa9.pdf\"}"},
      {"provider file", ProviderFileBody{ProviderId::Gemini, "files/abc"},
       R"({"type":"provider_file","provider":"gemini","id":"files/abc"})"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto written = c.body.to_json_value();
    // The check has to end the test here, because dereferencing an expected that holds an error is
    // undefined.
    ASSERT_TRUE(written.has_value());
    // Both sides are compared as parsed values, so the spacing of the expected text plays no part.
    EXPECT_EQ(*written, JsonValue::parse(c.json));
  }
}

// Two different reasons to refuse: a stream has no JSON form whatever it holds, while a path has
// one as long as its bytes are valid UTF-8. The byte 0xFF never occurs in UTF-8, so one such byte
// is enough for the second case.
TEST(ContentBodyWriter, RefusesWhatJsonCannotCarry) {
  struct Case {
    const char* name;
    ContentBody body;
    const char* message;
  };
  Case cases[] = {
      {"stream", StreamBody{scripted_stream({chunk_item("x")}), 1},
       "the enum variant ContentBody::Stream cannot be serialized"},
      {"path not UTF-8", LocalPathBody{"/tmp/\xff.bin"}, "path contains invalid UTF-8 characters"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto written = c.body.to_json_value();
    ASSERT_FALSE(written.has_value());
    // The whole message is compared, so a change of wording in either error breaks this test.
    EXPECT_EQ(written.error().message(), c.message);
  }
}

TEST(ContentHintWriter, WritesOnlyTheFieldsThatHoldAValue) {
  struct Case {
    const char* name;
    ContentHint hint;
    const char* json;
  };
  // The last row sets byte_size to 0 and still expects the field: a field is left out when its
  // optional is empty, not when its value is zero.
  Case cases[] = {
      {"nothing", ContentHint{}, "{}"},
      {"size only", ContentHint{.byte_size = 1024}, R"({"byte_size":1024})"},
      {"everything",
       ContentHint{.kind_hint = ContentKind::ThreeDModel,
                   .mime_type = "model/gltf-binary",
                   .display_name = "a.glb",
                   .byte_size = 0},
       R"({"kind_hint":"three_d_model","mime_type":"model/gltf-binary","display_name":"a.glb",)"
       R"("byte_size":0})"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.hint.to_json_value(), JsonValue::parse(c.json));
  }
}

// ---------------------------------------------------------------------------------------------
// One-chunk stream and the interface's defaults

TEST(OneChunkStream, YieldsItsBytesOnceEvenWhenEmpty) {
  auto runtime = vornek::runtime::testing::make_runtime();
  for (const Bytes& bytes : {Bytes{}, bytes_of("abc")}) {
    ContentStream stream = one_chunk_stream(bytes);
    // The hint counts chunks, not bytes: "abc" has three bytes and still gives {1, 1}, which drops
    // to {0, 0} once the chunk is taken.
    EXPECT_EQ(stream.size_hint(), (StreamSizeHint{1, 1}));
    auto first = run(*runtime, stream.next());
    ASSERT_TRUE(first.has_value() && first->has_value());
    // Three steps lead to the bytes: out of the optional, which would be empty at the end of the
    // stream, out of the expected, which could hold an error, and out of the chunk itself.
    EXPECT_EQ(***first, bytes);
    EXPECT_EQ(stream.size_hint(), (StreamSizeHint{0, 0}));
    // Asked twice on purpose: a finished stream has to keep answering with the end.
    EXPECT_FALSE(run(*runtime, stream.next()).has_value());
    EXPECT_FALSE(run(*runtime, stream.next()).has_value());
  }
}

// A store that keeps both defaults: it knows the ids "known" (bytes "abc"), "empty" (no bytes),
// "ten" (ten bytes, fetched but never resolved) and "reference" (resolvable, but fetch_bytes
// refuses it).
class DefaultsStore final : public ContentStore {
 public:
  std::string debug_string(DebugLayout) const override { return "DefaultsStore"; }
  Awaitable<std::expected<ContentHandle, LlmError>> put(ContentBody, ContentHint) override {
    co_return std::unexpected(LlmError::unsupported("no put"));
  }
  Awaitable<std::expected<ImageSource, LlmError>> resolve(ContentHandle handle) override {
    // Counted before the id is looked at, so a refused call counts as well.
    ++resolves;
    if (handle.id == "known" || handle.id == "empty" || handle.id == "reference")
      co_return ImageSource(UrlSource{"u"});
    // "ten" ends up here as well as unknown ids. For "gone" the text becomes "internal:
    // DefaultsStore: handle 'gone' not found", and message() puts "request failed: " in front of
    // it.
    co_return std::unexpected(
        LlmError::request("internal: DefaultsStore: handle '" + handle.id + "' not found"));
  }
  Awaitable<std::expected<std::vector<std::uint8_t>, LlmError>> fetch_bytes(
      ContentHandle handle) override {
    if (handle.id == "known") co_return bytes_of("abc");
    if (handle.id == "empty") co_return Bytes{};
    if (handle.id == "ten") co_return bytes_of("0123456789");
    // "reference" gets this answer although resolve accepts it, which lets a test tell a failed
    // fetch from a failed resolve.
    co_return std::unexpected(LlmError::unsupported("refs only"));
  }
  Awaitable<std::expected<void, LlmError>> remove(ContentHandle) override {
    co_return std::expected<void, LlmError>();
  }

  // Number of resolve calls so far. Tests read it after run has returned, when the call it counts
  // is over.
  int resolves = 0;
};

TEST(DefaultMetadata, AnswersTheCallersHandleOnceResolveAcceptsIt) {
  auto runtime = vornek::runtime::testing::make_runtime();
  DefaultsStore store;
  // The store keeps no kind, type, size or name for "known", so whatever values come back can have
  // come from this handle alone. The size 99 does not even match the three bytes of "abc".
  ContentHandle edited{.id = "known",
                       .kind = ContentKind::Audio,
                       .mime_type = "edited/type",
                       .byte_size = 99,
                       .display_name = "mine"};
  auto metadata = run(*runtime, store.metadata(edited));
  ASSERT_TRUE(metadata.has_value());
  EXPECT_EQ(*metadata, (ContentMetadata{ContentKind::Audio, "edited/type", 99, "mine"}));
  // The default metadata has to ask resolve exactly once. With no call, a handle for unknown
  // content would get an answer too.
  EXPECT_EQ(store.resolves, 1);

  // resolve's own error must come through with its kind and text unchanged.
  auto unknown = run(*runtime, store.metadata(ContentHandle{.id = "gone"}));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind(), LlmError::Kind::Request);
  EXPECT_EQ(unknown.error().message(),
            "request failed: internal: DefaultsStore: handle 'gone' not found");
}

// The default calls fetch_bytes and nothing else: "ten" succeeds here although resolve would
// refuse it.
TEST(DefaultFetchStream, WrapsFetchBytesOrFailsWithItsError) {
  auto runtime = vornek::runtime::testing::make_runtime();
  DefaultsStore store;
  struct Case {
    const char* id;
    std::optional<Bytes> chunk;   // the one chunk expected
    const char* error = nullptr;  // else the failure expected
  };
  Case cases[] = {
      {"known", bytes_of("abc")},
      {"empty", Bytes{}},
      {"ten", bytes_of("0123456789")},
      {"reference", std::nullopt, "unsupported: refs only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto stream = run(*runtime, store.fetch_stream(ContentHandle{.id = c.id}));
    // A row with an error text expects the call itself to fail, so there is no stream to drain and
    // its chunk stays unset.
    if (c.error) {
      ASSERT_FALSE(stream.has_value());
      EXPECT_EQ(stream.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(stream.has_value());
    EXPECT_EQ(stream->size_hint(), (StreamSizeHint{1, 1}));
    Drained drained = run(*runtime, drain(std::move(*stream)));
    EXPECT_FALSE(drained.error.has_value());
    // The expected list has one element in each successful row. For "empty" that is one chunk of
    // no bytes, which differs from a stream without chunks.
    EXPECT_EQ(drained.chunks, std::vector<Bytes>{*c.chunk});
  }
}

// ---------------------------------------------------------------------------------------------
// Custom store and builder

template <class Callback, class F>
Callback callback(F f) {
  // Each callback type is a shared pointer to a const function object. element_type names that
  // function type, so the lambda is converted to it as the shared object is made.
  return std::make_shared<const typename Callback::element_type>(std::move(f));
}

// Answers the id "c1" that resolve_callback accepts, and repeats the hinted kind so that a test
// can see the hint arrive. Without a hinted kind the handle says Other.
StorePutCallback put_callback() {
  return callback<StorePutCallback>(
      [](ContentBody, ContentHint hint) -> Awaitable<std::expected<ContentHandle, LlmError>> {
        co_return ContentHandle{.id = "c1", .kind = hint.kind_hint.value_or(ContentKind::Other)};
      });
}
// Knows "c1" alone. The error for another id carries that id, as in "unknown c2", so a test can
// tell that this callback was the one asked.
StoreResolveCallback resolve_callback() {
  return callback<StoreResolveCallback>(
      [](ContentHandle handle) -> Awaitable<std::expected<ImageSource, LlmError>> {
        if (handle.id != "c1") co_return std::unexpected(LlmError::caller("unknown " + handle.id));
        co_return ImageSource(UrlSource{"https://cdn/c1"});
      });
}
// Returns "whole", which differs from the "pie" and "ces" of fetch_stream_callback, so the bytes
// read show which of the two callbacks served a stream.
StoreFetchBytesCallback fetch_bytes_callback() {
  return callback<StoreFetchBytesCallback>(
      [](ContentHandle) -> Awaitable<std::expected<std::vector<std::uint8_t>, LlmError>> {
        co_return bytes_of("whole");
      });
}
StoreFetchStreamCallback fetch_stream_callback() {
  return callback<StoreFetchStreamCallback>(
      [](ContentHandle) -> Awaitable<std::expected<ContentStream, LlmError>> {
        co_return scripted_stream({chunk_item("pie"), chunk_item("ces")});
      });
}
// The count is shared because the callback lives on inside the store while the test keeps its own
// pointer to read. Failing after the count makes the call visible in the result too, since a store
// without this callback reports success.
StoreRemoveCallback remove_callback(std::shared_ptr<int> calls) {
  return callback<StoreRemoveCallback>(
      [calls](ContentHandle) -> Awaitable<std::expected<void, LlmError>> {
        ++*calls;
        co_return std::unexpected(LlmError::caller("remove refused"));
      });
}

// Required callbacks are checked in the order put, resolve, fetch_bytes, and the first gap is the
// one named. With nothing set the error names put, although all three are absent.
TEST(CustomContentStoreBuilder, ReportsTheFirstMissingRequiredCallback) {
  struct Case {
    const char* name;
    bool put, resolve, fetch_bytes, optional_ones;
    const char* missing;  // null: the build succeeds
  };
  Case cases[] = {
      {"nothing", false, false, false, false, "put"},
      {"no put, the rest given", false, true, true, true, "put"},
      {"put and fetch_bytes", true, false, true, false, "resolve"},
      {"all but fetch_bytes", true, true, false, true, "fetch_bytes"},
      {"the three required", true, true, true, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto builder = CustomContentStore::builder("s");
    StoreFetchStreamCallback stream = fetch_stream_callback();
    StoreRemoveCallback remove = remove_callback(std::make_shared<int>(0));
    // Weak pointers watch the optional callbacks without keeping them alive, so they expire once
    // the last real owner is gone.
    std::weak_ptr<const StoreFetchStreamCallback::element_type> stream_alive = stream;
    std::weak_ptr<const StoreRemoveCallback::element_type> remove_alive = remove;
    if (c.put) builder.put(put_callback());
    if (c.resolve) builder.resolve(resolve_callback());
    if (c.fetch_bytes) builder.fetch_bytes(fetch_bytes_callback());
    // The builder takes over the test's only strong references here, so from now on it alone
    // decides how long these two callbacks live.
    if (c.optional_ones) builder.fetch_stream(std::move(stream)).remove(std::move(remove));
    // In rows that did not hand the callbacks over, this drops the test's own references.
    // Otherwise the pointers were already emptied by the move and the reset does nothing.
    stream.reset();
    remove.reset();
    // build is called on an rvalue and uses the builder up, so callbacks it was given must not
    // linger there after a failure.
    auto built = std::move(builder).build();
    if (!c.missing) {
      EXPECT_TRUE(built.has_value());
      continue;
    }
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().kind(), LlmError::Kind::Request);
    EXPECT_EQ(built.error().message(),
              std::string("request failed: CustomContentStore::builder: missing `") + c.missing +
                  "` callback");
    // A failed build keeps no callback alive, the optional ones included.
    EXPECT_TRUE(stream_alive.expired());
    EXPECT_TRUE(remove_alive.expired());
  }
}

TEST(CustomContentStoreBuilder, SettingACallbackAgainReleasesTheFirst) {
  auto runtime = vornek::runtime::testing::make_runtime();
  // The callback is moved into the builder below, so that the builder is its only owner and the
  // weak pointer reports what the builder does.
  StorePutCallback first = put_callback();
  std::weak_ptr<const StorePutCallback::element_type> first_alive = first;
  auto builder = CustomContentStore::builder("s");
  builder.put(std::move(first));
  builder.put(callback<StorePutCallback>(
      [](ContentBody, ContentHint) -> Awaitable<std::expected<ContentHandle, LlmError>> {
        co_return ContentHandle{.id = "second"};
      }));
  // Checked before build, which shows that the second put call itself lets go of the first
  // callback.
  EXPECT_TRUE(first_alive.expired());
  auto store =
      std::move(builder).resolve(resolve_callback()).fetch_bytes(fetch_bytes_callback()).build();
  ASSERT_TRUE(store.has_value());
  // The id "second" proves that the later callback is in use; the first one would have answered
  // "c1".
  auto handle = run(*runtime, (*store)->put(BytesBody{}, ContentHint{}));
  ASSERT_TRUE(handle.has_value());
  EXPECT_EQ(handle->id, "second");
}

// Two stores share the same required callbacks and differ only in the optional ones, so each
// difference in behaviour comes from fetch_stream or remove.
TEST(CustomContentStore, CallsItsCallbacksAndFallsBackWithoutTheOptionalOnes) {
  auto runtime = vornek::runtime::testing::make_runtime();
  auto minimal = CustomContentStore::builder("min")
                     .put(put_callback())
                     .resolve(resolve_callback())
                     .fetch_bytes(fetch_bytes_callback())
                     .build();
  ASSERT_TRUE(minimal.has_value());
  auto removes = std::make_shared<int>(0);
  auto full = CustomContentStore::builder("full")
                  .put(put_callback())
                  .resolve(resolve_callback())
                  .fetch_bytes(fetch_bytes_callback())
                  .fetch_stream(fetch_stream_callback())
                  .remove(remove_callback(removes))
                  .build();
  ASSERT_TRUE(full.has_value());
  // Made by hand rather than by put. It carries no size and no display name, and the metadata
  // check below expects both to stay empty.
  const ContentHandle c1{.id = "c1", .kind = ContentKind::Image, .mime_type = "image/png"};

  // Without a remove callback, removal succeeds and does nothing; with one, its answer stands.
  EXPECT_TRUE(run(*runtime, (*minimal)->remove(c1)).has_value());
  auto refused = run(*runtime, (*full)->remove(c1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "caller error: remove refused");
  // One call in total: the removal on the minimal store did not reach this callback.
  EXPECT_EQ(*removes, 1);

  // Without a fetch_stream callback, fetch_bytes as one chunk; with one, its stream.
  auto one = run(*runtime, (*minimal)->fetch_stream(c1));
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(run(*runtime, drain(std::move(*one))).chunks, std::vector<Bytes>{bytes_of("whole")});
  auto pieces = run(*runtime, (*full)->fetch_stream(c1));
  ASSERT_TRUE(pieces.has_value());
  EXPECT_EQ(run(*runtime, drain(std::move(*pieces))).chunks,
            (std::vector<Bytes>{bytes_of("pie"), bytes_of("ces")}));

  // metadata is the default: resolve decides, the handle answers.
  auto metadata = run(*runtime, (*minimal)->metadata(c1));
  ASSERT_TRUE(metadata.has_value());
  EXPECT_EQ(*metadata,
            (ContentMetadata{ContentKind::Image, "image/png", std::nullopt, std::nullopt}));
  // resolve_callback refuses "c2", and the default metadata passes that error on without wrapping
  // it.
  auto unknown = run(*runtime, (*minimal)->metadata(ContentHandle{.id = "c2"}));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "caller error: unknown c2");

  auto put = run(*runtime, (*full)->put(BytesBody{}, ContentHint{.kind_hint = ContentKind::Font}));
  ASSERT_TRUE(put.has_value());
  // The hinted kind went through the store to the callback and came back; the remaining fields
  // keep their defaults.
  EXPECT_EQ(*put, (ContentHandle{.id = "c1", .kind = ContentKind::Font}));
}

// Without a fetch_stream callback a failing fetch_bytes fails fetch_stream with the same error;
// a stream body reaches the put callback unread.
TEST(CustomContentStore, FallbackFailuresAndStreamBodiesPassThrough) {
  auto runtime = vornek::runtime::testing::make_runtime();
  auto polls = std::make_shared<int>(0);
  // Starts at -1 so that a callback that never ran cannot be mistaken for one that saw zero polls.
  auto seen_polls = std::make_shared<int>(-1);
  auto store =
      CustomContentStore::builder("s")
          .put(callback<StorePutCallback>(
              [polls, seen_polls](ContentBody body,
                                  ContentHint) -> Awaitable<std::expected<ContentHandle, LlmError>> {
                *seen_polls = *polls;
                // EXPECT rather than ASSERT, because ASSERT leaves through a plain return, which a
                // coroutine does not allow.
                EXPECT_TRUE(std::holds_alternative<StreamBody>(body));
                co_return ContentHandle{.id = "streamed"};
              }))
          .resolve(resolve_callback())
          .fetch_bytes(callback<StoreFetchBytesCallback>(
              [](ContentHandle)
                  -> Awaitable<std::expected<std::vector<std::uint8_t>, LlmError>> {
                // The delay of 700 ms must survive the fallback: had fetch_stream wrapped the
                // error, its kind and its delay would be lost.
                co_return std::unexpected(LlmError::rate_limited(700));
              }))
          .build();
  ASSERT_TRUE(store.has_value());
  auto failed = run(*runtime, (*store)->fetch_stream(ContentHandle{.id = "c1"}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), LlmError::Kind::RateLimited);
  EXPECT_EQ(failed.error().retry_after_ms(), 700u);

  auto put = run(*runtime, (*store)->put(StreamBody{scripted_stream({chunk_item("x")}, polls), 1},
                                         ContentHint{}));
  ASSERT_TRUE(put.has_value());
  EXPECT_EQ(put->id, "streamed");
  // Zero when the callback ran means that the store had not read ahead, and zero afterwards that
  // nobody read the stream later either.
  EXPECT_EQ(*seen_polls, 0);
  EXPECT_EQ(*polls, 0);
}

// The quotes in the name show that it is escaped. The two dots stand for the callbacks, which are
// left out in both layouts.
TEST(CustomContentStore, DebugTextShowsTheNameAndHidesTheCallbacks) {
  auto store = CustomContentStore::builder("my-\"store\"")
                   .put(put_callback())
                   .resolve(resolve_callback())
                   .fetch_bytes(fetch_bytes_callback())
                   .build();
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ((*store)->debug_string(DebugLayout::OneLine),
            R"(CustomContentStore { name: "my-\"store\"", .. })");
  // Same content as the one-line form, with each part indented by four spaces on a line of its
  // own.
  EXPECT_EQ((*store)->debug_string(DebugLayout::MultiLine),
            "CustomContentStore {\n    name: \"my-\\\"store\\\"\",\n    ..\n}");
}

// The debug text is fixed and does not depend on the key, so it gives away neither characters nor
// length. expose is the deliberate way to the real value.
TEST(SecretString, ShowsOnlyRedactedInItsDebugForm) {
  vornek::common::SecretString key("sk-SECRET-123");
  EXPECT_EQ(key.debug_string(), "<redacted>");
  EXPECT_EQ(key.expose(), "sk-SECRET-123");
}

}  // namespace

}  // namespace content_store_test
