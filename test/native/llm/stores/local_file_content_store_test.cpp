/*
 * Checks the store that keeps content as files under a root directory, with an index in memory
 * that leads from id to path. Bytes and streams are written to a file named by the id and an
 * extension, while a local path is adopted where it lies, and URLs and provider files are refused.
 * The fixture creates the store in a temporary directory and runs each call to its end, and the
 * tests compare handles, error texts and the files on disk. Much of the code is about failure: a
 * stream that breaks off, a write cut short or a root that is gone must leave neither a file nor
 * an index entry that misleads.
 */
#include "llm/stores/local_file_content_store.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include <asio/awaitable.hpp>
#include <set>

#include "../../common/file_size_limit.hpp"
#include "../../temp_dir.hpp"
#include "runtime/task.hpp"
#include "store_test_support.hpp"

namespace local_file_content_store_test {

namespace {

using vornek::testing::FileSizeLimit;
using namespace vornek::llm;
using namespace vornek::llm::store_testing;
using vornek::common::DebugLayout;
using vornek::testing::TempDir;

// Starts with the PNG signature, enough to be detected as image/png. Its length is the 12 in the
// expected sizes and more than the limit of 4 set in the failed-write test.
const Bytes kPng = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13};

// The store's root is a subdirectory of the temporary directory, so a test can put files of its
// own beside it without their counting as stored ones.
class LocalFileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Creating the root can fail, so it is done here and not in a member initialiser. A failed
    // assertion in SetUp keeps the test body from running with a null store.
    auto created = LocalFileContentStore::create(root_.file("store"));
    ASSERT_TRUE(created.has_value());
    store_ = *created;
  }

  std::expected<ContentHandle, LlmError> put(ContentBody body, ContentHint hint = {}) {
    return run(*runtime_, store_->put(std::move(body), std::move(hint)));
  }
  // Reports a failed put and returns a default handle, so the calling test goes on without reading
  // a missing value.
  ContentHandle put_ok(ContentBody body, ContentHint hint = {}) {
    auto handle = put(std::move(body), std::move(hint));
    EXPECT_TRUE(handle.has_value()) << handle.error().message();
    return handle.value_or(ContentHandle{});
  }
  std::vector<std::string> stored_files() const { return entries_of(store_->root()); }
  std::string stored(const std::string& name) const { return store_->root() + "/" + name; }

  std::shared_ptr<vornek::runtime::Runtime> runtime_ = vornek::runtime::testing::make_runtime();
  // Members are destroyed in reverse order: the fixture lets go of the store before the directory
  // it writes to, and of the runtime last.
  TempDir root_{"vornek-stores"};
  std::shared_ptr<LocalFileContentStore> store_;
};

