/*
 * Fetches repository files over HTTP into a staging cache on disk, with coroutines that hand disk
 * work to a blocking pool. HubClient's request methods forward to HubCalls, whose coroutines take
 * the client and their strings by value, so a suspended one owns what it uses. A download asks for
 * metadata first, because the blob's paths are built from the tag and commit found there; locks,
 * content and links follow. Content failures carry a flag saying whether the partial file has to
 * go. The in-process lock is held until the download returns, the file lock only until the blob is
 * filled.
 */
#include "model_cache/hub_client.hpp"

#include <fmt/format.h>

#include <asio/awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>

#include "common/ascii_case.hpp"
#include "common/percent_encoding.hpp"
#include "llm/http/default_http_client.hpp"
#include "llm/http/status_reason.hpp"
#include "llm/http/url_scope.hpp"
#include "llm/llm_error.hpp"
#include "model_cache/blocking_step.hpp"
#include "model_cache/hub_headers.hpp"
#include "model_cache/hub_names.hpp"
#include "model_cache/hub_staging.hpp"
#include "model_cache/path_locks.hpp"
#include "runtime/blocking.hpp"
#include "runtime/time.hpp"

namespace vornek::model_cache {

namespace {

using detail::blocking_step;
using detail::kBackgroundTaskFailed;

// Same-origin redirects of the metadata request that are followed, as the transport follows its
// own.
constexpr int kMaxHubRedirects = 10;
// A blob's file lock held by another process is tried again this often, this far apart, before
// the download gives up.
constexpr int kLockRetries = 5;
constexpr auto kLockRetryDelay = std::chrono::seconds(1);
// Of a metadata answer's body (its one byte, or a redirect's note) no more is read than this: a
// server that ignores the range would otherwise send, and have us hold, the whole file.
constexpr std::size_t kMetaBodyBytes = 64 * 1024;

std::string hub_transport_text(const llm::LlmError& error) {
  if (const auto* request = error.get<llm::LlmError::Request>()) {
    return "request error: " + request->message;
  }
  return "request error: " + error.message();
}

// The Hub's own URL of the file is named, never a content server's, whose URL may carry a
// signature.
std::string hub_status_text(std::uint16_t status, std::string_view url) {
  return fmt::format("request error: HTTP status {} for url ({})", llm::status_text(status), url);
}

// An empty file has no first byte to ask for: HTTP answers the range with 416 and
// "Content-Range: bytes */0".
bool is_empty_file_answer(const llm::HttpResponse& response) {
  if (response.status != 416) return false;
  const auto value = hub_header(response.headers, "content-range");
  if (!value) return false;
  const std::optional<ContentRange> range = parse_content_range(*value);
  return range && !range->range && range->size == 0;
}

std::string size_mismatch_text(std::uint64_t downloaded, std::uint64_t size) {
  return fmt::format("downloaded size {} does not match {}", downloaded, size);
}

// What the metadata request found out about a file.
struct HubFileMeta {
  std::string commit;
  // Goes into the staging paths and, when it is a SHA-256, is also the digest the content must
  // have.
  std::string etag;
  std::uint64_t size = 0;
  std::string content_url;  //!< where the content is fetched: the Hub or its content server
};

// A failed content fetch. `discard` when the partial file holds bytes that must not be resumed
// from (more than asked for, too few, or content that does not match its tag).
struct TransferFault {
  std::string text;
  bool discard = false;
};

}  // namespace

// A friend of HubClient, so these functions reach its settings, transport and origin while the
// types they pass around stay local to this source file.
struct HubCalls {
  static bool is_own_origin(const HubClient& client, const std::string& url) {
    // origin_ has no path, so an endpoint below a path does not narrow where the token may go:
    // another path on the same scheme and authority still counts as the Hub.
    return llm::url_within_base(url, client.origin_);
  }

