#pragma once
// Putting a fetched file at its model-cache path: a hard link to the staging blob where the file
// system allows one (no second copy of a file of gigabytes), else a copy. A copy is written to
// a file beside the target, flushed and renamed over it, so the target is either absent or
// complete: an interrupted or failed copy leaves nothing there that a later call would take for
// the file. Blocking: call on the blocking pool.

#include <string>

#include "common/blocking_file.hpp"

namespace vornek::model_cache {

//! `source` copied to `target` through a temporary file beside it; the temporary file is
//! removed on failure.
common::FileResult<void> copy_into_place(const std::string& source, const std::string& target);

//! `target` made a hard link to `source`, or a copy of it when linking fails for any reason.
//! The copy's failure is the result.
common::FileResult<void> link_or_copy_into_place(const std::string& source,
                                                 const std::string& target);

}  // namespace vornek::model_cache