TEST_F(LocalFileStoreTest, WrittenContentLiesInTheRootNamedByIdAndExtension) {
  struct Case {
    const char* name;
    std::function<ContentBody()> body;
    ContentHint hint;
    // What must follow the id in the file name, with its dot.
    const char* extension;   // "" for none
    ContentHandle expected;  // id ignored
    Bytes content;
  };
  // The extension comes from the media type, given or detected, and from the display name when
  // there is none. So "notes.md" gives .md, while ".profile" gives nothing because its only dot
  // comes first. A kind hint changes the kind in the handle but not the extension: the bytes
  // hinted as Other are still stored as .png.
  Case cases[] = {
      {"png detected",
       [] { return BytesBody{kPng}; },
       ContentHint{},
       ".png",
       {"", ContentKind::Image, "image/png", 12, std::nullopt},
       kPng},
      {"mime matched without regard to case, kept as given",
       [] { return BytesBody{kPng}; },
       ContentHint{.mime_type = "IMAGE/JPEG"},
       ".jpg",
       {"", ContentKind::Image, "IMAGE/JPEG", 12, std::nullopt},
       kPng},
      {"detected even with a kind hint",
       [] { return BytesBody{kPng}; },
       ContentHint{.kind_hint = ContentKind::Other},
       ".png",
       {"", ContentKind::Other, "image/png", 12, std::nullopt},
       kPng},
      {"extension of the display name",
       [] { return BytesBody{bytes_of("# notes")}; },
       ContentHint{.display_name = "notes.md"},
       ".md",
       {"", ContentKind::Document, std::nullopt, 7, "notes.md"},
       bytes_of("# notes")},
      {"a leading dot is no extension",
       [] { return BytesBody{bytes_of("x")}; },
       ContentHint{.display_name = ".profile"},
       "",
       {"", ContentKind::Other, std::nullopt, 1, ".profile"},
       bytes_of("x")},
      {"no name, no extension",
       [] { return BytesBody{bytes_of("plain")}; },
       ContentHint{},
       "",
       {"", ContentKind::Other, std::nullopt, 5, std::nullopt},
       bytes_of("plain")},
      {"stream with an empty hint",
       [] {
         // The empty chunk in the middle does not end the stream: "cd" after it is still written,
         // and the size is 4.
         return StreamBody{scripted_stream({chunk_item("ab"), chunk_item(""), chunk_item("cd")}),
                           4};
       },
       ContentHint{},
       "",
       {"", ContentKind::Other, std::nullopt, 4, std::nullopt},
       bytes_of("abcd")},
      {"stream: the hint alone decides, no detection",
       [] {
         // The content starts like a PDF and the name ends in .pdf, but the media type given wins
         // and the file ends in .png. The kind stays Other, since a stream's kind is not worked
         // out from its media type, unlike that of the bytes hinted as IMAGE/JPEG above.
         return StreamBody{scripted_stream({chunk_item("%PDF-1.7")}), std::nullopt};
       },
       ContentHint{.mime_type = "image/png", .display_name = "x.pdf"},
       ".png",
       {"", ContentKind::Other, "image/png", 8, "x.pdf"},
       bytes_of("%PDF-1.7")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContentHandle handle = put_ok(c.body(), c.hint);
    c.expected.id = handle.id;
    EXPECT_EQ(handle, c.expected);
    const std::string file = handle.id + c.extension;
    EXPECT_EQ(read_file(stored(file)), c.content);
    auto source = run(*runtime_, store_->resolve(handle));
    ASSERT_TRUE(source.has_value());
    EXPECT_EQ(*source, ImageSource(FileSource{stored(file)}));
    // The fallback is a single byte of value 9, which is the content of no case, so a failed fetch
    // cannot pass for a good one.
    EXPECT_EQ(run(*runtime_, store_->fetch_bytes(handle)).value_or(Bytes{9}), c.content);
    // metadata is the default: the caller's handle, once the id is known.
    ContentHandle edited = handle;
    // The edited type comes back, unlike with the in-memory store, which answers from its own
    // record. A caller that changes a handle gets its own change back here.
    edited.mime_type = "edited/type";
    auto metadata = run(*runtime_, store_->metadata(edited));
    ASSERT_TRUE(metadata.has_value());
    EXPECT_EQ(metadata->mime_type, "edited/type");
  }
  // Nothing but the content files: no side files, no subdirectories.
  EXPECT_EQ(stored_files().size(), std::size(cases));
}

// Adopted and written files resolve and fetch alike but differ on delete: the store removes only
// the files it wrote itself.
TEST_F(LocalFileStoreTest, AdoptsALocalPathWithoutCopyingAndNeverDeletesIt) {
  const std::string mine = root_.file("my-photo.bin");
  write_file(mine, kPng);
  // The file exists, so its real size of 12 replaces the hint of 999. Type and display name are
  // likewise taken from the file, as no hint gives them.
  ContentHandle adopted = put_ok(LocalPathBody{mine}, ContentHint{.byte_size = 999});
  EXPECT_EQ(adopted,
            (ContentHandle{adopted.id, ContentKind::Image, "image/png", 12, "my-photo.bin"}));
  // The handle points at the caller's own file, so nothing was written under the root.
  EXPECT_TRUE(stored_files().empty());
  EXPECT_EQ(run(*runtime_, store_->resolve(adopted)).value(), ImageSource(FileSource{mine}));
  EXPECT_EQ(run(*runtime_, store_->fetch_bytes(adopted)).value_or(Bytes{}), kPng);

  // The caller's document survives the delete; the handle is gone.
  ASSERT_TRUE(run(*runtime_, store_->remove(adopted)).has_value());
  EXPECT_EQ(read_file(mine), kPng);
  EXPECT_FALSE(run(*runtime_, store_->resolve(adopted)).has_value());

  // A written file does not survive it, and a second delete is no failure.
  ContentHandle written = put_ok(BytesBody{kPng});
  // Checked before the delete, so that the empty root afterwards shows a file that was removed and
  // not one that was missing from the start.
  ASSERT_EQ(stored_files(), std::vector<std::string>{written.id + ".png"});
  ASSERT_TRUE(run(*runtime_, store_->remove(written)).has_value());
  EXPECT_TRUE(stored_files().empty());
  // The index entry and the file are both gone by now; the call still succeeds, so a delete may be
  // repeated.
  EXPECT_TRUE(run(*runtime_, store_->remove(written)).has_value());
}

TEST_F(LocalFileStoreTest, AMissingLocalPathIsAcceptedAndFailsOnlyWhenRead) {
  const std::string missing = root_.file("gone/report.pdf");
  // With no file to look at, the kind comes from the .pdf extension and the size from the hint of
  // 42, and the media type stays empty.
  ContentHandle handle = put_ok(LocalPathBody{missing}, ContentHint{.byte_size = 42});
  EXPECT_EQ(handle,
            (ContentHandle{handle.id, ContentKind::Document, std::nullopt, 42, "report.pdf"}));
  EXPECT_EQ(run(*runtime_, store_->resolve(handle)).value(), ImageSource(FileSource{missing}));
  // The two fetch calls word the same missing file differently: fetch_bytes says "read failed",
  // fetch_stream "failed to open".
  auto fetched = run(*runtime_, store_->fetch_bytes(handle));
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(fetched.error().message(), "request failed: LocalFileContentStore: read failed for '" +
                                           missing + "': No such file or directory");
  // The file is opened during the call itself, so the error comes back here and not as the first
  // item of a stream.
  auto streamed = run(*runtime_, store_->fetch_stream(handle));
  ASSERT_FALSE(streamed.has_value());
  EXPECT_EQ(streamed.error().message(), "request failed: LocalFileContentStore: failed to open '" +
                                            missing + "': No such file or directory");
  // A path without a plain last component has no display name.
  ContentHandle parent = put_ok(LocalPathBody{root_.file("x/..")});
  EXPECT_EQ(parent.display_name, std::nullopt);
}

TEST_F(LocalFileStoreTest, RefusesReferencesItCannotHold) {
  const std::function<ContentBody()> bodies[] = {
      [] { return UrlBody{"https://x/a.png"}; },
      [] {
        return ProviderFileBody{ProviderId::OpenAi, "file-1"};
      },
  };
  for (const auto& body : bodies) {
    // The whole put is refused, with a message that tells the caller what to use instead, and the
    // check after the loop shows that no file was made.
    auto refused = put(body());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), LlmError::Kind::Unsupported);
    EXPECT_EQ(refused.error().message(),
              "unsupported: LocalFileContentStore: only Bytes and LocalPath bodies are supported. "
              "Use InMemoryContentStore or a provider-file store for URL / ProviderFile "
              "references, or fetch the bytes first.");
  }
  EXPECT_TRUE(stored_files().empty());
}