  // Both ends are inclusive: 0 and 0 ask for one byte. The token is decided here from the
  // request's own URL, so callers can pass a content server's URL without stripping anything.
  static llm::HttpRequest ranged_get(const HubClient& client, std::string url, std::uint64_t first,
                                     std::uint64_t last) {
    llm::HttpRequest request;
    request.url = std::move(url);
    request.headers.emplace_back("Range", fmt::format("bytes={}-{}", first, last));
    // `url` has been moved from by now, so the test has to read request.url.
    if (client.settings_.token && is_own_origin(client, request.url)) {
      request.headers.emplace_back("Authorization", "Bearer " + client.settings_.token->expose());
    }
    return request;
  }

  // A metadata request's answer: the head, and the body only as far as kMetaBodyBytes (the rest
  // is dropped with the transfer). A body that fails to arrive does not matter: the head holds
  // all that is read.
  static runtime::Awaitable<std::expected<llm::HttpResponse, llm::LlmError>> fetch_head(
      HubClient client, llm::HttpRequest request) {
    auto sending = client.http_->send_streaming(std::move(request));
    std::expected<llm::HttpStreamingResponse, llm::LlmError> sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    std::size_t read = 0;
    // Chunks are counted and dropped, and the answer returned has an empty body. The limit is
    // tested before each read, so the last chunk may carry the count past it.
    while (read <= kMetaBodyBytes) {
      std::optional<llm::ByteStreamItem> item = co_await sent->body.next();
      if (!item || !*item) break;
      read += (**item)->size();
    }
    co_return llm::HttpResponse{sent->status, std::move(sent->headers), {}};
  }

  // The metadata request. Redirects within the Hub are followed here (with the token); one to
  // another origin ends the Hub's part: its answer gives the commit and tag, and the same
  // request to the redirect's target (without the token) gives the size.
  static runtime::Awaitable<std::expected<HubFileMeta, std::string>> fetch_meta(HubClient client,
                                                                                std::string url) {
    // `current` moves along with the redirects; `url` stays the Hub's first URL, which is the one
    // named in error texts.
    std::string current = url;
    std::optional<std::string> elsewhere;
    std::optional<llm::HttpResponse> answer;
    for (int hop = 0;; ++hop) {
      llm::HttpRequest request = ranged_get(client, current, 0, 0);
      // If the transport followed the redirect itself, the answer whose headers carry the commit
      // and tag would be lost.
      request.follow_redirects = false;
      auto sending = fetch_head(client, std::move(request));
      std::expected<llm::HttpResponse, llm::LlmError> sent = co_await std::move(sending);
      if (!sent) co_return std::unexpected(hub_transport_text(sent.error()));
      std::optional<std::string> target = hub_redirect_target(sent->status, sent->headers, current);
      // Tested before the target's origin is looked at, so it holds for redirects within the Hub
      // and for those leaving it.
      if (target && is_https_downgrade(current, *target)) {
        co_return std::unexpected("request error: redirect from https to http refused");
      }
      if (target && is_own_origin(client, *target)) {
        // Hops 0 to 9 may each be followed by another request; a same-origin redirect at hop 10,
        // the eleventh answer, is refused. A redirect to another origin is still accepted at that
        // point, since it ends the loop.
        if (hop == kMaxHubRedirects) co_return std::unexpected("request error: too many redirects");
        current = std::move(*target);
        continue;
      }
      elsewhere = std::move(target);
      answer.emplace(std::move(*sent));
      break;
    }
    // A redirect elsewhere is not a success status but is a good answer here, so the status is
    // judged only when there is no such target.
    if (!elsewhere && !llm::is_success_status(answer->status) && !is_empty_file_answer(*answer)) {
      co_return std::unexpected(hub_status_text(answer->status, url));
    }

    // Has to come before the second request: its answer replaces this one below, and the commit
    // and tag are wanted from the Hub's own.
    std::expected<HubFileTags, std::string> tags = hub_file_tags(answer->headers);
    if (!tags) co_return std::unexpected(std::move(tags.error()));
    HubFileMeta meta;
    meta.commit = std::move(tags->commit);
    meta.etag = std::move(tags->etag);

    if (elsewhere) {
      // The target lies outside the Hub's origin, so ranged_get leaves the token out.
      auto sending = fetch_head(client, ranged_get(client, *elsewhere, 0, 0));
      std::expected<llm::HttpResponse, llm::LlmError> sent = co_await std::move(sending);
      if (!sent) co_return std::unexpected(hub_transport_text(sent.error()));
      if (!llm::is_success_status(sent->status) && !is_empty_file_answer(*sent)) {
        co_return std::unexpected(hub_status_text(sent->status, url));
      }
      // From here the size is read from the server that will also send the content.
      answer.emplace(std::move(*sent));
      meta.content_url = std::move(*elsewhere);
    } else {
      // The URL after any same-origin redirects, so the content requests go straight to where the
      // metadata was answered.
      meta.content_url = std::move(current);
    }
    std::optional<std::string> value = hub_header(answer->headers, "content-range");
    if (!value) co_return std::unexpected("Header content-range is missing");
    std::optional<ContentRange> range = parse_content_range(*value);
    if (!range || !range->size) co_return std::unexpected("Header content-range is invalid");
    meta.size = *range->size;
    co_return meta;
  }

