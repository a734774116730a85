#pragma once
// The decoder of fal.ai's prompt-route event streams ("openrouter/router", "fal-ai/any-llm" and
// their media and enterprise forms). Their events repeat the whole output so far, so the decoder
// only hands out what lies beyond the bytes already delivered.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/utf8_decoder.hpp"
#include "llm/completion_model.hpp"
#include "llm/http/byte_stream.hpp"
#include "llm/providers/openai_sse.hpp"

namespace vornek::llm {

//! The decoding state of one prompt-route stream.
struct FalSseState {
  sse::SseText text;            //!< received text not yet taken as whole events
  std::uint64_t delivered = 0;  //!< bytes of the cumulative output already handed out
  bool done = false;            //!< no more items, ever
};

namespace fal {

//! The next item the text's complete events yield: a text chunk, the final chunk (finish
//! reason "stop"), or the error an event carries; none when the text holds no complete event
//! that yields one, or once the state is done.
std::optional<CompletionStreamItem> parse_any_llm_output(FalSseState& state);

//! How much undecoded text a prompt stream may hold before it gives up: an event that large is
//! no event of a sane server, and waiting for its end would hold memory without bound.
inline constexpr std::size_t kMaxPendingEventBytes = 16u * 1024u * 1024u;

}  // namespace fal

//! The stream of a prompt route: the body's events decoded one item at a time. A transport
//! failure is one error item ("fal sse read: ..."), after which the stream ends.
class FalAnyLlmStream final : public CompletionStream {
 public:
  explicit FalAnyLlmStream(ByteStream body);
  ~FalAnyLlmStream() override;

  runtime::Awaitable<std::optional<CompletionStreamItem>> next() override;

 private:
  ByteStream inner_;
  FalSseState state_;
  common::Utf8Decoder decoder_;  //!< a character cut between two pieces comes out whole
  bool ended_ = false;
};

}  // namespace vornek::llm