TEST_F(LocalFileStoreTest, AFailedStreamPutLeavesNoFile) {
  // Two chunks arrive before the error, so a file may already hold "partly written" when the put
  // fails and has to be cleaned up.
  auto failed = put(StreamBody{scripted_stream({chunk_item("partly"), chunk_item(" written"),
                                                std::unexpected(LlmError::tool("source broke"))}),
                               std::numeric_limits<std::uint64_t>::max()},
                    ContentHint{.mime_type = "text/plain"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), LlmError::Kind::Tool);
  EXPECT_EQ(failed.error().message(), "tool error: source broke");
  EXPECT_TRUE(stored_files().empty());
  // No index entry may be left either, or the id would lead to a file that does not exist.
  EXPECT_EQ(store_->debug_string(DebugLayout::OneLine).find("len: 0") != std::string::npos, true);
}

// The file-size limit is set in a child process only (see file_size_limit.hpp).
TEST_F(LocalFileStoreTest, AFailedWriteReportsThePathAndRemovesThePartialFile) {
  // Each lambda stands in its own parentheses so that the commas inside it do not split the
  // macro's arguments.
  VORNEK_RUN_IN_CHILD_PROCESS(([&] {
    // Declared outside the inner block so that the limit is lifted before anything is checked; the
    // assertions then run without it.
    std::expected<ContentHandle, LlmError> bytes, stream;
    {
      // With a limit of 4 the twelve bytes cannot be written whole. The stream gets its "abc"
      // through and goes over the limit with "defgh", so it fails with part of the content already
      // written.
      FileSizeLimit limit(4);
      bytes = put(BytesBody{kPng});
      stream = put(StreamBody{scripted_stream({chunk_item("abc"), chunk_item("defgh")}), 8},
                   ContentHint{.mime_type = "application/pdf"});
    }
    ASSERT_FALSE(bytes.has_value());
    // The id inside the path is not known to a put that failed, so the message is compared only by
    // its beginning and its end.
    const std::string prefix =
        "request failed: LocalFileContentStore: write failed for '" + store_->root() + "/vornek_";
    EXPECT_TRUE(bytes.error().message().starts_with(prefix)) << bytes.error().message();
    EXPECT_TRUE(bytes.error().message().ends_with(".png': File too large"))
        << bytes.error().message();
    ASSERT_FALSE(stream.has_value());
    EXPECT_TRUE(stream.error().message().starts_with(prefix)) << stream.error().message();
    EXPECT_TRUE(stream.error().message().ends_with(".pdf': File too large"))
        << stream.error().message();
    // Covers both puts: neither the cut-off bytes nor the first part of the stream may stay on
    // disk.
    EXPECT_TRUE(stored_files().empty());
  }), ([&] {
    // The error code takes up a failed removal, so the cleanup itself does not report it by
    // throwing.
    std::error_code ignored;
    std::filesystem::remove_all(root_.path(), ignored);
  }));
}