  // One range of the content, appended to the partial file as it arrives.
  static runtime::Awaitable<std::expected<void, TransferFault>> fetch_range(
      HubClient client, std::string hub_url, std::string content_url, std::uint64_t first,
      std::uint64_t last, std::uint64_t size, std::shared_ptr<PartialBlob> partial,
      std::shared_ptr<HubProgress> progress) {
    auto sending = client.http_->send_streaming(ranged_get(client, content_url, first, last));
    std::expected<llm::HttpStreamingResponse, llm::LlmError> sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(TransferFault{hub_transport_text(sent.error())});
    // A server that ignores the range sends the whole file: usable only from the start.
    if (sent->status != 206 && !(sent->status == 200 && first == 0)) {
      co_return std::unexpected(TransferFault{hub_status_text(sent->status, hub_url)});
    }
    // The bytes must be the ones asked for, of the file measured: a range from elsewhere, or of
    // a file that changed since, would be stored at the wrong offset.
    if (sent->status == 206) {
      const std::optional<std::string> value = hub_header(sent->headers, "content-range");
      const std::optional<ContentRange> range = value ? parse_content_range(*value) : std::nullopt;
      // For bytes 10000000 to 19999999 of a file of 25000000 the header has to say "bytes
      // 10000000-19999999/25000000"; a difference in any of the three numbers ends the transfer.
      // Nothing of this answer has been stored yet, so the partial file is kept.
      if (!range || range->range != std::pair(first, last) || range->size != size) {
        co_return std::unexpected(TransferFault{"Header content-range is invalid"});
      }
    }
    // `last` is itself part of the range, hence the added one: 0 to 9999999 is 10000000 bytes.
    const std::uint64_t wanted = last - first + 1;
    std::uint64_t got = 0;
    for (;;) {
      std::optional<llm::ByteStreamItem> item = co_await sent->body.next();
      if (!item) break;
      // A connection that breaks midway leaves `discard` false: the bytes appended so far stay,
      // and a later download resumes after them.
      if (!*item)
        co_return std::unexpected(TransferFault{"request error: " + item->error().message});
      llm::ByteChunk chunk = std::move(**item);
      // `got` never passes `wanted`, so the subtraction cannot wrap. A chunk that is too long is
      // refused before any of it is written, but the earlier chunks came from the same body of the
      // wrong length, so the partial file is discarded.
      if (chunk->size() > wanted - got) {
        co_return std::unexpected(
            TransferFault{size_mismatch_text(first + got + chunk->size(), size), true});
      }
      // The task holds its own handles to the partial file and the chunk. It is awaited before the
      // next chunk is asked for, which keeps the bytes in order on disk.
      auto writing = blocking_step([partial, chunk] { return partial->append(*chunk); });
      std::optional<common::FileResult<void>> written = co_await std::move(writing);
      // Two layers of failure, as with the other blocking steps: an empty optional means the
      // pool's task itself failed, an error inside it means the file operation did.
      if (!written) co_return std::unexpected(TransferFault{kBackgroundTaskFailed});
      if (!*written) co_return std::unexpected(TransferFault{staging_io_text(written->error())});
      got += chunk->size();
      // Reported after the append succeeded, so the progress counts stored bytes, not received
      // ones.
      progress->advance(chunk->size());
    }
    // A body that ends early without a transport error is a wrong answer, not an interruption, so
    // unlike a broken connection it discards the partial file.
    if (got < wanted) {
      co_return std::unexpected(TransferFault{size_mismatch_text(first + got, size), true});
    }
    co_return std::expected<void, TransferFault>();
  }

