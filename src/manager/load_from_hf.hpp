#pragma once
// The model manager's Hub loader: looks a repository up on the Hub, decides which in-process
// back-end would run it and how many bytes it would need, and would then build the model and
// register it. No back-end is built into the manager, so every call that passes the inspection
// ends with the chosen back-end's refusal; the inspection itself runs in full, so that a caller
// learns what is wrong with a repository (not found, no weights, only an adapter, no sizes)
// before any back-end matters.
//
// The inspection writes, caches and registers nothing: it is one model-information request to
// the Hub (hub_client.hpp: HF_ENDPOINT, the token rules, the percent-encoded path).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "llm/llm_error.hpp"
#include "manager/backend_kind.hpp"
#include "manager/pool.hpp"
#include "runtime/asio_fwd.hpp"

namespace vornek::manager {

//! What a caller may say about the model; every setting is optional.
struct HfLoadOptions {
  std::optional<BackendKind> backend_hint{};  //!< forces the back-end; the files are not looked at
  std::optional<std::string> revision{};      //!< "main" when absent
  //! The Hub token; absent: HF_TOKEN, else the user's token file (hub_settings.hpp).
  std::optional<std::string> hf_token{};
  std::optional<std::string> cache_dir{};  //!< the Hub client's staging directory
  std::optional<std::string> device{};     //!< for the back-end's construction
  //! The GGUF file to run: selects Llamacpp without a hint, and is the file measured for it.
  std::optional<std::string> gguf_file{};
  std::optional<std::uint64_t> memory_estimate_bytes{};  //!< when given, no size is computed
  std::optional<Pool> pool{};                            //!< for the back-end's construction
};

//! What the inspection of a repository decided.
struct HfInspection {
  BackendKind kind;
  std::uint64_t memory_estimate_bytes = 0;

  friend bool operator==(const HfInspection&, const HfInspection&) = default;
};

//! Inspects `repo` (used exactly as given; only the test for emptiness trims it): the back-end
//! that would run it and the bytes it would need. Failures, in the order they are checked:
//! - InvalidInput "repo id must not be empty" (nothing but white space), then "invalid repo id
//!   '{repo}'" (a component empty, "." or "..", or holding "\" or NUL, or more than two), both
//!   before any request;
//! - Request "internal: hf-hub build: {}" (the Hub settings cannot be made: no home directory
//!   and no cache_dir, a bad HF_ENDPOINT, a token that is no header value), "internal: hf-hub
//!   request for '{repo}': {}" (no answer), "internal: hf-hub read body for '{repo}': {}" (the
//!   body cut short, or longer than the Hub client reads);
//! - "hf-hub returned {status and reason} for repo '{repo}': {body}", InvalidInput for 4xx and
//!   Request ("internal: ...") for any other status but 2xx;
//! - Request "internal: failed to parse hf-hub /api/models response for '{repo}': {}";
//! - InvalidInput: the PEFT-only text, the no-weights text, the footprint text.
//! No text holds the token. Reads the environment and the token file on the blocking pool.
runtime::Awaitable<std::expected<HfInspection, llm::LlmError>> inspect_hf_repo(
    std::string repo, HfLoadOptions options);

//! inspect_hf_repo, then the back-end's construction, which is refused: Unsupported
//! "load_from_hf chose the {kind} backend but the `{kind}-provider` feature is not enabled on
//! vornek-manager" ends every call that passes the inspection.
runtime::Awaitable<std::expected<BackendKind, llm::LlmError>> load_from_hf(std::string repo,
                                                                           HfLoadOptions options);

}  // namespace vornek::manager