TEST_F(LocalFileStoreTest, AFileThatCannotBeCreatedIsReported) {
  // SetUp made the root, and taking it away again makes both puts fail on opening their file. The
  // store does not create the directory anew.
  std::filesystem::remove_all(store_->root());
  auto bytes = put(BytesBody{kPng});
  auto stream = put(StreamBody{scripted_stream({chunk_item("x")}), 1});
  ASSERT_FALSE(bytes.has_value());
  EXPECT_TRUE(bytes.error().message().starts_with(
      "request failed: LocalFileContentStore: write failed for '" + store_->root() + "/vornek_"))
      << bytes.error().message();
  EXPECT_TRUE(bytes.error().message().ends_with(".png': No such file or directory"));
  ASSERT_FALSE(stream.has_value());
  // A stream creates its file as a step of its own, hence "failed to create" where bytes say
  // "write failed". It came without a hint, so the path ends right after the id, with no
  // extension.
  EXPECT_TRUE(stream.error().message().starts_with(
      "request failed: LocalFileContentStore: failed to create '" + store_->root() + "/vornek_"))
      << stream.error().message();
  EXPECT_TRUE(stream.error().message().ends_with("': No such file or directory"));
}

TEST_F(LocalFileStoreTest, StreamsAFileInChunksOfAtMost4096Bytes) {
  Bytes big(10000);
  // 4096 is not a multiple of 251, so the pattern is shifted from one chunk to the next: the
  // second begins with 80, the first with 0. Chunks in the wrong order would show.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i % 251);
  for (const Bytes& content : {big, Bytes{}}) {
    ContentHandle handle = put_ok(BytesBody{content});
    auto stream = run(*runtime_, store_->fetch_stream(handle));
    ASSERT_TRUE(stream.has_value());
    Drained drained = run(*runtime_, drain(std::move(*stream)));
    EXPECT_FALSE(drained.error.has_value());
    // 10000 bytes come as 4096, 4096 and 1808. An empty file opens without error and gives no
    // chunk.
    EXPECT_EQ(drained.chunks.size(), content.empty() ? 0u : 3u);
    for (const auto& chunk : drained.chunks) EXPECT_LE(chunk.size(), 4096u);
    EXPECT_EQ(concat(drained.chunks), content);
  }
}