  // The partial file's content checked and made the blob.
  static std::expected<void, TransferFault> seal_blob(const std::shared_ptr<PartialBlob>& partial,
                                                      const StagingPaths& paths,
                                                      const HubFileMeta& meta) {
    const std::uint64_t length = partial->length();
    // A failure of finish() is returned ahead of the size and digest checks and keeps the partial
    // file; failing either of those checks discards it.
    auto digest = partial->finish();
    if (!digest) return std::unexpected(TransferFault{staging_io_text(digest.error())});
    if (length != meta.size) {
      return std::unexpected(TransferFault{size_mismatch_text(length, meta.size), true});
    }
    // There is a digest only when the partial file was opened with hashing on; for other tags the
    // size is the only check. The tag is lowered first so that upper-case hex digits in it still
    // match.
    if (*digest) {
      const std::string tag = common::ascii_lowered(meta.etag);
      if (**digest != tag) {
        return std::unexpected(TransferFault{
            fmt::format("downloaded content does not match etag {}", meta.etag), true});
      }
    }
    // The rename comes last, so this path puts only checked content under the blob's name.
    // fill_blob relies on that when it accepts an existing blob by its size alone.
    if (::rename(paths.partial.c_str(), paths.blob.c_str()) != 0) {
      return std::unexpected(TransferFault{staging_io_text(common::last_file_error())});
    }
    return {};
  }

  static runtime::Awaitable<std::expected<void, TransferFault>> fetch_into_partial(
      HubClient client, std::string hub_url, HubFileMeta meta, StagingPaths paths,
      std::shared_ptr<HubProgress> progress) {
    // Chosen once for the whole transfer: it tells PartialBlob::open whether to hash, and so
    // whether seal_blob finds a digest to compare.
    const bool hash = is_sha256_etag(meta.etag);
    auto opening = blocking_step([path = paths.partial, size = meta.size, hash] {
      return PartialBlob::open(path, size, hash);
    });
    std::optional<common::FileResult<std::shared_ptr<PartialBlob>>> opened =
        co_await std::move(opening);
    if (!opened) co_return std::unexpected(TransferFault{kBackgroundTaskFailed});
    if (!*opened) co_return std::unexpected(TransferFault{staging_io_text(opened->error())});
    std::shared_ptr<PartialBlob> partial = std::move(**opened);
    // fetch_range reports only what it stores, so bytes kept from an earlier transfer have to be
    // counted here.
    progress->advance(partial->length());
    // A partial file that already has the full length skips the loop and goes straight to the
    // checks. So does an empty file, which also keeps `meta.size - 1` below from wrapping.
    for (std::uint64_t first = partial->length(); first < meta.size;) {
      // For 25000000 bytes the ranges are 0-9999999, 10000000-19999999 and 20000000-24999999: at
      // 20000000 the distance to the last byte is 4999999, less than a full range, so the range
      // ends with the file. Measuring that distance, rather than adding to `first`, avoids an
      // overflow near the maximum.
      const std::uint64_t last =
          meta.size - 1 - first < kHubRangeBytes ? meta.size - 1 : first + (kHubRangeBytes - 1);
      auto fetching =
          fetch_range(client, hub_url, meta.content_url, first, last, meta.size, partial, progress);
      std::expected<void, TransferFault> fetched = co_await std::move(fetching);
      if (!fetched) co_return fetched;
      first = last + 1;
    }
    // Run on the pool because finishing the file and renaming it block; the task takes copies of
    // the paths and metadata.
    auto sealing =
        blocking_step([partial, paths, meta] { return seal_blob(partial, paths, meta); });
    std::optional<std::expected<void, TransferFault>> sealed = co_await std::move(sealing);
    if (!sealed) co_return std::unexpected(TransferFault{kBackgroundTaskFailed});
    co_return std::move(*sealed);
  }

