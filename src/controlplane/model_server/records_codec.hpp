/*
 * Describes to the generic codec how the records look in JSON, for reading and for writing. A
 * codec_record table pairs each JSON key with a member pointer, and a codec_enum table pairs names
 * with enumerators or variant alternatives. Types whose JSON is a bare scalar have hand-written
 * codec_read, codec_write_text and codec_write_value overloads instead. The std::type_identity
 * argument is only a tag: argument-dependent lookup finds an overload through the type inside it,
 * so each one stands in the namespace of its own type, which is why the token's overloads sit in
 * vornek::common at the end.
 */
#pragma once
// The record-codec tables of the model-server records: the JSON form in which JavaScript hands
// in a request and takes back an answer, with the records' own field names. It brings in
// nlohmann/json.hpp: only records_json.cpp and the tests include it.

#include <string>
#include <type_traits>

#include "codec/record.hpp"
#include "controlplane/model_server/records.hpp"
#include "llm/complete_request_codec.hpp"

namespace vornek::controlplane::model_server {

// A JSON integer only: a whole double (a JavaScript number past 2^32 - 1) is refused as the
// floating point it is, where the codec's u64 would take it up to 2^53.
template <class R>
codec::Result codec_read(std::type_identity<WireU64>, R& r, WireU64& out, codec::Token token) {
  // Strings, null, objects and every other token that is not a number stop here, before the scalar
  // is read. In this and the later failures out keeps the value it had.
  if (token != codec::Token::Number) return codec::wrong_type(r, token, "u64");
  auto value = r.scalar();
  // A fault from scalar() itself is passed on as it came; the faults built further down get their
  // place in the input from r.locate.
  if (!value) return codec::failure(value.error());
  // The scalar's type decides, not its size: 7 arrives as Unsigned and is stored whole, and so is
  // a BigInt such as 9007199254740993, which a double could not hold exactly.
  if (value->type == codec::Scalar::Type::Unsigned) {
    out.value = value->unsigned_value;
    return {};
  }
  // A negative integer such as -5 has the right type but lies out of range, so it is reported as
  // an invalid value rather than an invalid type.
  if (value->type == codec::Scalar::Type::Negative)
    return codec::failure(
        r.locate(codec::CodecError::invalid_value(codec::describe(*value), "u64")));
  // What remains is floating point. 4294967296 sent as a plain JavaScript number ends here as an
  // invalid type although it is whole, because a double gives no proof that it was not rounded
  // earlier.
  return codec::failure(r.locate(codec::CodecError::invalid_type(codec::describe(*value), "u64")));
}
// Writes the bare number with no object around it, the same shape that codec_read takes, so a
// WireU64 looks like any other count in the JSON.
inline void codec_write_text(std::string& out, const WireU64& value) {
  codec::write_text(out, value.value);
}
// The same form as the text writer, built as a JSON value; the two have to agree, or the output
// would depend on which path a caller takes.
inline codec::JsonValue codec_write_value(const WireU64& value) {
  return codec::write_value(value.value);
}

// The GPU pool's data is its device index alone: {"Gpu": 3}.
template <class R>
codec::Result codec_read(std::type_identity<PoolGpu>, R& r, PoolGpu& out, codec::Token) {
  // The type of out.device selects the codec's reader for a 32-bit unsigned number, so no inner
  // object with a "device" key is expected. The "Gpu" tag around the number belongs to the
  // ModelPool table.
  return codec::read(r, out.device);
}
// Writes the number alone; writing the tag here as well would nest it twice.
inline void codec_write_text(std::string& out, const PoolGpu& value) {
  codec::write_text(out, value.device);
}
// Counterpart of the text writer above: for device 3 the value is 3, not {"device": 3}.
inline codec::JsonValue codec_write_value(const PoolGpu& value) {
  return codec::write_value(value.device);
}

// The pattern for all the record tables below. Entries stand in the order in which the struct
// declares its members, and that order counts, since the array form has no keys to go by. A
// std::optional member is listed with optional(), any other with field(). A new member therefore
// needs an entry here at the same position, and one in the compact field list too.
constexpr auto codec_record(std::type_identity<LoadRequest>) {
  using namespace codec::fields;
  return record("LoadRequest", field("envelope_version", &LoadRequest::envelope_version),
                field("model_id", &LoadRequest::model_id));
}
constexpr auto codec_record(std::type_identity<UnloadRequest>) {
  using namespace codec::fields;
  return record("UnloadRequest", field("envelope_version", &UnloadRequest::envelope_version),
                field("model_id", &UnloadRequest::model_id));
}
// A record with the version alone still keeps its table, so the answer is an object with one key
// rather than an empty value.
constexpr auto codec_record(std::type_identity<LoadResponse>) {
  using namespace codec::fields;
  return record("LoadResponse", field("envelope_version", &LoadResponse::envelope_version));
}
constexpr auto codec_record(std::type_identity<UnloadResponse>) {
  using namespace codec::fields;
  return record("UnloadResponse", field("envelope_version", &UnloadResponse::envelope_version));
}

// Used for the elements of adapters in both ModelStatus and ListAdaptersResponse, so a change here
// alters both answers.
constexpr auto codec_record(std::type_identity<AdapterStatus>) {
  using namespace codec::fields;
  using A = AdapterStatus;
  return record("AdapterStatus", field("adapter_id", &A::adapter_id), field("scale", &A::scale),
                field("source_dir", &A::source_dir), field("memory_bytes", &A::memory_bytes));
}
// The entries follow the alternatives of the std::variant: Cpu, Gpu, Remote. PoolCpu and
// PoolRemote have no data and are unit variants, known by name alone; PoolGpu is a newtype
// variant, whose content comes from its own overloads above.
constexpr auto codec_enum(std::type_identity<ModelPool>) {
  using namespace codec::fields;
  return externally_tagged("ModelPool", unit_variant<PoolCpu>("Cpu"),
                           newtype_variant<PoolGpu>("Gpu"), unit_variant<PoolRemote>("Remote"));
}
// memory_estimate_bytes is a plain 64-bit integer here, while the load request has a WireU64 of
// the same name. The strict integer rule is for counts that JavaScript hands in, and this record
// is an answer.
constexpr auto codec_record(std::type_identity<ModelStatus>) {
  using namespace codec::fields;
  using M = ModelStatus;
  return record("ModelStatus", field("id", &M::id), field("loaded", &M::loaded),
                field("memory_estimate_bytes", &M::memory_estimate_bytes), field("pool", &M::pool),
                field("adapters", &M::adapters));
}
// The elements of models go through the ModelStatus table, which in turn brings in the pool and
// adapter tables.
constexpr auto codec_record(std::type_identity<StatusResponse>) {
  using namespace codec::fields;
  return record("StatusResponse", field("envelope_version", &StatusResponse::envelope_version),
                field("models", &StatusResponse::models));
}

// Token counts and finish reason are optional, so an answer without them stays distinct from one
// that reports 0 tokens or an empty reason. tool_calls_json is a plain field: its lack can only
// show as empty bytes.
constexpr auto codec_record(std::type_identity<CompleteResponse>) {
  using namespace codec::fields;
  using C = CompleteResponse;
  return record("CompleteResponse", field("envelope_version", &C::envelope_version),
                field("text", &C::text), optional("prompt_tokens", &C::prompt_tokens),
                optional("completion_tokens", &C::completion_tokens),
                optional("finish_reason", &C::finish_reason),
                field("tool_calls_json", &C::tool_calls_json));
}
// The record name is the variant's tag, "Delta", not the C++ type name that the tables outside the
// stream use.
constexpr auto codec_record(std::type_identity<StreamDelta>) {
  using namespace codec::fields;
  return record("Delta", field("envelope_version", &StreamDelta::envelope_version),
                field("text", &StreamDelta::text));
}
constexpr auto codec_record(std::type_identity<StreamDone>) {
  using namespace codec::fields;
  using D = StreamDone;
  return record("Done", field("envelope_version", &D::envelope_version),
                optional("prompt_tokens", &D::prompt_tokens),
                optional("completion_tokens", &D::completion_tokens),
                optional("finish_reason", &D::finish_reason));
}
// The tag tells the two kinds of chunk apart, as in {"Delta": {"envelope_version": 1, "text":
// "Hi"}}. The names here and in the two record tables above have to change together.
constexpr auto codec_enum(std::type_identity<StreamCompleteChunk>) {
  using namespace codec::fields;
  return externally_tagged("StreamCompleteChunk", struct_variant<StreamDelta>("Delta", "Delta"),
                           struct_variant<StreamDone>("Done", "Done"));
}

// inputs is a list even for a single text; the answer's vectors are matched to it by position, as
// neither record has a key that links them.
constexpr auto codec_record(std::type_identity<EmbedRequest>) {
  using namespace codec::fields;
  using E = EmbedRequest;
  return record("EmbedRequest", field("envelope_version", &E::envelope_version),
                field("model_id", &E::model_id), field("inputs", &E::inputs),
                optional("dimensions", &E::dimensions), field("extra_json", &E::extra_json));
}
constexpr auto codec_record(std::type_identity<EmbedResponse>) {
  using namespace codec::fields;
  using E = EmbedResponse;
  return record("EmbedResponse", field("envelope_version", &E::envelope_version),
                field("vectors", &E::vectors), optional("prompt_tokens", &E::prompt_tokens));
}

// language is optional on both sides: a hint in the request, and in the answer present only when
// it was given. The two records have separate tables, so their language entries can change apart.
constexpr auto codec_record(std::type_identity<TranscribeRequest>) {
  using namespace codec::fields;
  using T = TranscribeRequest;
  return record("TranscribeRequest", field("envelope_version", &T::envelope_version),
                field("model_id", &T::model_id), field("audio", &T::audio), field("mime", &T::mime),
                optional("language", &T::language), field("extra_json", &T::extra_json));
}
constexpr auto codec_record(std::type_identity<TranscribeResponse>) {
  using namespace codec::fields;
  using T = TranscribeResponse;
  return record("TranscribeResponse", field("envelope_version", &T::envelope_version),
                field("text", &T::text), optional("language", &T::language),
                field("segments_json", &T::segments_json));
}
// The three optional settings stay empty when unset, so the request does not turn a missing sample
// rate into 0.
constexpr auto codec_record(std::type_identity<TextToSpeechRequest>) {
  using namespace codec::fields;
  using T = TextToSpeechRequest;
  return record("TextToSpeechRequest", field("envelope_version", &T::envelope_version),
                field("model_id", &T::model_id), field("text", &T::text),
                optional("voice", &T::voice), optional("language", &T::language),
                optional("sample_rate_hz", &T::sample_rate_hz),
                field("audio_config_json", &T::audio_config_json));
}
// seed is an optional WireU64 and so takes the strict reader: a seed above 4294967295 has to come
// as a BigInt, while duration_secs is an ordinary float.
constexpr auto codec_record(std::type_identity<GenerateMusicRequest>) {
  using namespace codec::fields;
  using G = GenerateMusicRequest;
  return record("GenerateMusicRequest", field("envelope_version", &G::envelope_version),
                field("model_id", &G::model_id), field("prompt", &G::prompt),
                optional("duration_secs", &G::duration_secs), optional("seed", &G::seed),
                field("extra_json", &G::extra_json));
}
// One table for two distinct types with the same four members; each type passes its own name. The
// name is kept as a view, which holds because both callers pass string literals.
template <class Audio>
constexpr auto audio_record(std::string_view name) {
  using namespace codec::fields;
  return record(name, field("envelope_version", &Audio::envelope_version),
                field("mime", &Audio::mime), field("data", &Audio::data),
                optional("sample_rate_hz", &Audio::sample_rate_hz));
}
constexpr auto codec_record(std::type_identity<TextToSpeechResponse>) {
  return audio_record<TextToSpeechResponse>("TextToSpeechResponse");
}
// Kept as a type of its own, not an alias of the speech answer: an alias would make this overload
// a second definition of the same function.
constexpr auto codec_record(std::type_identity<GenerateMusicResponse>) {
  return audio_record<GenerateMusicResponse>("GenerateMusicResponse");
}

// Width, height and image count are 32-bit, so only seed needs the WireU64 rule.
constexpr auto codec_record(std::type_identity<GenerateImageRequest>) {
  using namespace codec::fields;
  using G = GenerateImageRequest;
  return record("GenerateImageRequest", field("envelope_version", &G::envelope_version),
                field("model_id", &G::model_id), field("prompt", &G::prompt),
                optional("negative_prompt", &G::negative_prompt), optional("width", &G::width),
                optional("height", &G::height), optional("num_images", &G::num_images),
                optional("seed", &G::seed), field("image_config_json", &G::image_config_json));
}
constexpr auto codec_record(std::type_identity<ImageBlob>) {
  using namespace codec::fields;
  return record("ImageBlob", field("mime", &ImageBlob::mime), field("data", &ImageBlob::data));
}
// Each image carries its own mime through the ImageBlob table, so one answer may mix formats.
constexpr auto codec_record(std::type_identity<GenerateImageResponse>) {
  using namespace codec::fields;
  using G = GenerateImageResponse;
  return record("GenerateImageResponse", field("envelope_version", &G::envelope_version),
                field("images", &G::images));
}

// JSON uses these names, while the compact form uses the enumerator's index. A new back-end needs
// a row here and a higher count in the compact description of the enumeration.
constexpr auto codec_enum(std::type_identity<BackendKind>) {
  return codec::enumeration<BackendKind>("BackendKind", {
                                                            {"Auto", BackendKind::Auto},
                                                            {"MistralRs", BackendKind::MistralRs},
                                                            {"Candle", BackendKind::Candle},
                                                            {"LlamaCpp", BackendKind::LlamaCpp},
                                                        });
}
// Two entries rest on special readers: memory_estimate_bytes on the strict WireU64 one, hf_token
// on the SecretString one in vornek::common. backend_hint is optional, so leaving it out differs
// from naming "Auto".
constexpr auto codec_record(std::type_identity<LoadFromHfRequest>) {
  using namespace codec::fields;
  using L = LoadFromHfRequest;
  return record("LoadFromHfRequest", field("envelope_version", &L::envelope_version),
                field("model_id", &L::model_id), field("repo", &L::repo),
                optional("memory_estimate_bytes", &L::memory_estimate_bytes),
                optional("backend_hint", &L::backend_hint), optional("gguf_file", &L::gguf_file),
                optional("revision", &L::revision), optional("hf_token", &L::hf_token),
                field("extra_options_json", &L::extra_options_json));
}
constexpr auto codec_record(std::type_identity<LoadFromHfResponse>) {
  using namespace codec::fields;
  using L = LoadFromHfResponse;
  return record("LoadFromHfResponse", field("envelope_version", &L::envelope_version),
                field("chosen_backend", &L::chosen_backend));
}

// Also matched by name; the order of the rows follows the enumerator order that the compact form
// depends on.
constexpr auto codec_enum(std::type_identity<AdapterMountStrategy>) {
  return codec::enumeration<AdapterMountStrategy>("AdapterMountStrategy",
                                                  {
                                                      {"Attached", AdapterMountStrategy::Attached},
                                                      {"Rebuilt", AdapterMountStrategy::Rebuilt},
                                                      {"Merged", AdapterMountStrategy::Merged},
                                                  });
}
// scale is a plain float with no empty state, so the record cannot tell "not given" from 0.
constexpr auto codec_record(std::type_identity<LoadAdapterRequest>) {
  using namespace codec::fields;
  using L = LoadAdapterRequest;
  return record("LoadAdapterRequest", field("envelope_version", &L::envelope_version),
                field("model_id", &L::model_id), field("adapter_dir", &L::adapter_dir),
                field("adapter_id", &L::adapter_id), field("scale", &L::scale));
}
constexpr auto codec_record(std::type_identity<LoadAdapterResponse>) {
  using namespace codec::fields;
  using L = LoadAdapterResponse;
  return record("LoadAdapterResponse", field("envelope_version", &L::envelope_version),
                field("adapter_id", &L::adapter_id), field("memory_bytes", &L::memory_bytes),
                field("mount_strategy", &L::mount_strategy));
}
constexpr auto codec_record(std::type_identity<UnloadAdapterRequest>) {
  using namespace codec::fields;
  using U = UnloadAdapterRequest;
  return record("UnloadAdapterRequest", field("envelope_version", &U::envelope_version),
                field("model_id", &U::model_id), field("adapter_id", &U::adapter_id));
}
constexpr auto codec_record(std::type_identity<UnloadAdapterResponse>) {
  using namespace codec::fields;
  return record("UnloadAdapterResponse",
                field("envelope_version", &UnloadAdapterResponse::envelope_version));
}
constexpr auto codec_record(std::type_identity<ListAdaptersRequest>) {
  using namespace codec::fields;
  using L = ListAdaptersRequest;
  return record("ListAdaptersRequest", field("envelope_version", &L::envelope_version),
                field("model_id", &L::model_id));
}
constexpr auto codec_record(std::type_identity<ListAdaptersResponse>) {
  using namespace codec::fields;
  using L = ListAdaptersResponse;
  return record("ListAdaptersResponse", field("envelope_version", &L::envelope_version),
                field("adapters", &L::adapters));
}

// offset is a 64-bit position and takes the strict reader, so a position past 4294967295 must be a
// BigInt; chunk_size is limited to 32 bits.
constexpr auto codec_record(std::type_identity<FetchBlobRequest>) {
  using namespace codec::fields;
  using F = FetchBlobRequest;
  return record("FetchBlobRequest", field("envelope_version", &F::envelope_version),
                field("blob_id", &F::blob_id), optional("offset", &F::offset),
                optional("chunk_size", &F::chunk_size));
}
constexpr auto codec_record(std::type_identity<UploadBlobResponse>) {
  using namespace codec::fields;
  using U = UploadBlobResponse;
  return record("UploadBlobResponse", field("envelope_version", &U::envelope_version),
                field("blob_id", &U::blob_id), field("bytes_received", &U::bytes_received));
}

}  // namespace vornek::controlplane::model_server

namespace vornek::common {

// The token reads as the string it is and is never written back: a record that holds one is
// only ever decoded.
template <class R>
codec::Result codec_read(std::type_identity<SecretString>, R& r, SecretString& out,
                         codec::Token token) {
  // Only a string can be a token; a number is refused rather than turned into text.
  if (token != codec::Token::String) return codec::wrong_type(r, token, "a string");
  auto value = r.scalar();
  if (!value) return codec::failure(value.error());
  // The text is moved into the SecretString, and only once reading has succeeded, so a failed read
  // leaves out as it was.
  out = SecretString(std::move(value->text));
  return {};
}
// Writes debug_string(), not the text behind expose(), so JSON made from such a record does not
// carry what the server needs for its download; the compact writer does that.
inline void codec_write_text(std::string& out, const SecretString& value) {
  codec::write_text(out, value.debug_string());
}
// Has to use the same debug_string() as the text writer, so that neither JSON path gives out more
// than the other.
inline codec::JsonValue codec_write_value(const SecretString& value) {
  return value.debug_string();
}

}  // namespace vornek::common
