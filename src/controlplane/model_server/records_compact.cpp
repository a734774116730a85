#include "controlplane/model_server/records_compact.hpp"

#include <map>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "codec/compact_writer.hpp"

namespace vornek::controlplane::model_server {

namespace {

using codec::CompactError;
using codec::CompactRead;
using codec::CompactReader;
using codec::CompactWriter;

// Each record's fields in wire order, for writing and reading alike.
#define VORNEK_WIRE_FIELDS(Type, ...)                 \
  template <class R>                                  \
  requires std::same_as<std::remove_const_t<R>, Type> \
  auto wire_fields(R& r) {                            \
    return std::tie(__VA_ARGS__);                     \
  }

VORNEK_WIRE_FIELDS(LoadRequest, r.envelope_version, r.model_id)
VORNEK_WIRE_FIELDS(UnloadRequest, r.envelope_version, r.model_id)
VORNEK_WIRE_FIELDS(LoadResponse, r.envelope_version)
VORNEK_WIRE_FIELDS(UnloadResponse, r.envelope_version)
VORNEK_WIRE_FIELDS(IsLoadedRequest, r.envelope_version, r.model_id)
VORNEK_WIRE_FIELDS(IsLoadedResponse, r.envelope_version, r.loaded)
VORNEK_WIRE_FIELDS(StatusRequest, r.envelope_version)
VORNEK_WIRE_FIELDS(AdapterStatus, r.adapter_id, r.scale, r.source_dir, r.memory_bytes)
VORNEK_WIRE_FIELDS(ModelStatus, r.id, r.loaded, r.memory_estimate_bytes, r.pool, r.adapters)
VORNEK_WIRE_FIELDS(StatusResponse, r.envelope_version, r.models)
VORNEK_WIRE_FIELDS(ChatMessageWire, r.role, r.text, r.content_json)
VORNEK_WIRE_FIELDS(CompleteRequest, r.envelope_version, r.model_id, r.messages, r.max_tokens,
                   r.temperature, r.top_p, r.stop, r.response_format_json, r.extra_json, r.tags)
VORNEK_WIRE_FIELDS(CompleteResponse, r.envelope_version, r.text, r.prompt_tokens,
                   r.completion_tokens, r.finish_reason, r.tool_calls_json)
VORNEK_WIRE_FIELDS(StreamDelta, r.envelope_version, r.text)
VORNEK_WIRE_FIELDS(StreamDone, r.envelope_version, r.prompt_tokens, r.completion_tokens,
                   r.finish_reason)
VORNEK_WIRE_FIELDS(EmbedRequest, r.envelope_version, r.model_id, r.inputs, r.dimensions,
                   r.extra_json)
VORNEK_WIRE_FIELDS(EmbedResponse, r.envelope_version, r.vectors, r.prompt_tokens)
VORNEK_WIRE_FIELDS(TranscribeRequest, r.envelope_version, r.model_id, r.audio, r.mime, r.language,
                   r.extra_json)
VORNEK_WIRE_FIELDS(TranscribeResponse, r.envelope_version, r.text, r.language, r.segments_json)
VORNEK_WIRE_FIELDS(TextToSpeechRequest, r.envelope_version, r.model_id, r.text, r.voice, r.language,
                   r.sample_rate_hz, r.audio_config_json)
VORNEK_WIRE_FIELDS(GenerateMusicRequest, r.envelope_version, r.model_id, r.prompt, r.duration_secs,
                   r.seed, r.extra_json)
VORNEK_WIRE_FIELDS(TextToSpeechResponse, r.envelope_version, r.mime, r.data, r.sample_rate_hz)
VORNEK_WIRE_FIELDS(GenerateMusicResponse, r.envelope_version, r.mime, r.data, r.sample_rate_hz)
VORNEK_WIRE_FIELDS(GenerateImageRequest, r.envelope_version, r.model_id, r.prompt,
                   r.negative_prompt, r.width, r.height, r.num_images, r.seed, r.image_config_json)
VORNEK_WIRE_FIELDS(ImageBlob, r.mime, r.data)
VORNEK_WIRE_FIELDS(GenerateImageResponse, r.envelope_version, r.images)
VORNEK_WIRE_FIELDS(LoadFromHfRequest, r.envelope_version, r.model_id, r.repo,
                   r.memory_estimate_bytes, r.backend_hint, r.gguf_file, r.revision, r.hf_token,
                   r.extra_options_json)
VORNEK_WIRE_FIELDS(LoadFromHfResponse, r.envelope_version, r.chosen_backend)
VORNEK_WIRE_FIELDS(LoadAdapterRequest, r.envelope_version, r.model_id, r.adapter_dir, r.adapter_id,
                   r.scale)
VORNEK_WIRE_FIELDS(LoadAdapterResponse, r.envelope_version, r.adapter_id, r.memory_bytes,
                   r.mount_strategy)
VORNEK_WIRE_FIELDS(UnloadAdapterRequest, r.envelope_version, r.model_id, r.adapter_id)
VORNEK_WIRE_FIELDS(UnloadAdapterResponse, r.envelope_version)
VORNEK_WIRE_FIELDS(ListAdaptersRequest, r.envelope_version, r.model_id)
VORNEK_WIRE_FIELDS(ListAdaptersResponse, r.envelope_version, r.adapters)
VORNEK_WIRE_FIELDS(FetchBlobRequest, r.envelope_version, r.blob_id, r.offset, r.chunk_size)
VORNEK_WIRE_FIELDS(BlobHeader, r.envelope_version, r.blob_id, r.total_bytes, r.mime)
VORNEK_WIRE_FIELDS(BlobData, r.envelope_version, r.bytes)
VORNEK_WIRE_FIELDS(BlobEnd, r.envelope_version)
VORNEK_WIRE_FIELDS(UploadBlobResponse, r.envelope_version, r.blob_id, r.bytes_received)
VORNEK_WIRE_FIELDS(ModelRpcError, r.code, r.message, r.flag)

#undef VORNEK_WIRE_FIELDS

template <class T>
concept WireRecord = requires(T& r) {
  wire_fields(r);
};
template <class T>
concept WireSum = requires {
  typename T::variant;
};
template <class T>
concept WireEnum = std::is_enum_v<T>;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<std::vector<T>> : std::true_type {};

// The last variant of each enumeration, which bounds the indexes that read.
constexpr std::uint32_t last_index(BackendKind) {
  return 3;
}
constexpr std::uint32_t last_index(AdapterMountStrategy) {
  return 2;
}

// ---- writing ---------------------------------------------------------------------------------

template <class T>
void put(CompactWriter& w, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    w.boolean(value);
  } else if constexpr (std::is_same_v<T, float>) {
    w.f32(value);
  } else if constexpr (std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t>) {
    w.varint(value);
  } else if constexpr (std::is_same_v<T, WireU64>) {
    w.varint(value.value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.string(value);
  } else if constexpr (std::is_same_v<T, common::SecretString>) {
    w.string(value.expose());  // the one place the token leaves the process
  } else if constexpr (std::is_same_v<T, ByteString>) {
    w.bytes(value.bytes);
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    w.bytes(value);
  } else if constexpr (WireEnum<T>) {
    w.varint(static_cast<std::uint32_t>(value));
  } else if constexpr (IsOptional<T>::value) {
    w.option_tag(value.has_value());
    if (value) put(w, *value);
  } else if constexpr (IsList<T>::value) {
    w.count(value.size());
    for (const auto& element : value) put(w, element);
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    w.count(value.size());  // a std::map walks its keys in ascending order
    for (const auto& [key, entry] : value) {
      w.string(key);
      w.string(entry);
    }
  } else if constexpr (std::is_same_v<T, PoolGpu>) {
    w.varint(value.device);
  } else if constexpr (std::is_same_v<T, PoolCpu> || std::is_same_v<T, PoolRemote>) {
  } else if constexpr (WireSum<T>) {
    w.varint(value.index());
    std::visit([&](const auto& held) { put(w, held); }, value);
  } else {
    static_assert(WireRecord<T>);
    std::apply([&](const auto&... field) { (put(w, field), ...); }, wire_fields(value));
  }
}

// ---- reading ---------------------------------------------------------------------------------

using Step = CompactRead<void>;

template <class T>
Step get(CompactReader& r, T& out);

template <class Sum, std::size_t I = 0>
Step get_variant(CompactReader& r, Sum& out, std::uint32_t index) {
  using Base = typename Sum::variant;
  if constexpr (I < std::variant_size_v<Base>) {
    if (index != I) return get_variant<Sum, I + 1>(r, out, index);
    std::variant_alternative_t<I, Base> held;
    if (auto step = get(r, held); !step) return step;
    out = std::move(held);
    return {};
  } else {
    return std::unexpected(CompactError::unknown_variant(index, "enumeration"));
  }
}

template <class T>
Step assign(CompactRead<T> value, T& out) {
  if (!value) return std::unexpected(std::move(value.error()));
  out = std::move(*value);
  return {};
}

template <class T>
Step get(CompactReader& r, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    return assign(r.boolean(), out);
  } else if constexpr (std::is_same_v<T, float>) {
    return assign(r.f32(), out);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return assign(r.varint32(), out);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return assign(r.varint64(), out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return assign(r.string(), out);
  } else if constexpr (std::is_same_v<T, ByteString> ||
                       std::is_same_v<T, std::vector<std::uint8_t>>) {
    auto view = r.bytes();
    if (!view) return std::unexpected(std::move(view.error()));
    auto& bytes = [&]() -> std::vector<std::uint8_t>& {
      if constexpr (std::is_same_v<T, ByteString>) {
        return out.bytes;
      } else {
        return out;
      }
    }();
    bytes.assign(view->begin(), view->end());
    return {};
  } else if constexpr (WireEnum<T>) {
    auto index = r.varint32();
    if (!index) return std::unexpected(std::move(index.error()));
    if (*index > last_index(T{}))
      return std::unexpected(CompactError::unknown_variant(*index, "enumeration"));
    out = static_cast<T>(*index);
    return {};
  } else if constexpr (IsOptional<T>::value) {
    auto tag = r.option_tag();
    if (!tag) return std::unexpected(std::move(tag.error()));
    if (!*tag) {
      out.reset();
      return {};
    }
    typename T::value_type value{};
    if (auto step = get(r, value); !step) return step;
    out = std::move(value);
    return {};
  } else if constexpr (IsList<T>::value) {
    using Element = typename T::value_type;
    auto read_one = [](CompactReader& in) -> CompactRead<Element> {
      Element element{};
      if (auto step = get(in, element); !step) return std::unexpected(std::move(step.error()));
      return element;
    };
    return assign(r.list<Element>(read_one), out);
  } else if constexpr (std::is_same_v<T, PoolGpu>) {
    return assign(r.varint32(), out.device);
  } else if constexpr (std::is_same_v<T, PoolCpu> || std::is_same_v<T, PoolRemote>) {
    return {};
  } else if constexpr (WireSum<T>) {
    auto index = r.varint32();
    if (!index) return std::unexpected(std::move(index.error()));
    return get_variant(r, out, *index);
  } else {
    static_assert(WireRecord<T>);
    Step step;
    std::apply([&](auto&... field) { ((step = step ? get(r, field) : step), ...); },
               wire_fields(out));
    return step;
  }
}

}  // namespace

template <class Record>
std::vector<std::uint8_t> encode(const Record& record) {
  CompactWriter w;
  put(w, record);
  return std::move(w).take();
}

template <class Record>
CompactRead<Record> decode(std::span<const std::uint8_t> bytes) {
  CompactReader r(bytes);
  Record record{};
  if (auto step = get(r, record); !step) return std::unexpected(std::move(step.error()));
  return record;
}

template <class Record>
std::expected<Record, ControlPlaneError> decode_reply(std::span<const std::uint8_t> bytes) {
  CompactReader r(bytes);
  auto variant = r.varint32();
  if (!variant) return std::unexpected(ControlPlaneError::encode(variant.error().kind()));
  if (*variant == 0) {
    Record record{};
    if (auto step = get(r, record); !step)
      return std::unexpected(ControlPlaneError::encode(step.error().kind()));
    return record;
  }
  if (*variant == 1) {
    ModelRpcError error;
    if (auto step = get(r, error); !step)
      return std::unexpected(ControlPlaneError::encode(step.error().kind()));
    return std::unexpected(ControlPlaneError::rpc(error.code, std::move(error.message)));
  }
  return std::unexpected(ControlPlaneError::encode(CompactError::Kind::UnknownVariant));
}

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

#define VORNEK_DECODE(Type)                                               \
  template CompactRead<Type> decode<Type>(std::span<const std::uint8_t>); \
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