  // The blob in place: already complete there, or fetched now. A fetch whose partial file must
  // not be resumed from removes it.
  static runtime::Awaitable<std::expected<void, std::string>> fill_blob(
      HubClient client, std::string hub_url, HubFileMeta meta, StagingPaths paths,
      std::string file_name, std::shared_ptr<HubProgress> progress) {
    // Sent before the blob is looked for, so a callback gets its opening call even when nothing
    // has to be fetched.
    progress->start(meta.size, file_name);
    // The caller holds both locks by now, so this also finds a blob that another download
    // completed while this one waited.
    auto looking = blocking_step([blob = paths.blob] { return regular_file_size(blob); });
    std::optional<std::optional<std::uint64_t>> present = co_await std::move(looking);
    // No blob, a blob of another size and a failed pool task all lead to a fetch; an empty
    // optional never equals the size.
    if (present && *present == meta.size) {
      progress->advance(meta.size);
      progress->finish();
      co_return std::expected<void, std::string>();
    }
    auto fetching = fetch_into_partial(client, hub_url, meta, paths, progress);
    std::expected<void, TransferFault> fetched = co_await std::move(fetching);
    if (!fetched) {
      // Left in place, the bad bytes would be the starting point of the next download. The
      // removal's own outcome is ignored so that the caller gets the transfer's error.
      if (fetched.error().discard) {
        auto removing = blocking_step([path = paths.partial] {
          (void)common::remove_file(path);
          return true;
        });
        (void)co_await std::move(removing);
      }
      co_return std::unexpected(std::move(fetched.error().text));
    }
    progress->finish();
    co_return std::expected<void, std::string>();
  }

  // Returns the open file that stands for the lock, so the caller has to keep it until the blob is
  // done. With five retries there are six attempts and up to five one-second pauses between them.
  static runtime::Awaitable<std::expected<common::BlockingFile, std::string>> lock_blob(
      std::string lock) {
    for (int attempt = 0;; ++attempt) {
      auto trying = blocking_step([lock] { return try_lock_blob(lock); });
      std::optional<common::FileResult<std::optional<common::BlockingFile>>> tried =
          co_await std::move(trying);
      if (!tried) co_return std::unexpected(std::string(kBackgroundTaskFailed));
      if (!*tried) co_return std::unexpected(staging_io_text(tried->error()));
      // The three dereferences pass the pool's result, the file operation's result and the lock
      // itself; an empty lock means that another holder has it, the one case that is tried again.
      if (**tried) co_return std::move(***tried);
      if (attempt == kLockRetries) co_return std::unexpected("Lock acquisition failed: " + lock);
      co_await runtime::sleep(kLockRetryDelay);
    }
  }

