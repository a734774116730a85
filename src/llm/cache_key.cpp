/*
 * Turns a model request into a cache key through two encodings: a compact text hashed with
 * SipHash-1-3 into the key, and a fuller one hashed with SHA-256 into the digest. Both use the
 * resolved model name and the same serialized messages and tools; if the messages cannot be
 * serialized, there is no key at all. The compact text leaves out absent fields and three request
 * settings, whereas the digest's input records those settings and each absence.
 */
#include "llm/cache_key.hpp"

#include <nlohmann/json.hpp>

#include <bit>
#include <span>

#include "codec/text_writer.hpp"
#include "common/sip_hash.hpp"
#include "llm/content/content_codec.hpp"
#include "llm/model_request.hpp"

namespace vornek::llm {

namespace {

constexpr char kTextEnd = '\xFF';

// Writes the low byte first by shifting, so the bytes are the same on any host: 0x01020304 becomes
// 04 03 02 01.
void put_u32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}
void put_u64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The key's text: 0xFF cannot occur in UTF-8, so it ends the text unambiguously.
void put_key_text(std::string& out, std::string_view text) {
  out += text;
  out += kTextEnd;
}

std::string cache_json_text(const events::OwnedJson& value) {
  std::string out;
  codec::append_json(out, value.get());
  return out;
}

std::string cache_tools_text(const ModelRequest& request) {
  return codec::to_text(request.tools);
}

std::string_view cache_model_name(const ModelRequest& request, std::string_view default_model) {
  return request.model ? std::string_view(*request.model) : default_model;
}

// The digest's encoding: every text is preceded by its length, every optional field by a
// presence byte, and every field appears, so that no two different requests share it.
class DigestInput {
 public:
  // The length in front marks where the text ends: "ab" then "c" differs from "a" then "bc", whose
  // plain joins are equal.
  void text(std::string_view value) {
    put_u64(out_, value.size());
    out_ += value;
  }
  void present(bool is_set) { out_ += is_set ? '\1' : '\0'; }
  template <class T>
  void optional_u32(const std::optional<T>& value) {
    present(value.has_value());
    // A float goes in by its bit pattern, so 0.0 and -0.0 give different bytes. The cast compiles
    // only for four-byte types.
    if (value) put_u32(out_, std::bit_cast<std::uint32_t>(*value));
  }
  void optional_json(const std::optional<events::OwnedJson>& value) {
    present(value.has_value());
    if (value) text(cache_json_text(*value));
  }
  void count(std::uint64_t n) { put_u64(out_, n); }
  std::span<const std::uint8_t> bytes() const {
    return {reinterpret_cast<const std::uint8_t*>(out_.data()), out_.size()};
  }

 private:
  std::string out_;
};

std::optional<std::string> key_input(const ModelRequest& request, std::string_view default_model,
                                     std::string_view messages, const std::string& tools) {
  std::string out;
  out.reserve(128);
  put_key_text(out, cache_model_name(request, default_model));
  put_key_text(out, messages);
  // An absent field adds nothing, not even a marker, so a temperature alone and a top_p alone of
  // the same value give the same bytes here; the digest's presence bytes separate them.
  if (request.temperature) put_u32(out, std::bit_cast<std::uint32_t>(*request.temperature));
  if (request.max_tokens) put_u32(out, *request.max_tokens);
  if (request.top_p) put_u32(out, std::bit_cast<std::uint32_t>(*request.top_p));
  if (!request.tools.empty()) put_key_text(out, tools);
  if (request.response_format) put_key_text(out, cache_json_text(*request.response_format));
  if (request.modalities) {
    // The count goes first, so an empty list still adds eight zero bytes and differs from an
    // absent one.
    put_u64(out, request.modalities->size());
    for (const std::string& modality : *request.modalities) put_key_text(out, modality);
  }
  return out;
}

}  // namespace

std::optional<std::string> cache_key_input(const ModelRequest& request,
                                           std::string_view default_model) {
  auto messages = ChatMessage::serialize_json(request.messages);
  if (!messages) return std::nullopt;
  return key_input(request, default_model, *messages, cache_tools_text(request));
}

std::optional<RequestCacheKey> request_cache_key(const ModelRequest& request,
                                                 std::string_view default_model) {
  auto messages = ChatMessage::serialize_json(request.messages);
  if (!messages) return std::nullopt;
  const std::string tools = cache_tools_text(request);
  const std::optional<std::string> input = key_input(request, default_model, *messages, tools);

  DigestInput all;
  // The resolved model name: a request naming the inner model's own id is the same request
  // as one naming none, and shares its entry.
  all.text(cache_model_name(request, default_model));
  all.text(*messages);
  all.text(tools);
  all.optional_u32(request.temperature);
  all.optional_u32(request.max_tokens);
  all.optional_u32(request.top_p);
  all.optional_json(request.response_format);
  all.present(request.modalities.has_value());
  if (request.modalities) {
    all.count(request.modalities->size());
    for (const std::string& modality : *request.modalities) all.text(modality);
  }
  // These three reach only the digest, so requests differing just in tool_choice share `key` but
  // not the digest's input.
  all.optional_json(request.image_config);
  all.optional_json(request.audio_config);
  all.optional_json(request.tool_choice);

  RequestCacheKey out;
  // key_input has no path that returns nothing, so `input` is dereferenced unchecked.
  out.key = common::sip_hash_1_3_zero_key(
      {reinterpret_cast<const std::uint8_t*>(input->data()), input->size()});
  out.digest = common::sha256(all.bytes());
  return out;
}

}  // namespace vornek::llm
