// The JSON readers and writers of the model-server records, by the tables of records_codec.hpp.
#include "controlplane/model_server/records_json.hpp"

#include <nlohmann/json.hpp>

#include <utility>
#include <vector>

#include "common/debug_quote.hpp"
#include "common/debug_struct.hpp"
#include "controlplane/model_server/records_codec.hpp"

namespace vornek::controlplane::model_server {

namespace {

// CompleteRequest is named here by hand; the other requests take their name from their codec
// table. The type_identity argument only selects the overload, so no record is built to learn its
// name.
template <class Request>
constexpr std::string_view record_name() {
  if constexpr (std::is_same_v<Request, CompleteRequest>) {
    return "CompleteRequest";
  } else {
    return codec_record(std::type_identity<Request>{}).name;
  }
}

// Every string that the value holds, at any depth.
void collect_strings(const codec::JsonValue& value, std::vector<std::string>& out) {
  if (value.is_string()) {
    out.push_back(value.get<std::string>());
  } else if (value.is_structured()) {
    // Iterating an object visits its values and not its keys, so field names are not collected and
    // stay readable in the failure message.
    for (const auto& element : value) collect_strings(element, out);
  }
}

// The search resumes behind the inserted text, so a replacement that itself contains `from` is not
// matched again: "a" to "aa" turns "aba" into "aabaa" and stops. `from` must not be empty, since
// an empty pattern matches at every position and the text would grow without end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The reason with every string of the request, as a message quotes it, replaced.
std::string without_strings(std::string reason, const std::vector<std::string>& strings) {
  for (const std::string& text : strings) {
    // An empty string has nothing to hide, and its second pattern would be a bare pair of
    // backticks.
    if (text.empty()) continue;
    // Both patterns include their quoting, so a short value such as "a" does not rewrite the same
    // letter in the ordinary words of the reason.
    replace_all(reason, codec::quote_for_message(text), "string \"<redacted>\"");
    replace_all(reason, "`" + text + "`", "`<redacted>`");
  }
  return reason;
}

}  // namespace

template <class Request>
std::expected<Request, std::string> decode_request(codec::JsonValue value) {
  std::vector<std::string> strings;
  // The strings have to be gathered before the next step moves `value` away. For the other
  // requests the list stays empty, and without_strings then returns the reason unchanged.
  if constexpr (std::is_same_v<Request, LoadFromHfRequest>) collect_strings(value, strings);
  auto record = codec::from_value<Request>(std::move(value));
  if (!record) {
    return std::unexpected("failed to decode " + std::string(record_name<Request>()) + ": " +
                           without_strings(record.error().message(), strings));
  }
  // Only 0 is replaced; any other version the caller gave is kept as it is.
  if (record->envelope_version == 0) record->envelope_version = kEnvelopeVersion;
  return std::move(*record);
}

template <class Answer>
codec::JsonValue answer_json(const Answer& answer) {
  return codec::to_value(answer);
}

// The token is rendered by SecretString's own debug_string, and the extra options appear only as a
// byte count, so their content stays out of the text.
std::string LoadFromHfRequest::debug_text() const {
  // `show` runs only on a value that is present: a revision "main" is shown quoted inside
  // Some(...), an absent one as None.
  auto optional = [](const auto& value, auto show) {
    return value ? "Some(" + show(*value) + ")" : std::string("None");
  };
  auto quoted = [](const std::string& text) { return common::debug_quote(text); };
  return common::DebugStruct("LoadFromHfRequest")
      .field("envelope_version", std::to_string(envelope_version))
      .field("model_id", quoted(model_id))
      .field("repo", quoted(repo))
      .field("memory_estimate_bytes",
             optional(memory_estimate_bytes, [](WireU64 v) { return std::to_string(v.value); }))
      .field("backend_hint", optional(backend_hint,
                                      [](BackendKind kind) {
                                        // Drops the first and last character of the codec's text,
                                        // so a five-character "abc" with its quotes becomes abc.
                                        // This relies on the text having at least those two
                                        // characters.
                                        return codec::to_text(kind).substr(
                                            1, codec::to_text(kind).size() - 2);
                                      }))
      .field("gguf_file", optional(gguf_file, quoted))
      .field("revision", optional(revision, quoted))
      .field("hf_token",
             optional(hf_token, [](const common::SecretString& s) { return s.debug_string(); }))
      .field("extra_options_json", std::to_string(extra_options_json.bytes.size()) + " bytes")
      .finish(common::DebugLayout::OneLine);
}

// The template bodies are visible only in this source, so a request type left out of this list
// still compiles in its callers but fails to link.
#define VORNEK_REQUEST(Type) \
  template std::expected<Type, std::string> decode_request<Type>(codec::JsonValue);
VORNEK_REQUEST(LoadRequest)
VORNEK_REQUEST(UnloadRequest)
VORNEK_REQUEST(CompleteRequest)
VORNEK_REQUEST(EmbedRequest)
VORNEK_REQUEST(TranscribeRequest)
VORNEK_REQUEST(TextToSpeechRequest)
VORNEK_REQUEST(GenerateMusicRequest)
VORNEK_REQUEST(GenerateImageRequest)
VORNEK_REQUEST(LoadFromHfRequest)
VORNEK_REQUEST(LoadAdapterRequest)
VORNEK_REQUEST(UnloadAdapterRequest)
VORNEK_REQUEST(ListAdaptersRequest)
VORNEK_REQUEST(FetchBlobRequest)
#undef VORNEK_REQUEST

#define VORNEK_ANSWER(Type) template codec::JsonValue answer_json<Type>(const Type&);
VORNEK_ANSWER(LoadResponse)
VORNEK_ANSWER(UnloadResponse)
VORNEK_ANSWER(StatusResponse)
VORNEK_ANSWER(CompleteResponse)
VORNEK_ANSWER(StreamCompleteChunk)
VORNEK_ANSWER(EmbedResponse)
VORNEK_ANSWER(TranscribeResponse)
VORNEK_ANSWER(TextToSpeechResponse)
VORNEK_ANSWER(GenerateMusicResponse)
VORNEK_ANSWER(GenerateImageResponse)
VORNEK_ANSWER(LoadFromHfResponse)
VORNEK_ANSWER(LoadAdapterResponse)
VORNEK_ANSWER(UnloadAdapterResponse)
VORNEK_ANSWER(ListAdaptersResponse)
VORNEK_ANSWER(UploadBlobResponse)
#undef VORNEK_ANSWER

}  // namespace vornek::controlplane::model_server
