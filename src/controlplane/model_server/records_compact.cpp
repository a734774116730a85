/*
 * Turns the records into the compact bytes of the gRPC messages and back. The field lists give
 * each record's byte order, and small descriptions add the enumerations and variants; the codec
 * walks both when encode, decode or decode_reply is called. encode and decode handle a bare
 * record, while decode_reply first reads which of two outcomes the server sent, the answer or a
 * ModelRpcError. The three templates are defined here, so the instantiations at the end decide
 * which types other sources can link against.
 */
#include "controlplane/model_server/records_compact.hpp"

#include <string_view>
#include <type_traits>
#include <utility>

#include "codec/compact_record.hpp"

// The messages and the completion request are the LLM area's records; their compact form is this
// service's alone.
namespace vornek::llm {

// The lists stand in the records' own namespace, where lookup by argument type finds them. The
// order is the wire order and no names are sent, so swapping two fields of the same type would go
// unnoticed by the reader and mix up their values. ByteString members are given as .bytes, which
// hands the codec the inner bytes directly.
VORNEK_COMPACT_FIELDS(ChatMessageWire, r.role, r.text, r.content_json.bytes)
VORNEK_COMPACT_FIELDS(CompleteRequest, r.envelope_version, r.model_id, r.messages, r.max_tokens,
                      r.temperature, r.top_p, r.stop, r.response_format_json.bytes,
                      r.extra_json.bytes, r.tags)

}  // namespace vornek::llm

// The token leaves the process here alone, in the one request that carries it.
namespace vornek::common {

// Writes the token just as a plain string is written, so the server sees an ordinary string field.
// Only a writer is given, which fits LoadFromHfRequest being instantiated below for encode and not
// for decode.
inline void codec_compact_write(codec::CompactWriter& w, const SecretString& token) {
  w.string(token.expose());
}

}  // namespace vornek::common