  // Goes from checked names to the snapshot path; an error at any step ends the download with that
  // step's text.
  static runtime::Awaitable<std::expected<std::string, std::string>> download(
      HubClient client, std::string repo_id, std::string revision, std::string file_name,
      std::shared_ptr<HubProgress> progress) {
    if (!progress) progress = std::make_shared<NoProgress>();
    // The three checks come before the names are put into a URL or a path, so a refused name
    // causes no request and no directory.
    if (auto valid = check_repo_id(repo_id); !valid) co_return std::unexpected(valid.error());
    if (auto valid = check_repo_file_name(file_name); !valid) {
      co_return std::unexpected(valid.error());
    }
    if (auto valid = check_revision(revision); !valid) co_return std::unexpected(valid.error());
    const std::string url = client.file_url(repo_id, revision, file_name);
    auto asking = fetch_meta(client, url);
    std::expected<HubFileMeta, std::string> meta = co_await std::move(asking);
    if (!meta) co_return std::unexpected(std::move(meta.error()));
    // The tag and commit are part of the input, so even a file that is already staged costs a
    // metadata request.
    const StagingPaths paths = staging_paths(client.settings_.staging_dir, repo_id, revision,
                                             meta->etag, meta->commit, file_name);

    // This process's other downloads of the blob first, then other processes.
    std::shared_ptr<runtime::Mutex> blob_mutex = blob_locks().lock_for(paths.blob);
    // Taken before the file lock so that downloads in this process queue here instead of using up
    // lock_blob's few attempts against each other. The guard lives to the end of the coroutine and
    // so covers the links as well.
    runtime::MutexGuard blob_guard = co_await blob_mutex->lock();
    auto making = blocking_step([base = paths.staging_dir, dir = paths.blob_dir] {
      return make_directories_below(base, dir);
    });
    std::optional<common::FileResult<void>> made = co_await std::move(making);
    if (!made) co_return std::unexpected(std::string(kBackgroundTaskFailed));
    if (!*made) co_return std::unexpected(staging_io_text(made->error()));
    auto locking = lock_blob(paths.lock);
    std::expected<common::BlockingFile, std::string> file_lock = co_await std::move(locking);
    if (!file_lock) co_return std::unexpected(std::move(file_lock.error()));

    auto filling = fill_blob(client, url, *meta, paths, file_name, progress);
    std::expected<void, std::string> filled = co_await std::move(filling);
    // Closed before the result is looked at, so success and failure both let other processes go on
    // at once, without waiting for the links.
    file_lock->close();
    if (!filled) co_return std::unexpected(std::move(filled.error()));

    auto linking =
        blocking_step([paths, commit = meta->commit]() -> std::expected<void, std::string> {
          // The snapshot link comes before the ref, so this download does not write a ref to a
          // commit whose link it failed to make. Without a ref path, the link alone completes the
          // work.
          if (auto linked = link_snapshot(paths); !linked) return linked;
          if (paths.ref) return write_ref(paths, commit);
          return {};
        });
    std::optional<std::expected<void, std::string>> linked = co_await std::move(linking);
    if (!linked) co_return std::unexpected(std::string(kBackgroundTaskFailed));
    if (!*linked) co_return std::unexpected(std::move(linked->error()));
    co_return paths.snapshot;
  }

  static llm::HttpRequest model_info_request(const HubClient& client, std::string_view repo_id,
                                             std::string_view revision) {
    llm::HttpRequest request;
    request.url = client.model_info_url(repo_id, revision);
    // No origin test is needed as in ranged_get: the URL was just built from the endpoint itself.
    if (client.settings_.token) {
      request.headers.emplace_back("Authorization", "Bearer " + client.settings_.token->expose());
    }
    return request;
  }

  static runtime::Awaitable<std::expected<llm::HttpResponse, llm::LlmError>> model_info(
      HubClient client, std::string repo_id, std::string revision) {
    auto sending = client.http_->send(model_info_request(client, repo_id, revision));
    std::expected<llm::HttpResponse, llm::LlmError> sent = co_await std::move(sending);
    co_return sent;
  }

