// Feeds arbitrary bytes, as the body of a streamed chat reply, to the event-stream readers of the
// chat providers: OpenAI's chunks (with their tool-call fragments), Anthropic's events, Gemini's
// chunks and fal's prompt-route events, through the decoder of the body's pieces as the streams
// read them. None may crash; and a body that arrives in two pieces, cut anywhere (inside a
// character too), gives the same items as the body in one piece: the decoder holds a cut
// character back, and the readers take whole lines (fal's, whole events) only. fal's stream
// also hands out UTF-8 text only, though each event repeats the output so far and a server may
// shorten it inside a character, and nothing after its last item.
//
// The first byte chooses where the body is cut.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.hpp"
#include "common/utf8_decoder.hpp"
#include "llm/providers/anthropic_stream.hpp"
#include "llm/providers/fal_stream.hpp"
#include "llm/providers/gemini_stream.hpp"
#include "llm/providers/openai_sse.hpp"

namespace fuzz_stream_events {

using namespace vornek::llm;

// An item as compared here: a chunk, or an error's message.
struct Seen {
  std::optional<StreamChunk> chunk;
  std::string error;
  friend bool operator==(const Seen&, const Seen&) = default;
};

Seen seen(const CompletionStreamItem& item) {
  if (item) return Seen{*item, {}};
  return Seen{std::nullopt, item.error().message()};
}

// The items of `pieces` fed one after another, each read as far as its whole lines go.
template <class Read>
std::vector<Seen> items_of(std::span<const std::string_view> pieces, Read read) {
  vornek::common::Utf8Decoder decoder;
  sse::SseText text;
  std::vector<Seen> out;
  for (const std::string_view piece : pieces) {
    decoder.decode(piece, text.append_target());
    while (auto item = read(text)) out.push_back(seen(*item));
  }
  return out;
}

// A body whole and the same body cut in two must read the same items; `items_of` reads a list
// of pieces.
template <class ItemsOf>
void check_cut(std::string_view body, std::size_t cut, ItemsOf items_of) {
  const std::string_view whole[] = {body};
  const std::string_view halves[] = {body.substr(0, cut), body.substr(cut)};
  if (items_of(std::span<const std::string_view>(whole)) !=
      items_of(std::span<const std::string_view>(halves)))
    __builtin_trap();
}

template <class MakeReader>
void check(std::string_view body, std::size_t cut, MakeReader make_reader) {
  check_cut(body, cut, [&](std::span<const std::string_view> pieces) {
    return items_of(pieces, make_reader());
  });
}

// fal's items of `pieces`, each piece decoded into the stream's text as FalAnyLlmStream does.
std::vector<Seen> fal_items_of(std::span<const std::string_view> pieces) {
  vornek::common::Utf8Decoder decoder;
  FalSseState state;
  std::vector<Seen> out;
  for (const std::string_view piece : pieces) {
    decoder.decode(piece, state.text.append_target());
    while (auto item = fal::parse_any_llm_output(state)) {
      const bool last = !*item || (*item)->finish_reason.has_value();
      if (last != state.done) __builtin_trap();
      if (*item && (*item)->delta && !vornek::common::utf8_valid(*(*item)->delta)) __builtin_trap();
      out.push_back(seen(*item));
    }
  }
  return out;
}

}  // namespace fuzz_stream_events

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fuzz_stream_events;
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t cut = body.empty() ? 0 : data[0] % (body.size() + 1);
  check(body, cut, [] {
    return [calls = std::make_shared<sse::ToolCallFragments>()](sse::SseText& text) {
      return sse::parse_openai_chunk(text, *calls);
    };
  });
  check(body, cut, [] {
    return [pending = std::make_shared<std::vector<anthropic::PendingToolCall>>()](
               sse::SseText& text) { return anthropic::parse_sse_event(text, *pending); };
  });
  check(body, cut, [] { return [](sse::SseText& text) { return gemini::parse_sse_chunk(text); }; });
  check_cut(body, cut, fal_items_of);
  return 0;
}
