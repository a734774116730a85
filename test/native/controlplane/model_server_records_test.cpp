// The model-server records between JavaScript's JSON and the wire: the bytes each request sends,
// the messages of requests that do not read, and what each reply payload becomes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../hex_bytes.hpp"
#include "codec/compact_writer.hpp"
#include "controlplane/model_server/records_compact.hpp"
#include "controlplane/model_server/records_json.hpp"

namespace model_server_records_test {

namespace {

using namespace vornek::controlplane::model_server;
using vornek::codec::CompactError;
using vornek::codec::CompactWriter;
using vornek::controlplane::ControlPlaneError;
using Bytes = std::vector<std::uint8_t>;
using Json = nlohmann::json;

using vornek::testing::hex;

// The payload of a request read from JSON text, or the decode message.
template <class Request>
std::string sent(std::string_view json) {
  auto request = decode_request<Request>(Json::parse(json));
  // A failure is returned as text too, so one table type can expect either bytes or a message.
  if (!request) return request.error();
  const Bytes bytes = encode(*request);
  std::string out;
  for (std::uint8_t b : bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    // The separator goes before each byte but the first, so the text can be compared with the
    // table's literals exactly.
    if (!out.empty()) out += ' ';
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// A plain function pointer lets rows for different record types share one table, as each instance
// of `sent` has the same signature.
struct Sent {
  std::string (*send)(std::string_view);
  const char* json;
  const char* bytes;  // or the message
};

// Fields go out in order without names. Integers are varints with the low seven bits first,
// strings and lists have a count ahead, an option is 00 or else 01 and its value, and floats are
// four little-endian bytes. So 24000 is C0 BB 01, from 64 + 59 * 128 + 1 * 16384, and 10.0 is 00
// 00 20 41.
TEST(ModelServerRecords, RequestsSendTheirFieldsInOrder) {
  // The rows also fix how input is adapted. Version 0 is sent as 1, while 2, 7 and 300 stay as
  // they are. A record may be an object or an array in field order, and an unknown key is skipped.
  // Text given for audio sends its characters' bytes. A null or absent option is 00, but an empty
  // string is present, as 01 00. 1e39 is past a float's range and becomes infinity, 00 00 80 7F.
  // Tags are sorted by key, so "a" goes before "z".
  const Sent cases[] = {
      {sent<LoadRequest>, R"({"envelope_version":0,"model_id":"abcde"})", "01 05 61 62 63 64 65"},
      {sent<LoadRequest>, R"({"envelope_version":2,"model_id":"m"})", "02 01 6D"},
      {sent<LoadRequest>, R"({"envelope_version":7,"model_id":"m","repo":"x"})", "07 01 6D"},
      {sent<LoadRequest>, R"([0,"m"])", "01 01 6D"},
      {sent<TranscribeRequest>,
       R"({"envelope_version":0,"model_id":"m","audio":[1,2],"mime":"w","language":"en","extra_json":"{}"})",
       "01 01 6D 02 01 02 01 77 01 02 65 6E 02 7B 7D"},
      {sent<TranscribeRequest>,
       R"({"envelope_version":0,"model_id":"m","audio":[1,2],"mime":"w","language":null,"extra_json":"{}"})",
       "01 01 6D 02 01 02 01 77 00 02 7B 7D"},
      {sent<TranscribeRequest>, R"([1,"m","ab","w","","{}"])",
       "01 01 6D 02 61 62 01 77 01 00 02 7B 7D"},
      {sent<TextToSpeechRequest>,
       R"({"envelope_version":1,"model_id":"m","text":"hi","audio_config_json":"{}"})",
       "01 01 6D 02 68 69 00 00 00 02 7B 7D"},
      {sent<TextToSpeechRequest>,
       R"({"envelope_version":1,"model_id":"m","text":"hi","voice":"v","language":"en","sample_rate_hz":24000,"audio_config_json":"{}"})",
       "01 01 6D 02 68 69 01 01 76 01 02 65 6E 01 C0 BB 01 02 7B 7D"},
      {sent<GenerateMusicRequest>,
       R"({"envelope_version":1,"model_id":"m","prompt":"p","duration_secs":10,"seed":300,"extra_json":"{}"})",
       "01 01 6D 01 70 01 00 00 20 41 01 AC 02 02 7B 7D"},
      {sent<GenerateMusicRequest>,
       R"({"envelope_version":1,"model_id":"m","prompt":"p","extra_json":"{}"})",
       "01 01 6D 01 70 00 00 02 7B 7D"},
      {sent<GenerateMusicRequest>,
       R"({"envelope_version":1,"model_id":"m","prompt":"p","duration_secs":0.1,"extra_json":""})",
       "01 01 6D 01 70 01 CD CC CC 3D 00 00"},
      {sent<GenerateMusicRequest>,
       R"({"envelope_version":1,"model_id":"m","prompt":"p","duration_secs":1e39,"extra_json":""})",
       "01 01 6D 01 70 01 00 00 80 7F 00 00"},
      {sent<GenerateMusicRequest>,
       R"({"envelope_version":1,"model_id":"m","prompt":"p","seed":4294967295,"extra_json":""})",
       "01 01 6D 01 70 00 01 FF FF FF FF 0F 00"},
      // A BigInt reaches the reader as an integer; a plain number this large as a double.
      {sent<GenerateMusicRequest>,
       R"({"envelope_version":1,"model_id":"m","prompt":"p","seed":4294967296,"extra_json":""})",
       "01 01 6D 01 70 00 01 80 80 80 80 10 00"},
      {sent<GenerateImageRequest>,
       R"({"envelope_version":1,"model_id":"m","prompt":"p","image_config_json":"{}"})",
       "01 01 6D 01 70 00 00 00 00 00 02 7B 7D"},
      {sent<GenerateImageRequest>,
       R"({"envelope_version":1,"model_id":"m","prompt":"p","negative_prompt":"n","width":512,"height":512,"num_images":2,"seed":42,"image_config_json":"{}"})",
       "01 01 6D 01 70 01 01 6E 01 80 04 01 80 04 01 02 01 2A 02 7B 7D"},
      {sent<LoadFromHfRequest>,
       R"({"envelope_version":1,"model_id":"m","repo":"r","extra_options_json":""})",
       "01 01 6D 01 72 00 00 00 00 00 00"},
      {sent<LoadFromHfRequest>,
       R"({"envelope_version":1,"model_id":"m","repo":"r","memory_estimate_bytes":300,"backend_hint":"LlamaCpp","gguf_file":"f","revision":"v","extra_options_json":""})",
       "01 01 6D 01 72 01 AC 02 01 03 01 01 66 01 01 76 00 00"},
      {sent<LoadFromHfRequest>,
       R"({"envelope_version":1,"model_id":"m","repo":"r","memory_estimate_bytes":8589934592,"hf_token":"t","extra_options_json":""})",
       "01 01 6D 01 72 01 80 80 80 80 20 00 00 00 01 01 74 00"},
      {sent<LoadAdapterRequest>,
       R"({"envelope_version":0,"model_id":"m","adapter_dir":"d","adapter_id":"a","scale":1})",
       "01 01 6D 01 64 01 61 00 00 80 3F"},
      {sent<LoadAdapterRequest>,
       R"({"envelope_version":300,"model_id":"m","adapter_dir":"d","adapter_id":"a","scale":2})",
       "AC 02 01 6D 01 64 01 61 00 00 00 40"},
      {sent<UnloadAdapterRequest>, R"([0,"m","a"])", "01 01 6D 01 61"},
      {sent<ListAdaptersRequest>, R"([5,"m"])", "05 01 6D"},
      {sent<EmbedRequest>, R"([1,"m",["a"],null,"{}"])", "01 01 6D 01 01 61 00 02 7B 7D"},
      {sent<CompleteRequest>,
       R"({"envelope_version":1,"model_id":"m","messages":[],"stop":[],"response_format_json":"","extra_json":"","tags":{}})",
       "01 01 6D 00 00 00 00 00 00 00 00"},
      {sent<CompleteRequest>,
       R"({"envelope_version":0,"model_id":"m","messages":[{"role":"u","text":"t","content_json":"[]"}],"temperature":0.5,"stop":["s"],"response_format_json":"","extra_json":"","tags":{"z":"1","a":"2"}})",
       "01 01 6D 01 01 75 01 74 02 5B 5D 00 01 00 00 00 3F 00 01 01 73 00 00 02 01 61 01 32 01 7A "
       "01 31"},
      {sent<FetchBlobRequest>, R"({"envelope_version":0,"blob_id":"b"})", "01 01 62 00 00"},
      {sent<FetchBlobRequest>, R"([1,"b",7,64])", "01 01 62 01 07 01 40"},
  };
  for (const Sent& c : cases) {
    // All rows share one check, so the trace with the input text is what tells which row failed.
    SCOPED_TRACE(c.json);
    EXPECT_EQ(c.send(c.json), c.bytes);
  }
}

// Here the third column is the expected message. An integer outside its type's range is an invalid
// value, such as 256 for u8 or -1 for u32. A floating point number is an invalid type even when
// it's whole, as 4294967296.0 is for u64.
TEST(ModelServerRecords, RequestsThatDoNotReadNameTheRecordAndTheField) {
  // Arrays are stricter than objects about options. `[1,"b",null]` fails for FetchBlobRequest
  // because it has three of four elements, although an object with just the version and the blob
  // id reads. Too few elements and too many give different sentences. Variant names must match in
  // case, so "llamacpp" isn't LlamaCpp, and the text that didn't match is replaced in the message.
  const Sent cases[] = {
      {sent<LoadRequest>, R"({"model_id":"m"})",
       "failed to decode LoadRequest: missing field `envelope_version`"},
      {sent<LoadRequest>, R"({"envelope_version":1})",
       "failed to decode LoadRequest: missing field `model_id`"},
      {sent<LoadRequest>, "null",
       "failed to decode LoadRequest: invalid type: null, expected struct LoadRequest"},
      {sent<LoadRequest>, R"([1])",
       "failed to decode LoadRequest: invalid length 1, expected struct LoadRequest with 2 "
       "elements"},
      {sent<LoadRequest>, R"([1,"m",3])",
       "failed to decode LoadRequest: invalid length 3, expected fewer elements in array"},
      {sent<UnloadRequest>, R"({"envelope_version":-1,"model_id":"m"})",
       "failed to decode UnloadRequest: invalid value: integer `-1`, expected u32"},
      {sent<UnloadRequest>, R"({"envelope_version":1.5,"model_id":"m"})",
       "failed to decode UnloadRequest: invalid type: floating point `1.5`, expected u32"},
      {sent<TranscribeRequest>, R"([1,"m",[1,256],"w",null,"{}"])",
       "failed to decode TranscribeRequest: invalid value: integer `256`, expected u8"},
      {sent<TranscribeRequest>, R"([1,"m","p",null,null,"{}"])",
       "failed to decode TranscribeRequest: invalid type: null, expected a string"},
      {sent<TranscribeRequest>, R"([1,"m","p","w",null])",
       "failed to decode TranscribeRequest: invalid length 5, expected struct TranscribeRequest "
       "with 6 elements"},
      {sent<GenerateMusicRequest>,
       R"({"envelope_version":1,"model_id":"m","prompt":"p","seed":4294967296.0,"extra_json":""})",
       "failed to decode GenerateMusicRequest: invalid type: floating point `4294967296.0`, "
       "expected u64"},
      {sent<GenerateMusicRequest>,
       R"({"envelope_version":1,"model_id":"m","prompt":"p","seed":-1,"extra_json":""})",
       "failed to decode GenerateMusicRequest: invalid value: integer `-1`, expected u64"},
      {sent<LoadFromHfRequest>,
       R"({"envelope_version":1,"model_id":"m","repo":"r","backend_hint":"llamacpp","extra_options_json":""})",
       "failed to decode LoadFromHfRequest: unknown variant `<redacted>`, expected one of `Auto`, "
       "`MistralRs`, `Candle`, `LlamaCpp`"},
      // A token in the wrong place is not quoted.
      {sent<LoadFromHfRequest>, R"([1,"m","r","hf_secret",null,null,null,null,""])",
       "failed to decode LoadFromHfRequest: invalid type: string \"<redacted>\", expected u64"},
      {sent<FetchBlobRequest>, R"([1,"b",null])",
       "failed to decode FetchBlobRequest: invalid length 3, expected struct FetchBlobRequest "
       "with 4 elements"},
  };
  for (const Sent& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(c.send(c.json), c.bytes);
  }
}

TEST(ModelServerRecords, TheTokenShowsRedactedInDebugText) {
  auto request = decode_request<LoadFromHfRequest>(Json::parse(
      R"({"envelope_version":1,"model_id":"m","repo":"r","hf_token":"hf_secret","extra_options_json":""})"));
  // Stops the test here on failure, as the lines below dereference the request.
  ASSERT_TRUE(request);
  // Decoding has to keep the real value; it's hidden only in the printed form.
  EXPECT_EQ(request->hf_token->expose(), "hf_secret");
  const std::string text = request->debug_text();
  EXPECT_EQ(text.find("hf_secret"), std::string::npos) << text;
  // The search above would also pass if the field were left out of the text, so this one checks
  // that it's shown as present.
  EXPECT_NE(text.find("hf_token: Some(<redacted>)"), std::string::npos) << text;
}

// What a reply payload becomes: the answer's JSON text, or the error's message.
template <class Answer>
std::string reply(std::string_view payload) {
  const Bytes bytes = hex(payload);
  auto answer = decode_reply<Answer>(bytes);
  if (!answer) return answer.error().message();
  // nlohmann's default object keeps its keys sorted, so the text doesn't depend on the order in
  // which the fields were added.
  return answer_json(*answer).dump();
}

// Reads the flag alone instead of building JSON, with the same signature as `reply` so that both
// fit the table. The envelope version isn't part of the result.
std::string is_loaded(std::string_view payload) {
  auto answer = decode_reply<IsLoadedResponse>(hex(payload));
  if (!answer) return answer.error().message();
  return answer->loaded ? "true" : "false";
}

// `result` is the success text or the error message, as both readers return either one as a
// string.
struct Reply {
  std::string (*read)(std::string_view);
  const char* payload;
  const char* result;
};

// The first byte of a payload chooses between an answer, 00, and an error, 01; 02 is already past
// the last variant. An answer goes on with its envelope version. An error goes on with a code and
// a text, so 01 05 02 6E 6F begins an error with code 5 and the text "no".
TEST(ModelServerRecords, RepliesBecomeJsonWithSortedKeys) {
  // The long status row reads as version 1, one model "m", loaded, 80 08 = 8 * 128 = 1024 bytes,
  // pool variant 01 with index 0, then one adapter. Its scale prints as 0.800000011920929 because
  // the float is widened to a double. A pool without a value becomes a plain string, a NaN becomes
  // null, and `segments_json` stays a list of bytes. In the last row the fifth varint byte, 1F,
  // has more bits than a u32 has left; 0F would be the largest that fits.
  const Reply cases[] = {
      {is_loaded, "00 01 01", "true"},
      {is_loaded, "00 01 00", "false"},
      {is_loaded, "00 01 01 FF FF", "true"},  // bytes after the record are ignored
      {is_loaded, "00 09 00", "false"},       // a newer envelope version is read as it is
      {is_loaded, "00 01 02", "compact encoding failed: Found a bool that wasn't 0 or 1"},
      {is_loaded, "", "compact encoding failed: Hit the end of buffer, expected more data"},
      {is_loaded, "01 05 02 6E 6F 00", "model rpc error (code 5): no"},
      {is_loaded, "02",
       "compact encoding failed: Found an enum discriminant past the last variant"},
      {reply<LoadResponse>, "00 07", R"({"envelope_version":7})"},
      {reply<StatusResponse>, "00 01 00", R"({"envelope_version":1,"models":[]})"},
      {reply<StatusResponse>, "00 01 01 01 6D 01 80 08 01 00 01 01 61 CD CC 4C 3F 01 64 05",
       R"({"envelope_version":1,"models":[{"adapters":[{"adapter_id":"a","memory_bytes":5,)"
       R"("scale":0.800000011920929,"source_dir":"d"}],"id":"m","loaded":true,)"
       R"("memory_estimate_bytes":1024,"pool":{"Gpu":0}}]})"},
      {reply<StatusResponse>, "00 01 01 01 6D 00 00 02 00",
       R"({"envelope_version":1,"models":[{"adapters":[],"id":"m","loaded":false,)"
       R"("memory_estimate_bytes":0,"pool":"Remote"}]})"},
      {reply<StatusResponse>, "00 01 01 01 6D 00 00 03 00",
       "compact encoding failed: Found an enum discriminant past the last variant"},
      // A count past the data fails without reserving for it.
      {reply<StatusResponse>, "00 01 FF FF FF FF 0F",
       "compact encoding failed: Hit the end of buffer, expected more data"},
      {reply<CompleteResponse>, "00 01 02 68 69 01 03 00 01 04 73 74 6F 70 00",
       R"({"completion_tokens":null,"envelope_version":1,"finish_reason":"stop",)"
       R"("prompt_tokens":3,"text":"hi","tool_calls_json":[]})"},
      {reply<EmbedResponse>, "00 01 01 02 00 00 C0 7F 00 00 80 3F 00",
       R"({"envelope_version":1,"prompt_tokens":null,"vectors":[[null,1.0]]})"},
      {reply<TranscribeResponse>, "00 01 02 68 69 01 02 65 6E 02 5B 5D",
       R"({"envelope_version":1,"language":"en","segments_json":[91,93],"text":"hi"})"},
      {reply<TextToSpeechResponse>, "00 01 01 77 02 01 02 00",
       R"({"data":[1,2],"envelope_version":1,"mime":"w","sample_rate_hz":null})"},
      {reply<GenerateMusicResponse>, "00 01 01 77 02 01 02 02",
       "compact encoding failed: Found an Option discriminant that wasn't 0 or 1"},
      {reply<GenerateImageResponse>, "00 01 01 09 69 6D 61 67 65 2F 70 6E 67 03 89 50 4E",
       R"({"envelope_version":1,"images":[{"data":[137,80,78],"mime":"image/png"}]})"},
      {reply<GenerateImageResponse>, "00 01 00", R"({"envelope_version":1,"images":[]})"},
      {reply<LoadFromHfResponse>, "00 01 02",
       R"({"chosen_backend":"Candle","envelope_version":1})"},
      {reply<LoadFromHfResponse>, "00 01 04",
       "compact encoding failed: Found an enum discriminant past the last variant"},
      {reply<LoadAdapterResponse>, "00 01 01 61 AC 02 01",
       R"({"adapter_id":"a","envelope_version":1,"memory_bytes":300,"mount_strategy":"Rebuilt"})"},
      {reply<LoadAdapterResponse>, "00 01 01 61 AC 02 03",
       "compact encoding failed: Found an enum discriminant past the last variant"},
      {reply<ListAdaptersResponse>, "00 01 00", R"({"adapters":[],"envelope_version":1})"},
      {reply<ListAdaptersResponse>, "00 01 01 01 61 00 00 00 3F 01 64 80 08",
       R"({"adapters":[{"adapter_id":"a","memory_bytes":1024,"scale":0.5,"source_dir":"d"}],)"
       R"("envelope_version":1})"},
      {reply<UploadBlobResponse>, "00 01 01 62 08",
       R"({"blob_id":"b","bytes_received":8,"envelope_version":1})"},
      {reply<StreamCompleteChunk>, "00 00 01 02 68 69",
       R"({"Delta":{"envelope_version":1,"text":"hi"}})"},
      {reply<StreamCompleteChunk>, "00 01 01 00 01 04 00",
       R"({"Done":{"completion_tokens":4,"envelope_version":1,"finish_reason":null,)"
       R"("prompt_tokens":null}})"},
      {reply<StreamCompleteChunk>, "00 02 01",
       "compact encoding failed: Found an enum discriminant past the last variant"},
      {reply<UploadBlobResponse>, "00 01 01 C3 28 08",
       "compact encoding failed: Tried to parse invalid utf-8"},
      {reply<LoadResponse>, "00 FF FF FF FF 1F",
       "compact encoding failed: Found a varint that didn't terminate within its width"},
  };
  for (const Reply& c : cases) {
    // The payload's hex text identifies the failing row.
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(c.read(c.payload), c.result);
  }
}

// A reply of `count` elements, each written by `element`, after the answer's variant and
// envelope version.
Bytes reply_of(std::size_t count, void (*element)(CompactWriter&)) {
  CompactWriter w;
  w.varint(0);
  w.varint(1);
  // The count is the true number of elements that follow, so a refusal can't come from running out
  // of data.
  w.count(count);
  for (std::size_t i = 0; i < count; ++i) element(w);
  return std::move(w).take();
}

// Replies whose lists would hold far more than the message itself: many elements in their
// shortest wire form.
TEST(ModelServerRecords, RepliesLargerThanTheirMessageAllowsAreRefused) {
  // Reduces answers of different types to one optional error, so they can share a table. No error
  // means that the reply was accepted, which fails the row.
  auto error_of = [](const auto& answer) -> std::optional<ControlPlaneError> {
    if (answer) return std::nullopt;
    return answer.error();
  };
  struct Row {
    const char* label;
    std::optional<ControlPlaneError> error;
  };
  // The images take 400,000 bytes on the wire but would need 11.2 MB in memory, and the embeddings
  // 200,000 bytes against 4.8 MB. The payloads are well formed, so it's their size in memory that
  // gets them refused.
  const Row rows[] = {
      {"images without data",  // 2 bytes each, 56 in memory
       error_of(decode_reply<GenerateImageResponse>(reply_of(200'000,
                                                             [](CompactWriter& w) {
                                                               // An empty type and a zero data count are one 00
                                                               // byte each, the shortest form an image has.
                                                               w.string("");
                                                               w.count(0);
                                                             })))},
      {"empty embeddings",  // 1 byte each, 24 in memory
       error_of(
           decode_reply<EmbedResponse>(reply_of(200'000, [](CompactWriter& w) { w.count(0); })))},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // The error is dereferenced below, so an accepted reply has to stop the test here.
    ASSERT_TRUE(row.error);
    // The refusal must arrive as an Encode error, the same alternative that carries other compact
    // faults, so callers need no separate case for it.
    const auto* encode = row.error->get<ControlPlaneError::Encode>();
    ASSERT_NE(encode, nullptr) << row.error->message();
    EXPECT_EQ(encode->fault, CompactError::Kind::TooLarge);
    EXPECT_EQ(row.error->message(),
              "compact encoding failed: Found collections larger than their message allows");
  }
}

// The counterpart of the refusals above: a large reply whose memory is close to its wire size must
// pass. Each vector takes a two-byte count and 768 * 4 bytes, so 64 of them make 64 * 3074 =
// 196,736 bytes.
TEST(ModelServerRecords, AFullEmbeddingReplyReads) {
  Bytes bytes = reply_of(64, [](CompactWriter& w) {
    w.count(768);
    // Values rise with the index, so an element read from the wrong place would have the wrong
    // value.
    for (int i = 0; i < 768; ++i) w.f32(static_cast<float>(i) / 768.0f);
  });
  // `reply_of` stops after the list, so the optional token count is added by hand: 01 marks it
  // present and 80 04 is 4 * 128.
  bytes.insert(bytes.end(), {0x01, 0x80, 0x04});  // 512 prompt tokens
  auto answer = decode_reply<EmbedResponse>(bytes);
  ASSERT_TRUE(answer) << answer.error().message();
  ASSERT_EQ(answer->vectors.size(), 64u);
  // The sizes are asserted first because the next check indexes into the last vector.
  for (const auto& vector : answer->vectors) ASSERT_EQ(vector.size(), 768u);
  // 384 / 768 is exactly 0.5 in a float, so plain equality works. Using the last vector shows that
  // reading stayed in step through the 63 before it.
  EXPECT_EQ(answer->vectors[63][384], 0.5f);
  EXPECT_EQ(answer->prompt_tokens, 512u);
}

TEST(ModelServerRecords, BlobFramesCarryTheirVariantFirst) {
  // Taking the variant type lets a header, data or end frame be passed directly; each converts to
  // BlobChunk and is encoded with its variant number ahead.
  auto text = [](const BlobChunk& chunk) {
    std::string out;
    for (std::uint8_t b : encode(chunk)) {
      // Room for a space, two digits and the terminator, the longest text one byte can give.
      char buf[4];
      std::snprintf(buf, sizeof buf, out.empty() ? "%02X" : " %02X", b);
      out += buf;
    }
    return out;
  };
  // Read in order: variant 00, version 1, the id "b" as 01 62, the present number 8 as 01 08, then
  // 01 and the nine characters of the type.
  EXPECT_EQ(text(BlobHeader{1, "b", 8, "image/png"}),
            "00 01 01 62 01 08 01 09 69 6D 61 67 65 2F 70 6E 67");
  // A zero that is present is sent as 01 00, and only the missing type is a lone 00. The two must
  // stay distinct on the wire.
  EXPECT_EQ(text(BlobHeader{1, "b", 0, std::nullopt}), "00 01 01 62 01 00 00");
  // Variant 01 and version 1 come first, then a count of 3 ahead of the raw bytes.
  EXPECT_EQ(text(BlobData{1, {1, 2, 3}}), "01 01 03 01 02 03");
  EXPECT_EQ(text(BlobEnd{1}), "02 01");

  // Frames are read with `decode`, not `decode_reply`, so the first byte is the frame's own
  // variant and there's no answer-or-error byte ahead of it.
  auto data = decode<BlobChunk>(hex("01 01 02 AA BB"));
  ASSERT_TRUE(data);
  ASSERT_TRUE(std::holds_alternative<BlobData>(*data));
  EXPECT_EQ(std::get<BlobData>(*data).bytes, (Bytes{0xAA, 0xBB}));
  // Both options are absent here, each a single 00, and the header still reads.
  auto header = decode<BlobChunk>(hex("00 01 01 62 00 00"));
  ASSERT_TRUE(header);
  EXPECT_TRUE(std::holds_alternative<BlobHeader>(*header));
  // The end frame is 02, the last variant, so 03 has to be refused.
  EXPECT_FALSE(decode<BlobChunk>(hex("03 01")));
}

}  // namespace

}  // namespace model_server_records_test
