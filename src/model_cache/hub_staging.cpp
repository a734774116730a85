/*
 * Names and fills the staging cache on disk: blobs named by entity tag, snapshot links that point
 * to them, and ref files that hold a commit. staging_paths works out the names and the other
 * functions act on them. A PartialBlob is opened, appended to and finished, in that order; giving
 * the finished file its blob name is left to the caller. Links and refs are made under a temporary
 * name and renamed into place, so a reader finds the old one or the new one, not half of one.
 */
#include "model_cache/hub_staging.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "model_cache/hub_names.hpp"

namespace vornek::model_cache {

namespace {

common::FileError staging_error(int code) {
  return common::FileError{.code = code, .text = std::system_category().message(code)};
}

std::string parent_of(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

// A name for a file beside `path` that no other writer in this process or another picks.
std::string sibling_temp_name(const std::string& path) {
  // The process id separates processes and the counter separates calls within one, as in
  // "main.tmp-41-0". Relaxed order is enough, since only distinct numbers matter. Staying beside
  // `path` keeps the later rename within one directory.
  static std::atomic<std::uint64_t> counter{0};
  return path + ".tmp-" + std::to_string(::getpid()) + "-" +
         std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
}

}  // namespace

// Joins text only and touches no file. Apart from the revision, the parts are not checked here, so
// they must have passed the checks in hub_names first. Repository "owner/name" gets the folder
// "models--owner--name".
StagingPaths staging_paths(const std::string& staging_dir, const std::string& repo_id,
                           const std::string& revision, const std::string& etag,
                           const std::string& commit, const std::string& file_name) {
  std::string folder = "models--";
  for (char c : repo_id) {
    if (c == '/') {
      folder += "--";
    } else {
      folder += c;
    }
  }
  const std::string repo_dir = staging_dir + "/" + folder;
  StagingPaths paths;
  paths.staging_dir = staging_dir;
  paths.blob_dir = repo_dir + "/blobs";
  paths.blob = paths.blob_dir + "/" + etag;
  paths.partial = paths.blob + ".sync.part";
  paths.lock = paths.blob + ".lock";
  paths.snapshot = repo_dir + "/snapshots/" + commit + "/" + file_name;
  // From snapshots/<commit>/<dirs>/<file> back up to the repository folder.
  const auto depth = static_cast<std::size_t>(std::count(file_name.begin(), file_name.end(), '/'));
  // A relative link is resolved from the directory that holds it. For "a/b.bin" that is
  // snapshots/COMMIT/a, so one more step up is needed and the target is "../../../blobs/ETAG".
  paths.snapshot_target = "../../";
  for (std::size_t i = 0; i < depth; ++i) paths.snapshot_target += "../";
  paths.snapshot_target += "blobs/" + etag;
  // A revision that is itself the commit needs no ref. `ref` then stays unset, so test it before
  // calling write_ref.
  if (revision != commit && check_repo_file_name(revision)) {
    paths.ref = repo_dir + "/refs/" + revision;
  }
  return paths;
}

// Tests the form only: 32 bytes written as 64 hex digits, in either case.
bool is_sha256_etag(std::string_view etag) noexcept {
  return etag.size() == 64 && std::all_of(etag.begin(), etag.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::string staging_io_text(const common::FileError& error) {
  return "I/O error " + error.numbered();
}

common::FileResult<void> make_directories(const std::string& path) {
  // System calls end a path at its first NUL, so one inside would act on a different, shorter
  // path.
  if (common::path_has_nul(path)) return std::unexpected(common::nul_in_path_error());
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) return std::unexpected(staging_error(error.value()));
  return {};
}

// `base` may itself lead through symbolic links, but each component below it must be a real
// directory. `path` must start with `base`: the prefix is cut by length and not compared.
common::FileResult<void> make_directories_below(const std::string& base, const std::string& path) {
  if (common::path_has_nul(path)) return std::unexpected(common::nul_in_path_error());
  if (auto made = make_directories(base); !made) return made;
  std::string at = base;
  std::string_view rest(path);
  // With base "/c" and path "/c/a//b", "/a//b" is left, and the loop makes "a" and then "b",
  // skipping the empty parts. The min keeps the cut in range for a shorter path.
  rest.remove_prefix(std::min(base.size(), rest.size()));
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
    if (component.empty()) continue;
    at += '/';
    at += component;
    // EEXIST is no failure, since another process may have made the directory first, but it does
    // not tell what is there; the lstat below does.
    if (::mkdir(at.c_str(), 0777) != 0 && errno != EEXIST) {
      return std::unexpected(common::last_file_error());
    }
    struct stat info {};
    if (::lstat(at.c_str(), &info) != 0) return std::unexpected(common::last_file_error());
    // lstat reports the link itself. Following it could put files outside `base`, even when it
    // points to a directory.
    if (S_ISLNK(info.st_mode)) return std::unexpected(staging_error(ELOOP));
    if (!S_ISDIR(info.st_mode)) return std::unexpected(staging_error(ENOTDIR));
  }
  return {};
}

// A symbolic link counts as no file, even if it leads to a regular one. An empty file gives 0,
// which differs from none.
std::optional<std::uint64_t> regular_file_size(const std::string& path) {
  struct stat info {};
  if (common::path_has_nul(path) || ::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(info.st_size);
}

// Has three outcomes: a file when the lock is taken, an empty optional when another holder has it,
// and an error otherwise. The lock belongs to the open file, so keep the returned file for as long
// as the blob must stay locked.
common::FileResult<std::optional<common::BlockingFile>> try_lock_blob(const std::string& lock) {
  auto file = common::BlockingFile::open(lock, O_RDWR | O_CREAT | O_NOFOLLOW, 0666);
  if (!file) return std::unexpected(std::move(file.error()));
  int status;
  do {
    status = ::flock(file->fd(), LOCK_EX | LOCK_NB);
  } while (status != 0 && errno == EINTR);
  if (status == 0) return std::optional<common::BlockingFile>(std::move(*file));
  if (errno == EWOULDBLOCK) return std::optional<common::BlockingFile>();
  return std::unexpected(common::last_file_error());
}

common::FileResult<std::shared_ptr<PartialBlob>> PartialBlob::open(const std::string& path,
                                                                   std::uint64_t size, bool hash) {
  // Opened without O_TRUNC, so that bytes from an earlier transfer survive and can be continued.
  auto file = common::BlockingFile::open(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0666);
  if (!file) return std::unexpected(std::move(file.error()));
  struct stat info {};
  if (::fstat(file->fd(), &info) != 0) return std::unexpected(common::last_file_error());
  std::shared_ptr<PartialBlob> partial(new PartialBlob());
  auto length = static_cast<std::uint64_t>(info.st_size);
  // A file longer than the blob cannot be the start of it, so it begins again from nothing. One of
  // exactly `size` bytes is kept whole.
  if (length > size) {
    if (::ftruncate(file->fd(), 0) != 0) return std::unexpected(common::last_file_error());
    length = 0;
  }
  if (hash) {
    // What an earlier transfer stored counts toward the digest: read it back once.
    partial->hasher_.emplace();
    std::vector<std::uint8_t> buffer(1 << 20);
    std::uint64_t done = 0;
    while (done < length) {
      // The last read is cut to what remains: with full reads, 2.5 MiB takes steps of 1, 1 and 0.5
      // MiB.
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - done));
      const ssize_t n = ::pread(file->fd(), buffer.data(), want, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(common::last_file_error());
      if (n == 0) break;  // shrunk under us: count only what is there
      partial->hasher_->update(std::span(buffer).first(static_cast<std::size_t>(n)));
      done += static_cast<std::uint64_t>(n);
    }
    length = done;
  }
  // pread does not move the file position, so it is set here. Position and file end both land on
  // `length`, so the next append goes right after the bytes already counted and hashed.
  if (::lseek(file->fd(), static_cast<off_t>(length), SEEK_SET) < 0 ||
      ::ftruncate(file->fd(), static_cast<off_t>(length)) != 0) {
    return std::unexpected(common::last_file_error());
  }
  partial->file_ = std::move(*file);
  partial->length_ = length;
  return partial;
}

common::FileResult<void> PartialBlob::append(std::span<const std::uint8_t> bytes) {
  if (hasher_) hasher_->update(bytes);
  // The digest has taken the bytes by now, but length_ grows only if the write succeeds. After a
  // failure the two may disagree; opening the file again rebuilds both from what is stored.
  auto written = file_.write_all(bytes);
  if (!written) return written;
  length_ += bytes.size();
  return {};
}

common::FileResult<std::optional<std::string>> PartialBlob::finish() {
  // Synced before closing, so that success means the bytes were handed to the disk. Call this
  // once, after the last append, as it closes the file and ends the digest.
  if (auto synced = file_.sync(); !synced) return std::unexpected(std::move(synced.error()));
  if (auto closed = file_.flush_and_close(); !closed) {
    return std::unexpected(std::move(closed.error()));
  }
  if (!hasher_) return std::optional<std::string>();
  return std::optional<std::string>(common::sha256_hex(hasher_->finish()));
}

std::expected<void, std::string> link_snapshot(const StagingPaths& paths) {
  if (auto made = make_directories_below(paths.staging_dir, parent_of(paths.snapshot)); !made) {
    return std::unexpected(staging_io_text(made.error()));
  }
  // One byte longer than the expected target, because readlink cuts long text without saying so.
  // With an exact buffer, a longer target that starts the same way would look equal.
  std::vector<char> text(paths.snapshot_target.size() + 1);
  const ssize_t length = ::readlink(paths.snapshot.c_str(), text.data(), text.size());
  if (length >= 0 &&
      std::string_view(text.data(), static_cast<std::size_t>(length)) == paths.snapshot_target) {
    return {};
  }
  // Made beside it and renamed over it: whatever was there goes in one step, and a process
  // making the same link at the same time leaves the same link.
  const std::string temp = sibling_temp_name(paths.snapshot);
  if (::symlink(paths.snapshot_target.c_str(), temp.c_str()) != 0) {
    return std::unexpected(staging_io_text(common::last_file_error()));
  }
  if (::rename(temp.c_str(), paths.snapshot.c_str()) != 0) {
    // Saved first, since unlink may overwrite errno.
    const common::FileError failure = common::last_file_error();
    (void)::unlink(temp.c_str());
    return std::unexpected(staging_io_text(failure));
  }
  return {};
}

std::expected<void, std::string> write_ref(const StagingPaths& paths, const std::string& commit) {
  // `ref` must be set; staging_paths leaves it empty for some revisions.
  const std::string& ref = *paths.ref;
  if (auto made = make_directories_below(paths.staging_dir, parent_of(ref)); !made) {
    return std::unexpected(staging_io_text(made.error()));
  }
  const std::string temp = sibling_temp_name(ref);
  // O_EXCL makes the open fail if the name is already taken, so no existing file is written into.
  auto file = common::BlockingFile::open(temp, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!file) return std::unexpected(staging_io_text(file.error()));
  auto written = file->write_all(commit);
  // Each step runs only if the one before it succeeded. The rename comes after the close, so the
  // ref does not appear with part of its text, and a failure before it leaves an earlier ref as it
  // was.
  if (written) written = file->flush_and_close();
  if (written && ::rename(temp.c_str(), ref.c_str()) != 0) {
    written = std::unexpected(common::last_file_error());
  }
  if (!written) {
    (void)common::remove_file(temp);
    return std::unexpected(staging_io_text(written.error()));
  }
  return {};
}

}  // namespace vornek::model_cache
