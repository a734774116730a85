#pragma once
// The voice directory: one sub-directory per target voice, named by the voice's identifier and
// holding "model.pth", "index.bin" and an optional "meta.toml". Voices are placed there by the
// user; nothing here writes to it. Every function below touches the disk and blocks: run them on
// the blocking pool.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "audio/vc/target_voice.hpp"
#include "audio/vc/voice_meta.hpp"
#include "common/blocking_file.hpp"

namespace vornek::audio::vc {

//! The voice directory, resolved anew on each call: $VORNEK_RVC_VOICE_DIR when set, UTF-8 and
//! not empty; else $HOME/.cache/vornek/rvc/voices under the same conditions on $HOME; else the
//! relative "vornek-rvc-voices".
std::filesystem::path voice_dir();

//! The files of one voice, all under `directory`.
struct VoiceFiles {
  std::filesystem::path directory;
  std::filesystem::path model;
  std::filesystem::path index;
  std::filesystem::path meta;
};

//! Finds the voice `id` under `root`, the checks a profile load makes before reading anything.
//! The identifier must be a single path component (not empty, no "/", no NUL, not "." or ".."),
//! so no identifier reaches outside `root`. The error is the text of a voice that is not found:
//! "{id}: directory {dir} does not exist (see $VORNEK_RVC_VOICE_DIR)" or
//! "{id}: missing {model.pth|index.bin} at {file}".
std::expected<VoiceFiles, std::string> find_voice_files(const std::filesystem::path& root,
                                                        std::string_view id);

//! The voice's metadata: its "meta.toml" read and parsed when that is a regular file (links
//! followed), the defaults when there is none. The outer error is a failed read, text that is
//! not UTF-8 included; the inner one is the parse error's text.
common::FileResult<std::expected<VoiceMeta, std::string>> read_voice_meta(
    const std::filesystem::path& meta_file);

//! The voices under `root` in the order of its listing: each sub-directory (links followed) with
//! a UTF-8 name, its sample rate from its "meta.toml" (the defaults when that file is missing or
//! does not parse). Neither weights nor index need to exist for a voice to be listed. A `root`
//! that is not a directory gives no voices; a failed listing or metadata read fails it all.
common::FileResult<std::vector<TargetVoice>> scan_voice_directory(
    const std::filesystem::path& root);

}  // namespace vornek::audio::vc