TEST_F(LocalFileStoreTest, UnknownIdsAreNotFoundAlsoForANewStoreOverTheSameRoot) {
  ContentHandle handle = put_ok(BytesBody{bytes_of("kept")});
  // A second store over the same root does not read the directory: its index starts empty, so even
  // an id whose file lies there is unknown to it. Handles do not outlast the store object that
  // issued them.
  LocalFileContentStore fresh(store_->root());
  const std::string message =
      "request failed: internal: LocalFileContentStore: handle '" + handle.id + "' not found";
  EXPECT_EQ(run(*runtime_, fresh.resolve(handle)).error().message(), message);
  EXPECT_EQ(run(*runtime_, fresh.fetch_bytes(handle)).error().message(), message);
  EXPECT_EQ(run(*runtime_, fresh.fetch_stream(handle)).error().message(), message);
  EXPECT_EQ(run(*runtime_, fresh.metadata(handle)).error().message(), message);
  // Deleting an unknown id succeeds and touches nothing on disk.
  EXPECT_TRUE(run(*runtime_, fresh.remove(handle)).has_value());
  // Without an index entry the new store has no path to delete, so the first store's file is still
  // there.
  EXPECT_EQ(stored_files().size(), 1u);
}

TEST_F(LocalFileStoreTest, ConcurrentPutsGetDistinctIdsAndFiles) {
  // The tasks are all started before any is waited for, so that ids are made and files written
  // side by side.
  std::vector<vornek::runtime::JoinHandle<std::expected<ContentHandle, LlmError>>> tasks;
  for (int i = 0; i < 100; ++i)
    tasks.push_back(vornek::runtime::spawn(
        *runtime_, store_->put(BytesBody{bytes_of(std::to_string(i))}, ContentHint{})));
  std::set<std::string> ids;
  for (int i = 0; i < 100; ++i) {
    auto result = vornek::runtime::testing::finish(tasks[i]);
    ASSERT_TRUE(result.has_value() && result->has_value());
    const std::string& id = (*result)->id;
    ASSERT_EQ(id.size(), 23u);
    EXPECT_EQ(id[7 + 12], '4');
    ids.insert(id);
    // Reads each file back through its handle. Two puts that wrote to the same file would show
    // here as the wrong number.
    EXPECT_EQ(run(*runtime_, store_->fetch_bytes(**result)).value_or(Bytes{}),
              bytes_of(std::to_string(i)));
  }
  EXPECT_EQ(ids.size(), 100u);
  // One file for each put, so no put replaced the file of another.
  EXPECT_EQ(stored_files().size(), 100u);
}

TEST(LocalFileStoreCreate, MakesTheRootWithItsParentsOrSaysWhyNot) {
  TempDir dir("vornek-stores");
  // Neither "a" nor "a/b" exists, so the missing parents have to be made along with the root.
  auto nested = LocalFileContentStore::create(dir.file("a/b/c"));
  ASSERT_TRUE(nested.has_value());
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("a/b/c")));
  EXPECT_TRUE(LocalFileContentStore::create(dir.file("a/b/c")).has_value());  // already there

  // A plain file stands where a directory is needed, so making "sub" below it fails with the
  // system's "Not a directory", and the message names the whole root asked for.
  write_file(dir.file("plain-file"), bytes_of("x"));
  auto blocked = LocalFileContentStore::create(dir.file("plain-file/sub"));
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().message(),
            "request failed: LocalFileContentStore: failed to create root '" +
                dir.file("plain-file/sub").string() + "': Not a directory");

  // Unlike the in-memory store's text, this one also shows the root, in quotes.
  EXPECT_EQ((*nested)->debug_string(DebugLayout::OneLine),
            "LocalFileContentStore { root: \"" + dir.file("a/b/c").string() +
                "\", index: Mutex { len: 0, poisoned: false } }");
}

}  // namespace

}  // namespace local_file_content_store_test
