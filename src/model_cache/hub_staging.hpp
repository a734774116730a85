#pragma once
// The Hub's staging cache, in its standard layout, and the blocking file work done in it. Below
// the staging directory, for repository "a/b":
//
//   models--a--b/blobs/<etag>               the complete file, named by its entity tag
//   models--a--b/blobs/<etag>.sync.part     the file while it is fetched, bytes in order, so a
//                                           later transfer resumes from its length
//   models--a--b/blobs/<etag>.lock          locked (flock) while a process fetches the blob; kept
//   models--a--b/snapshots/<commit>/<file>  a relative link to the blob
//   models--a--b/refs/<revision>            the revision's commit, without a line end
//
// Every name in these paths has been checked (hub_names.hpp) before they are built. Below the
// staging directory nothing that is a link is followed but the snapshot, and that only when it
// is the link to its blob: a link planted there (by another user of a shared cache, say) would
// otherwise have us write, truncate or hand out a file elsewhere. Every function here blocks:
// call them on the blocking pool.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/blocking_file.hpp"
#include "common/sha256.hpp"

namespace vornek::model_cache {

struct StagingPaths {
  std::string staging_dir;  //!< where the checks for links begin: it may be one itself
  std::string blob_dir;
  std::string blob;
  std::string partial;
  std::string lock;
  std::string snapshot;
  std::string snapshot_target;     //!< the link's text: "../../blobs/<etag>", deeper for subdirs
  std::optional<std::string> ref;  //!< none when the revision is the commit itself, or no name
};

StagingPaths staging_paths(const std::string& staging_dir, const std::string& repo_id,
                           const std::string& revision, const std::string& etag,
                           const std::string& commit, const std::string& file_name);

//! Whether `etag` is the Hub's SHA-256 of the content (64 hexadecimal digits), which the fetched
//! bytes must then match.
bool is_sha256_etag(std::string_view etag) noexcept;

//! "I/O error {the system's text}": how the Hub client words a failure of its own files.
std::string staging_io_text(const common::FileError& error);

//! Creates `path` and its missing ancestors (0777 before the process's file-creation mask).
common::FileResult<void> make_directories(const std::string& path);

//! make_directories for `path`, a directory below `base`, where each directory below `base`
//! must be one itself, not a link to one (ELOOP) nor a file (ENOTDIR). `base` and its
//! ancestors may be links (a staging cache moved to another disk).
common::FileResult<void> make_directories_below(const std::string& base, const std::string& path);

//! The size of the regular file at `path` itself, or none when there is none (a link there is
//! not a blob).
std::optional<std::uint64_t> regular_file_size(const std::string& path);

//! Opens (creating, empty) the lock file and takes an exclusive flock on it without waiting.
//! None while another open of the file holds the lock; the lock lasts as long as the file. A
//! link at the lock path fails (ELOOP).
common::FileResult<std::optional<common::BlockingFile>> try_lock_blob(const std::string& lock);

//! The partial file of a blob being fetched: opened where the last transfer left it, with the
//! bytes already there counted and, for a SHA-256 tag, hashed.
class PartialBlob {
 public:
  //! A partial file longer than `size` holds something else: it is emptied. A link at `path`
  //! fails (ELOOP).
  static common::FileResult<std::shared_ptr<PartialBlob>> open(const std::string& path,
                                                               std::uint64_t size, bool hash);

  std::uint64_t length() const noexcept { return length_; }
  //! Appends `bytes` (hashing them first).
  common::FileResult<void> append(std::span<const std::uint8_t> bytes);
  //! Flushes to storage and closes; the digest of the content when it was hashed.
  common::FileResult<std::optional<std::string>> finish();

 private:
  PartialBlob() = default;
  common::BlockingFile file_;
  std::optional<common::Sha256Hasher> hasher_;
  std::uint64_t length_ = 0;
};

//! Links the snapshot path to its blob unless it is that link already; anything else there (a
//! link elsewhere, a dangling one, a file) is replaced. Failures read "I/O error {text}".
std::expected<void, std::string> link_snapshot(const StagingPaths& paths);

//! Writes the commit to the revision's ref file, through a file beside it that is renamed over
//! it, so that a reader never sees half a commit.
std::expected<void, std::string> write_ref(const StagingPaths& paths, const std::string& commit);

}  // namespace vornek::model_cache