namespace vornek::controlplane::model_server {

// Each record's fields in wire order, for writing and reading alike; an enumeration is its
// variant index, and a fault names it "enumeration".
VORNEK_COMPACT_FIELDS(LoadRequest, r.envelope_version, r.model_id)
VORNEK_COMPACT_FIELDS(UnloadRequest, r.envelope_version, r.model_id)
VORNEK_COMPACT_FIELDS(LoadResponse, r.envelope_version)
VORNEK_COMPACT_FIELDS(UnloadResponse, r.envelope_version)
VORNEK_COMPACT_FIELDS(IsLoadedRequest, r.envelope_version, r.model_id)
VORNEK_COMPACT_FIELDS(IsLoadedResponse, r.envelope_version, r.loaded)
VORNEK_COMPACT_FIELDS(StatusRequest, r.envelope_version)
VORNEK_COMPACT_FIELDS(AdapterStatus, r.adapter_id, r.scale, r.source_dir, r.memory_bytes)
VORNEK_COMPACT_FIELDS(ModelStatus, r.id, r.loaded, r.memory_estimate_bytes, r.pool, r.adapters)
VORNEK_COMPACT_FIELDS(StatusResponse, r.envelope_version, r.models)
VORNEK_COMPACT_FIELDS(CompleteResponse, r.envelope_version, r.text, r.prompt_tokens,
                      r.completion_tokens, r.finish_reason, r.tool_calls_json.bytes)
VORNEK_COMPACT_FIELDS(StreamDelta, r.envelope_version, r.text)
VORNEK_COMPACT_FIELDS(StreamDone, r.envelope_version, r.prompt_tokens, r.completion_tokens,
                      r.finish_reason)
VORNEK_COMPACT_FIELDS(EmbedRequest, r.envelope_version, r.model_id, r.inputs, r.dimensions,
                      r.extra_json.bytes)
VORNEK_COMPACT_FIELDS(EmbedResponse, r.envelope_version, r.vectors, r.prompt_tokens)
VORNEK_COMPACT_FIELDS(TranscribeRequest, r.envelope_version, r.model_id, r.audio.bytes, r.mime,
                      r.language, r.extra_json.bytes)
VORNEK_COMPACT_FIELDS(TranscribeResponse, r.envelope_version, r.text, r.language,
                      r.segments_json.bytes)
VORNEK_COMPACT_FIELDS(TextToSpeechRequest, r.envelope_version, r.model_id, r.text, r.voice,
                      r.language, r.sample_rate_hz, r.audio_config_json.bytes)
VORNEK_COMPACT_FIELDS(GenerateMusicRequest, r.envelope_version, r.model_id, r.prompt,
                      r.duration_secs, r.seed, r.extra_json.bytes)
VORNEK_COMPACT_FIELDS(TextToSpeechResponse, r.envelope_version, r.mime, r.data.bytes,
                      r.sample_rate_hz)
VORNEK_COMPACT_FIELDS(GenerateMusicResponse, r.envelope_version, r.mime, r.data.bytes,
                      r.sample_rate_hz)
VORNEK_COMPACT_FIELDS(GenerateImageRequest, r.envelope_version, r.model_id, r.prompt,
                      r.negative_prompt, r.width, r.height, r.num_images, r.seed,
                      r.image_config_json.bytes)
VORNEK_COMPACT_FIELDS(ImageBlob, r.mime, r.data.bytes)
VORNEK_COMPACT_FIELDS(GenerateImageResponse, r.envelope_version, r.images)
VORNEK_COMPACT_FIELDS(LoadFromHfRequest, r.envelope_version, r.model_id, r.repo,
                      r.memory_estimate_bytes, r.backend_hint, r.gguf_file, r.revision, r.hf_token,
                      r.extra_options_json.bytes)
VORNEK_COMPACT_FIELDS(LoadFromHfResponse, r.envelope_version, r.chosen_backend)
VORNEK_COMPACT_FIELDS(LoadAdapterRequest, r.envelope_version, r.model_id, r.adapter_dir,
                      r.adapter_id, r.scale)
VORNEK_COMPACT_FIELDS(LoadAdapterResponse, r.envelope_version, r.adapter_id, r.memory_bytes,
                      r.mount_strategy)
VORNEK_COMPACT_FIELDS(UnloadAdapterRequest, r.envelope_version, r.model_id, r.adapter_id)
VORNEK_COMPACT_FIELDS(UnloadAdapterResponse, r.envelope_version)
VORNEK_COMPACT_FIELDS(ListAdaptersRequest, r.envelope_version, r.model_id)
VORNEK_COMPACT_FIELDS(ListAdaptersResponse, r.envelope_version, r.adapters)
VORNEK_COMPACT_FIELDS(FetchBlobRequest, r.envelope_version, r.blob_id, r.offset, r.chunk_size)
VORNEK_COMPACT_FIELDS(BlobHeader, r.envelope_version, r.blob_id, r.total_bytes, r.mime)
VORNEK_COMPACT_FIELDS(BlobData, r.envelope_version, r.bytes)
VORNEK_COMPACT_FIELDS(BlobEnd, r.envelope_version)
VORNEK_COMPACT_FIELDS(UploadBlobResponse, r.envelope_version, r.blob_id, r.bytes_received)
VORNEK_COMPACT_FIELDS(ModelRpcError, r.code, r.message, r.flag)
VORNEK_COMPACT_FIELDS(WireU64, r.value)
VORNEK_COMPACT_FIELDS(PoolCpu)
VORNEK_COMPACT_FIELDS(PoolGpu, r.device)
VORNEK_COMPACT_FIELDS(PoolRemote)

constexpr codec::CompactEnum codec_compact_enum(std::type_identity<BackendKind>) {
  // The count covers indexes 0 to 3: Auto is 0, MistralRs 1, Candle 2 and LlamaCpp 3. It has to
  // grow with the enumeration, and new enumerators belong at the end, since inserting one would
  // shift the indexes the server knows.
  return {"enumeration", 4};
}
constexpr codec::CompactEnum codec_compact_enum(std::type_identity<AdapterMountStrategy>) {
  // Attached is 0, Rebuilt 1 and Merged 2, hence a count of 3.
  return {"enumeration", 3};
}
constexpr std::string_view codec_compact_sum(std::type_identity<ModelPool>) {
  // A variant needs no count, as its type already lists the alternatives. The index comes first
  // and then the alternative's own fields: GPU 3 is index 1 followed by device 3, while the CPU is
  // index 0 with nothing after it.
  return "enumeration";
}
constexpr std::string_view codec_compact_sum(std::type_identity<StreamCompleteChunk>) {
  // StreamDelta is index 0 and StreamDone index 1, so the order of the alternatives in records.hpp
  // is part of the wire format.
  return "enumeration";
}
constexpr std::string_view codec_compact_sum(std::type_identity<BlobChunk>) {
  // Header, data and end are indexes 0, 1 and 2; reordering the variant would make one frame read
  // as another.
  return "enumeration";
}

template <class Record>
std::vector<std::uint8_t> encode(const Record& record) {
  return codec::encode_compact(record);
}

// For bytes that hold the record alone, with no outcome index in front. The codec's own result is
// returned, so the caller still has to turn a fault into a ControlPlaneError, which decode_reply
// does itself.
template <class Record>
codec::CompactRead<Record> decode(std::span<const std::uint8_t> bytes) {
  return codec::decode_compact<Record>(bytes);
}

template <class Record>
std::expected<Record, ControlPlaneError> decode_reply(std::span<const std::uint8_t> bytes) {
  // One reader serves both the outcome index and the body, so the body is read from just after the
  // index.
  codec::CompactReader r(bytes);
  auto variant = r.varint32();
  // Empty input ends here, as there is no index to read. Only the kind of the fault is passed on,
  // and encode() is the error used for faults in reading too.
  if (!variant) return std::unexpected(ControlPlaneError::encode(variant.error().kind()));
  if (*variant == 0) {
    // Starts from the member defaults; on a fault the partly filled record is dropped and only the
    // error is returned.
    Record record{};
    if (auto step = codec::read_compact(r, record); !step)
      return std::unexpected(ControlPlaneError::encode(step.error().kind()));
    return record;
  }
  // The call reached the server and failed there. This becomes an rpc error with the server's code
  // and message, which keeps it apart from bytes that could not be read.
  if (*variant == 1) {
    ModelRpcError error;
    if (auto step = codec::read_compact(r, error); !step)
      return std::unexpected(ControlPlaneError::encode(step.error().kind()));
    // flag has been read as part of the record but is not handed on.
    return std::unexpected(ControlPlaneError::rpc(error.code, std::move(error.message)));
  }
  // An index of 2 or more is refused without reading further, since the layout of what follows is
  // unknown.
  return std::unexpected(ControlPlaneError::encode(codec::CompactError::Kind::UnknownVariant));
}

// Because the template bodies are in this source only, a type used elsewhere without a line here
// fails at link time, not at compile time. Requests are listed for encoding and answers for
// decoding; BlobChunk, StreamCompleteChunk and ModelRpcError are in both lists. Each line of the
// decoding list instantiates decode and decode_reply together.
#define VORNEK_ENCODE(Type) template std::vector<std::uint8_t> encode<Type>(const Type&);
VORNEK_ENCODE(LoadRequest)
VORNEK_ENCODE(UnloadRequest)
VORNEK_ENCODE(IsLoadedRequest)
VORNEK_ENCODE(StatusRequest)
VORNEK_ENCODE(CompleteRequest)
VORNEK_ENCODE(EmbedRequest)
VORNEK_ENCODE(TranscribeRequest)
VORNEK_ENCODE(TextToSpeechRequest)
VORNEK_ENCODE(GenerateMusicRequest)
VORNEK_ENCODE(GenerateImageRequest)
VORNEK_ENCODE(LoadFromHfRequest)
VORNEK_ENCODE(LoadAdapterRequest)
VORNEK_ENCODE(UnloadAdapterRequest)
VORNEK_ENCODE(ListAdaptersRequest)
VORNEK_ENCODE(FetchBlobRequest)
VORNEK_ENCODE(BlobChunk)
VORNEK_ENCODE(StreamCompleteChunk)
VORNEK_ENCODE(ModelRpcError)
#undef VORNEK_ENCODE

#define VORNEK_DECODE(Type)                                                      \
  template codec::CompactRead<Type> decode<Type>(std::span<const std::uint8_t>); \
  template std::expected<Type, ControlPlaneError> decode_reply<Type>(std::span<const std::uint8_t>);
VORNEK_DECODE(LoadResponse)
VORNEK_DECODE(UnloadResponse)
VORNEK_DECODE(IsLoadedResponse)
VORNEK_DECODE(StatusResponse)
VORNEK_DECODE(CompleteResponse)
VORNEK_DECODE(StreamCompleteChunk)
VORNEK_DECODE(EmbedResponse)
VORNEK_DECODE(TranscribeResponse)
VORNEK_DECODE(TextToSpeechResponse)
VORNEK_DECODE(GenerateMusicResponse)
VORNEK_DECODE(GenerateImageResponse)
VORNEK_DECODE(LoadFromHfResponse)
VORNEK_DECODE(LoadAdapterResponse)
VORNEK_DECODE(UnloadAdapterResponse)
VORNEK_DECODE(ListAdaptersResponse)
VORNEK_DECODE(BlobChunk)
VORNEK_DECODE(UploadBlobResponse)
VORNEK_DECODE(ModelRpcError)
#undef VORNEK_DECODE

}  // namespace vornek::controlplane::model_server
