#pragma once
// The base assets of voice conversion (the pitch model and the content model) come from one
// Hub repository, fetched into the Hub client's cache on first use.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "audio/vc/vc_error.hpp"
#include "runtime/asio_fwd.hpp"

namespace vornek::audio::vc {

//! The repository of the base assets, and their two files in it.
inline constexpr std::string_view kBaseAssetRepo = "vornek/rvc-base-assets";
inline constexpr std::string_view kRmvpeAssetFile = "rmvpe.onnx";
inline constexpr std::string_view kHubertAssetFile = "hubert_base.pt";

//! The local path of `file` of the model repository `repo` at `revision` ("main" when none),
//! downloaded first when the cache lacks it. The client's settings come from the environment
//! (endpoint, token, cache directory). Failures, all ModelLoad: "rvc hf-hub api: {…}" when the
//! settings cannot be read, "rvc hf-hub fetch {repo}/{file}: {…}" when the file cannot be had,
//! "rvc hf-hub spawn_blocking: {…}" when the blocking pool's task reading the settings fails.
runtime::Awaitable<std::expected<std::filesystem::path, VcError>> fetch_hub_file(
    std::string repo, std::string file, std::optional<std::string> revision);

}  // namespace vornek::audio::vc