  // The outer error is for a request that got no head. Once the head is there, trouble with the
  // body goes into answer.body, and the status still reaches the caller.
  static runtime::Awaitable<std::expected<HubInfoAnswer, llm::LlmError>> model_info_answer(
      HubClient client, std::string repo_id, std::string revision) {
    auto sending = client.http_->send_streaming(model_info_request(client, repo_id, revision));
    std::expected<llm::HttpStreamingResponse, llm::LlmError> sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    HubInfoAnswer answer{sent->status, std::vector<std::uint8_t>()};
    // Refers to the vector inside answer.body. Assigning an error to answer.body destroys that
    // vector, so both places that do so leave the loop at once and `body` is not touched again.
    std::vector<std::uint8_t>& body = *answer.body;
    for (;;) {
      std::optional<llm::ByteStreamItem> item = co_await sent->body.next();
      if (!item) break;
      if (!*item) {
        answer.body = std::unexpected(std::move(item->error().message));
        break;
      }
      const std::vector<std::uint8_t>& chunk = ***item;
      // The body never grows past the limit, so the subtraction cannot wrap. Exactly 33554432
      // bytes are accepted; a chunk that would go beyond that is refused before it is copied.
      if (chunk.size() > kMaxHubInfoBytes - body.size()) {
        answer.body = std::unexpected(
            fmt::format("the response body is longer than {} bytes", kMaxHubInfoBytes));
        break;
      }
      body.insert(body.end(), chunk.begin(), chunk.end());
    }
    co_return answer;
  }
};

runtime::Awaitable<std::expected<HubClient, HubOpenError>> HubClient::open(HubOverrides overrides) {
  using Settings = std::expected<HubSettings, HubOpenError>;
  // The first function does the reading and marks refused settings with false; the second turns
  // what a failed task threw into the same type, marked true, so one check below handles both.
  auto reading = runtime::run_blocking_or(
      [overrides = std::move(overrides)]() -> Settings {
        auto settings = hub_settings_from_environment(overrides);
        if (!settings) return std::unexpected(HubOpenError{false, std::move(settings.error())});
        return std::move(*settings);
      },
      [](std::string cause) -> Settings {
        return std::unexpected(HubOpenError{true, std::move(cause)});
      });
  Settings settings = co_await std::move(reading);
  if (!settings) co_return std::unexpected(std::move(settings.error()));
  co_return create(std::move(*settings));
}

HubClient HubClient::create(HubSettings settings, std::shared_ptr<llm::HttpClient> http) {
  if (!http) http = llm::DefaultHttpClient::from_config(llm::HttpClientConfig::provider_defaults());
  // The settings hold a checked endpoint: "scheme://authority[/path]".
  const std::size_t authority = settings.endpoint.find("://") + 3;
  std::string origin = settings.endpoint.substr(0, settings.endpoint.find('/', authority));
  return HubClient(std::move(settings), std::move(http), std::move(origin));
}

std::string HubClient::debug_string() const {
  return fmt::format("HubClient {{ settings: {} }}", settings_.debug_string());
}

std::string HubClient::file_url(std::string_view repo_id, std::string_view revision,
                                std::string_view file_name) const {
  // Repo "org/model", revision "refs/pr/1" and file "a/b.bin" give
  // "{endpoint}/org/model/resolve/refs%2Fpr%2F1/a/b.bin". An unescaped "/" in the revision would
  // run into the file's path.
  return fmt::format("{}/{}/resolve/{}/{}", settings_.endpoint,
                     common::percent_encode_path(repo_id), common::percent_encode_segment(revision),
                     common::percent_encode_path(file_name));
}

std::string HubClient::model_info_url(std::string_view repo_id, std::string_view revision) const {
  return fmt::format("{}/api/models/{}/revision/{}", settings_.endpoint,
                     common::percent_encode_path(repo_id),
                     common::percent_encode_segment(revision));
}

runtime::Awaitable<std::expected<llm::HttpResponse, llm::LlmError>> HubClient::model_info(
    std::string repo_id, std::string revision) const {
  // Passing *this by value gives the coroutine its own client, so this object may be gone before
  // the answer arrives; the two methods below do the same.
  return HubCalls::model_info(*this, std::move(repo_id), std::move(revision));
}

runtime::Awaitable<std::expected<HubInfoAnswer, llm::LlmError>> HubClient::model_info_answer(
    std::string repo_id, std::string revision) const {
  return HubCalls::model_info_answer(*this, std::move(repo_id), std::move(revision));
}

runtime::Awaitable<std::expected<std::string, std::string>> HubClient::download(
    std::string repo_id, std::string revision, std::string file_name,
    std::shared_ptr<HubProgress> progress) const {
  return HubCalls::download(*this, std::move(repo_id), std::move(revision), std::move(file_name),
                            std::move(progress));
}

}  // namespace vornek::model_cache
