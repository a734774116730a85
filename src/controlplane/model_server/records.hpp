#pragma once
// The records of the model-server service: one request and one answer per method, the frames of
// a blob transfer and the chunks of a streamed completion. Every record starts with its envelope
// version; the field order is the byte order of the compact form inside the gRPC messages
// (records_compact.hpp) and the array order of the JSON form that JavaScript hands in
// (records_json.hpp). Nothing here is checked beyond its kind: the server owns the meaning.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/secret_string.hpp"
#include "llm/complete_request.hpp"

namespace vornek::controlplane::model_server {

using llm::ByteString;
using llm::ChatMessageWire;
using llm::CompleteRequest;

//! The version this client writes when the caller leaves it at 0.
inline constexpr std::uint32_t kEnvelopeVersion = 1;

//! A 64-bit count from JavaScript: a JSON integer only. Numbers past 2^32 - 1 arrive as doubles
//! (a BigInt arrives as an integer) and are refused, so that no rounded value goes out.
struct WireU64 {
  std::uint64_t value = 0;
  friend bool operator==(const WireU64&, const WireU64&) = default;
};

// ---- model lifecycle -------------------------------------------------------------------------

struct LoadRequest {
  std::uint32_t envelope_version = 0;
  std::string model_id;
};
struct UnloadRequest {
  std::uint32_t envelope_version = 0;
  std::string model_id;
};
struct LoadResponse {
  std::uint32_t envelope_version = 0;
};
struct UnloadResponse {
  std::uint32_t envelope_version = 0;
};
struct IsLoadedRequest {
  std::uint32_t envelope_version = kEnvelopeVersion;
  std::string model_id;
};
struct IsLoadedResponse {
  std::uint32_t envelope_version = 0;
  bool loaded = false;
};
struct StatusRequest {
  std::uint32_t envelope_version = kEnvelopeVersion;
};

//! An adapter mounted on a model, in the status and list-adapters answers.
struct AdapterStatus {
  std::string adapter_id;
  float scale = 0;
  std::string source_dir;
  std::uint64_t memory_bytes = 0;
};

//! The memory pool of a model: the CPU, GPU n, or another machine.
struct PoolCpu {};
struct PoolGpu {
  std::uint32_t device = 0;
};
struct PoolRemote {};
struct ModelPool : std::variant<PoolCpu, PoolGpu, PoolRemote> {
  using variant::variant;
};

struct ModelStatus {
  std::string id;
  bool loaded = false;
  std::uint64_t memory_estimate_bytes = 0;
  ModelPool pool;
  std::vector<AdapterStatus> adapters;
};
struct StatusResponse {
  std::uint32_t envelope_version = 0;
  std::vector<ModelStatus> models;
};

// ---- completions and embeddings --------------------------------------------------------------

struct CompleteResponse {
  std::uint32_t envelope_version = 0;
  std::string text;
  std::optional<std::uint32_t> prompt_tokens;
  std::optional<std::uint32_t> completion_tokens;
  std::optional<std::string> finish_reason;
  ByteString tool_calls_json;
};

//! One message of a streamed completion: the next piece of text, then one closing summary.
struct StreamDelta {
  std::uint32_t envelope_version = 0;
  std::string text;
};
struct StreamDone {
  std::uint32_t envelope_version = 0;
  std::optional<std::uint32_t> prompt_tokens;
  std::optional<std::uint32_t> completion_tokens;
  std::optional<std::string> finish_reason;
};
struct StreamCompleteChunk : std::variant<StreamDelta, StreamDone> {
  using variant::variant;
};

struct EmbedRequest {
  std::uint32_t envelope_version = 0;
  std::string model_id;
  std::vector<std::string> inputs;
  std::optional<std::uint32_t> dimensions;
  ByteString extra_json;
};
struct EmbedResponse {
  std::uint32_t envelope_version = 0;
  std::vector<std::vector<float>> vectors;  //!< one per input, as the server sends them
  std::optional<std::uint32_t> prompt_tokens;
};

// ---- speech, music and images ----------------------------------------------------------------

struct TranscribeRequest {
  std::uint32_t envelope_version = 0;
  std::string model_id;
  ByteString audio;
  std::string mime;
  std::optional<std::string> language;
  ByteString extra_json;
};
struct TranscribeResponse {
  std::uint32_t envelope_version = 0;
  std::string text;
  std::optional<std::string> language;
  ByteString segments_json;
};
struct TextToSpeechRequest {
  std::uint32_t envelope_version = 0;
  std::string model_id;
  std::string text;
  std::optional<std::string> voice;
  std::optional<std::string> language;
  std::optional<std::uint32_t> sample_rate_hz;
  ByteString audio_config_json;
};
struct GenerateMusicRequest {
  std::uint32_t envelope_version = 0;
  std::string model_id;
  std::string prompt;
  std::optional<float> duration_secs;
  std::optional<WireU64> seed;
  ByteString extra_json;
};
//! The audio that speech and music calls answer with.
struct TextToSpeechResponse {
  std::uint32_t envelope_version = 0;
  std::string mime;
  ByteString data;
  std::optional<std::uint32_t> sample_rate_hz;
};
struct GenerateMusicResponse {
  std::uint32_t envelope_version = 0;
  std::string mime;
  ByteString data;
  std::optional<std::uint32_t> sample_rate_hz;
};

struct GenerateImageRequest {
  std::uint32_t envelope_version = 0;
  std::string model_id;
  std::string prompt;
  std::optional<std::string> negative_prompt;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::uint32_t> num_images;
  std::optional<WireU64> seed;
  ByteString image_config_json;
};
struct ImageBlob {
  std::string mime;
  ByteString data;
};
struct GenerateImageResponse {
  std::uint32_t envelope_version = 0;
  std::vector<ImageBlob> images;
};

// ---- loading from the Hub and adapters -------------------------------------------------------

//! The server's inference back-ends, named as the module's own classes name them.
enum class BackendKind : std::uint8_t { Auto, MistralRs, Candle, LlamaCpp };

struct LoadFromHfRequest {
  std::uint32_t envelope_version = 0;
  std::string model_id;
  std::string repo;
  std::optional<WireU64> memory_estimate_bytes;
  std::optional<BackendKind> backend_hint;
  std::optional<std::string> gguf_file;
  std::optional<std::string> revision;
  std::optional<common::SecretString> hf_token;  //!< for the server's download only
  ByteString extra_options_json;

