// Feeds arbitrary bytes to the model-server client's readers: the reply of every call, the
// streamed completion's chunks and the blob frames, as the server's messages carry them. No
// reader may crash or allocate from a count the bytes cannot back, nor hold more than its
// input's bound at its peak (allocation_meter.hpp); every answer that reads becomes JSON, and a
// frame or chunk that reads writes bytes that read back to the same bytes.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "allocation_meter.hpp"
#include "controlplane/model_server/records_compact.hpp"
#include "controlplane/model_server/records_json.hpp"

namespace {

using namespace vornek::controlplane::model_server;

using vornek::fuzz::metered;

template <class Answer>
void check_reply(std::span<const std::uint8_t> input) {
  auto answer = metered(input.size(), [&] { return decode_reply<Answer>(input); });
  if (!answer) {
    (void)answer.error().message();
    return;
  }
  // The two answers that JavaScript never sees as JSON: a boolean, and frames made Buffers.
  if constexpr (!std::is_same_v<Answer, IsLoadedResponse> && !std::is_same_v<Answer, BlobChunk>)
    (void)answer_json(*answer);
}

// Written again, a frame reads back as the very bytes it was written as. Only an encoding
// shorter than the input may fail, with TooLarge: its budget is smaller.
template <class Record>
void check_round_trip(std::span<const std::uint8_t> input) {
  auto read = metered(input.size(), [&] { return decode<Record>(input); });
  if (!read) return;
  const std::vector<std::uint8_t> bytes = encode(*read);
  auto again = metered(bytes.size(), [&] { return decode<Record>(bytes); });
  if (!again) {
    if (!vornek::fuzz::budget_explains(again.error(), bytes.size(), input.size())) __builtin_trap();
    return;
  }
  if (encode(*again) != bytes) __builtin_trap();
}

}  // namespace

// The first byte picks the reader, the rest is its input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  switch (data[0] % 19) {
    case 0:
      check_reply<LoadResponse>(input);
      break;
    case 1:
      check_reply<IsLoadedResponse>(input);
      break;
    case 2:
      check_reply<StatusResponse>(input);
      break;
    case 3:
      check_reply<CompleteResponse>(input);
      break;
    case 4:
      check_reply<StreamCompleteChunk>(input);
      break;
    case 5:
      check_reply<EmbedResponse>(input);
      break;
    case 6:
      check_reply<TranscribeResponse>(input);
      break;
    case 7:
      check_reply<TextToSpeechResponse>(input);
      break;
    case 8:
      check_reply<GenerateMusicResponse>(input);
      break;
    case 9:
      check_reply<GenerateImageResponse>(input);
      break;
    case 10:
      check_reply<LoadFromHfResponse>(input);
      break;
    case 11:
      check_reply<LoadAdapterResponse>(input);
      break;
    case 12:
      check_reply<UnloadAdapterResponse>(input);
      break;
    case 13:
      check_reply<ListAdaptersResponse>(input);
      break;
    case 14:
      check_reply<UploadBlobResponse>(input);
      break;
    case 15:
      check_reply<BlobChunk>(input);
      break;
    case 16:
      check_round_trip<BlobChunk>(input);
      break;
    case 17:
      check_round_trip<StreamCompleteChunk>(input);
      break;
    default:
      check_round_trip<ModelRpcError>(input);
      break;
  }
  return 0;
}
