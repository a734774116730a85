// Feeds arbitrary bytes to the peer records' readers: the six compact records, the JSON forms of
// the three answers and of an HTTP error body, and the type-tagged frame of a deref payload. No
// reader may crash or allocate from a count the bytes cannot back, and a compact decode holds no
// more than its input's bound at its peak (allocation_meter.hpp). A compact record that reads
// writes bytes that read back as the same record, and a frame that reads encodes to exactly the
// bytes it came from.

// Before the frame's header: see the note on type_tagged_frame.cpp in CMakeLists.txt.
#if defined(__clang__) && !defined(ASIO_HAS_CO_AWAIT)
#define ASIO_HAS_CO_AWAIT 1
#define ASIO_HAS_STD_COROUTINE 1
#endif
#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "allocation_meter.hpp"
#include "core/type_tagged_frame.hpp"
#include "llm/error_body.hpp"
#include "peer/records_compact.hpp"
#include "peer/records_json.hpp"

namespace {

using namespace vornek::peer;

template <class Record>
auto decode(std::span<const std::uint8_t> bytes) {
  return vornek::fuzz::metered(bytes.size(), [&] { return from_compact<Record>(bytes); });
}

template <class Record>
void check_compact(std::span<const std::uint8_t> input) {
  auto read = decode<Record>(input);
  if (!read) {
    (void)read.error().description();
    return;
  }
  // A shorter encoding has a smaller budget, which the same collections may overrun.
  const auto written = to_compact(*read);
  auto again = decode<Record>(written);
  if (!again) {
    if (!vornek::fuzz::budget_explains(again.error(), written.size(), input.size()))
      __builtin_trap();
    return;
  }
  if (!(*again == *read)) __builtin_trap();
}

template <class Record>
void check_json(std::string_view text) {
  auto read = from_json<Record>(text);
  if (!read) (void)read.error().message();
}

void check_frame(std::span<const std::uint8_t> input) {
  auto value = vornek::core::decode_type_tagged_frame(input);
  if (!value) return;
  auto framed = (*value)->serialize();
  if (!framed || !std::equal(framed->begin(), framed->end(), input.begin(), input.end()))
    __builtin_trap();
}

}  // namespace

// The first byte picks the reader, the rest is its input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  switch (data[0] % 11) {
    case 0:
      check_compact<SubWorkflowRequest>(input);
      break;
    case 1:
      check_compact<SubWorkflowResponse>(input);
      break;
    case 2:
      check_compact<DerefRequest>(input);
      break;
    case 3:
      check_compact<DerefResponse>(input);
      break;
    case 4:
      check_compact<ReleaseRequest>(input);
      break;
    case 5:
      check_compact<ReleaseResponse>(input);
      break;
    case 6:
      check_json<SubWorkflowResponse>(text);
      break;
    case 7:
      check_json<DerefResponse>(text);
      break;
    case 8:
      check_json<ReleaseResponse>(text);
      break;
    case 9:
      (void)vornek::llm::ErrorBody::deserialize(text);
      break;
    default:
      check_frame(input);
      break;
  }
  return 0;
}