  //! The record's fields for logs, the token as "<redacted>".
  std::string debug_text() const;
};
struct LoadFromHfResponse {
  std::uint32_t envelope_version = 0;
  BackendKind chosen_backend = BackendKind::Auto;
};

enum class AdapterMountStrategy : std::uint8_t { Attached, Rebuilt, Merged };

struct LoadAdapterRequest {
  std::uint32_t envelope_version = 0;
  std::string model_id;
  std::string adapter_dir;
  std::string adapter_id;
  float scale = 0;
};
struct LoadAdapterResponse {
  std::uint32_t envelope_version = 0;
  std::string adapter_id;
  std::uint64_t memory_bytes = 0;
  AdapterMountStrategy mount_strategy = AdapterMountStrategy::Attached;
};
struct UnloadAdapterRequest {
  std::uint32_t envelope_version = 0;
  std::string model_id;
  std::string adapter_id;
};
struct UnloadAdapterResponse {
  std::uint32_t envelope_version = 0;
};
struct ListAdaptersRequest {
  std::uint32_t envelope_version = 0;
  std::string model_id;
};
struct ListAdaptersResponse {
  std::uint32_t envelope_version = 0;
  std::vector<AdapterStatus> adapters;
};

// ---- blobs -----------------------------------------------------------------------------------

struct FetchBlobRequest {
  std::uint32_t envelope_version = 0;
  std::string blob_id;
  std::optional<WireU64> offset;
  std::optional<std::uint32_t> chunk_size;
};

//! The frames of a blob transfer, both ways: one header, the data in order, one end.
struct BlobHeader {
  std::uint32_t envelope_version = kEnvelopeVersion;
  std::string blob_id;
  std::optional<std::uint64_t> total_bytes;  //!< the blob's size, when the sender knows it
  std::optional<std::string> mime;
};
struct BlobData {
  std::uint32_t envelope_version = kEnvelopeVersion;
  std::vector<std::uint8_t> bytes;
};
struct BlobEnd {
  std::uint32_t envelope_version = kEnvelopeVersion;
};
struct BlobChunk : std::variant<BlobHeader, BlobData, BlobEnd> {
  using variant::variant;
};

struct UploadBlobResponse {
  std::uint32_t envelope_version = 0;
  std::string blob_id;
  std::uint64_t bytes_received = 0;
};

//! The server's report of a failed call, in place of the answer.
struct ModelRpcError {
  std::uint32_t code = 0;
  std::string message;
  bool flag = false;  //!< kept, never shown
};

}  // namespace vornek::controlplane::model_server
