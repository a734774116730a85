// wire_decode: how fast the record codec reads provider replies, against nlohmann::json::parse of
// the same texts. Run by hand (scripts/bench wire_decode), never by CI.
//
// Three sets are built in memory from a fixed seed: 100,000 OpenAI stream-chunk payloads,
// 10,000 Anthropic stream events and 1,000 OpenAI chat replies of about 64 KB each. Their text
// is what the services send: content with escapes (\n, \", \\, \t, \uXXXX, surrogate pairs)
// and raw UTF-8, tool calls whose arguments are JSON text inside a string, usage counts, and
// keys the records do not declare. Before anything is timed, every payload is decoded by both
// and the texts the records hold are checked against the parsed values, so that a row never
// times a reader that fails or reads wrong.
//
// Each row decodes one whole set per pass, over and over for --seconds (or --runs passes), with
// one pass of warm-up, and keeps the best of --repeat. MB/s counts 10^6 bytes of payload text;
// the last column is the codec's rate over nlohmann's.

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bench_support.hpp"
#include "llm/wire/anthropic.hpp"
#include "llm/wire/openai.hpp"

namespace {

using namespace vornek;
using bench::Clock;
using Json = nlohmann::json;

// ---------------------------------------------------------------------------------------------
// Payload text

// Pieces of model output as they stand inside a JSON string: plain words, raw UTF-8 (two-,
// three- and four-byte), and the escapes the services emit.
// clang-format off
constexpr std::string_view kPieces[] = {
    "the ", "model ", "answer ", "is ", "function ", "returns ", "a ", "value ", "for ", "each ",
    "request, ", "which ", "then ", "becomes ", "input. ",
    "Caf\xc3\xa9 ", "na\xc3\xafve ", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e ",
    "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 ", "\xf0\x9f\x98\x80 ",
    "\\n", "\\n\\n", "\\\"quoted\\\" ", "C:\\\\path\\\\to ", "\\t", "\\u00e9t\\u00e9 ",
    "\\u2014 ", "\\ud83d\\ude80 ", "x \\u003c y ", "`code` ",
    "```python\\nprint(\\\"hi\\\")\\n```\\n"};
// clang-format on

// Pieces of a string inside tool-call arguments, escaped for the arguments' JSON and then again
// for the string that carries them: "\\\\n" is a newline escape of the inner text.
// clang-format off
constexpr std::string_view kArgumentPieces[] = {
    "stay ", "inside ", "until ", "noon ", "Caf\xc3\xa9 ", "\xe6\x97\xa5\xe6\x9c\xac ",
    "\\\\n", "\\\\\\\"x\\\\\\\" ", "\\\\u00e9 ", "\xf0\x9f\x98\x80 "};
// clang-format on

class Text {
 public:
  explicit Text(std::uint64_t seed) : rng_(seed) {}

  // Escaped string content of at least `bytes` bytes.
  std::string prose(std::size_t bytes) {
    std::string out;
    out.reserve(bytes + 64);
    while (out.size() < bytes) out += kPieces[pick(std::size(kPieces))];
    return out;
  }

  // A few pieces: what one stream delta carries.
  std::string fragment() {
    std::string out;
    for (std::size_t n = 1 + pick(4); n > 0; --n) out += kPieces[pick(std::size(kPieces))];
    return out;
  }

  // A few pieces of tool-call arguments: what one stream delta of them carries.
  std::string argument_fragment() {
    std::string out;
    for (std::size_t n = 1 + pick(4); n > 0; --n)
      out += kArgumentPieces[pick(std::size(kArgumentPieces))];
    return out;
  }

  // Tool-call arguments: a JSON object, itself written as the content of a JSON string, so
  // that its own escapes arrive escaped twice.
  std::string arguments(std::size_t bytes) {
    std::string out = R"({\"location\":\"Z\u00fcrich, Switzerland\",\"unit\":\"celsius\",)";
    out += R"(\"days\":)" + std::to_string(1 + pick(14)) + R"(,\"notes\":\")";
    const std::size_t end = out.size() + bytes;
    while (out.size() < end) out += kArgumentPieces[pick(std::size(kArgumentPieces))];
    out += R"(\",\"tags\":[\"a\",\"b\\\\c\"]})";
    return out;
  }

  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }

 private:
  std::mt19937_64 rng_;
};

std::vector<std::string> openai_chunks(std::size_t count) {
  Text t(1);
  std::vector<std::string> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string head = R"({"id":"chatcmpl-9x2LkQ7bZr","object":"chat.completion.chunk",)"
                       R"("created":1718000000,"model":"gpt-4o-2024-08-06",)"
                       R"("system_fingerprint":"fp_3aa7262c27","choices":[{"index":0,"delta":{)";
    const std::size_t kind = t.pick(100);
    if (i % 200 == 0) {  // the first chunk of a stream: the role, empty content
      head += R"("role":"assistant","content":"","refusal":null},"logprobs":null,)"
              R"("finish_reason":null}]})";
    } else if (kind < 85) {
      head += R"("content":")" + t.fragment() + R"("},"logprobs":null,"finish_reason":null}]})";
    } else if (kind < 88) {  // a tool call's opening fragment
      head += R"("tool_calls":[{"index":0,"id":"call_DdmO9pD3xa9XTPNJ32zg2hcA","type":"function",)"
              R"("function":{"name":"get_weather","arguments":""}}]},"logprobs":null,)"
              R"("finish_reason":null}]})";
    } else if (kind < 97) {  // a piece of its arguments
      head += R"("tool_calls":[{"index":0,"function":{"arguments":")" + t.argument_fragment() +
              R"("}}]},"logprobs":null,"finish_reason":null}]})";
    } else if (kind < 99) {
      head += R"(},"logprobs":null,"finish_reason":"stop"}]})";
    } else {  // the closing usage chunk: no choices
      out.push_back(R"({"id":"chatcmpl-9x2LkQ7bZr","object":"chat.completion.chunk",)"
                    R"("created":1718000000,"model":"gpt-4o-2024-08-06","choices":[],)"
                    R"("usage":{"prompt_tokens":1520,"completion_tokens":388,)"
                    R"("total_tokens":1908,"completion_tokens_details":{"reasoning_tokens":0}}})");
      continue;
    }
    out.push_back(std::move(head));
  }
  return out;
}

std::vector<std::string> anthropic_events(std::size_t count) {
  Text t(2);
  std::vector<std::string> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t kind = t.pick(100);
    if (i % 100 == 0) {
      out.push_back(
          R"({"type":"message_start","message":{"id":"msg_01XFDUDYJgAACzvnptvVoYEL",)"
          R"("type":"message","role":"assistant","content":[],"model":"claude-sonnet-4-20250514",)"
          R"("stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":2095,)"
          R"("cache_creation_input_tokens":0,"cache_read_input_tokens":0,"output_tokens":1}}})");
    } else if (kind < 4) {
      out.push_back(R"({"type":"content_block_start","index":0,"content_block":{"type":"text",)"
                    R"("text":""}})");
    } else if (kind < 6) {
      out.push_back(R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use",)"
                    R"("id":"toolu_01T1x1fJ34qAmk2tNTrN7Up6","name":"get_weather","input":{}}})");
    } else if (kind < 70) {
      out.push_back(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta",)"
                    R"("text":")" +
                    t.fragment() + R"("}})");
    } else if (kind < 82) {
      out.push_back(R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta",)"
                    R"("partial_json":")" +
                    t.argument_fragment() + R"("}})");
    } else if (kind < 90) {
      out.push_back(R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta",)"
                    R"("thinking":")" +
                    t.fragment() + R"("}})");
    } else if (kind < 94) {
      out.push_back(R"({"type":"content_block_stop","index":0})");
    } else if (kind < 97) {
      out.push_back(R"({"type":"message_delta","delta":{"stop_reason":"end_turn",)"
                    R"("stop_sequence":null},"usage":{"output_tokens":503}})");
    } else if (kind < 99) {
      out.push_back(R"({"type":"ping"})");
    } else {
      out.push_back(R"({"type":"message_stop"})");
    }
  }
  return out;
}

std::vector<std::string> openai_replies(std::size_t count, std::size_t bytes) {
  Text t(3);
  std::vector<std::string> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string body = R"({"id":"chatcmpl-9x2LkQ7bZr","object":"chat.completion",)"
                       R"("created":1718000000,"model":"gpt-4o-2024-08-06","choices":[{"index":0,)"
                       R"("message":{"role":"assistant","content":")";
    const std::size_t calls = t.pick(3);
    const std::size_t arguments = 1024;
    body += t.prose(bytes - 900 - calls * (arguments + 200));
    body += R"(","refusal":null,"annotations":[])";
    if (calls > 0) {
      body += R"(,"tool_calls":[)";
      for (std::size_t c = 0; c < calls; ++c) {
        if (c > 0) body += ',';
        body += R"({"id":"call_)" + std::to_string(i) + "_" + std::to_string(c) +
                R"(","type":"function","function":{"name":"get_weather","arguments":")" +
                t.arguments(arguments) + R"("}})";
      }
      body += ']';
    }
    body += R"(},"logprobs":null,"finish_reason":)";
    body += calls > 0 ? R"("tool_calls")" : R"("stop")";
    body += R"(}],"usage":{"prompt_tokens":1520,"completion_tokens":16384,"total_tokens":17904,)"
            R"("prompt_tokens_details":{"cached_tokens":0,"audio_tokens":0},)"
            R"("completion_tokens_details":{"reasoning_tokens":0,"audio_tokens":0,)"
            R"("accepted_prediction_tokens":0,"rejected_prediction_tokens":0}},)"
            R"("service_tier":"default","system_fingerprint":"fp_3aa7262c27"})";
    out.push_back(std::move(body));
  }
  return out;
}

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// ---------------------------------------------------------------------------------------------
// Decoders: each reads one payload and answers a count that depends on what it read, so that
// nothing is optimised away.

std::size_t codec_chunk(const std::string& text) {
  auto chunk = llm::wire::OaiStreamChunk::from_str(text);
  if (!chunk) throw std::runtime_error("stream chunk: " + chunk.error().message());
  std::size_t n = chunk->choices.size();
  for (const auto& choice : chunk->choices) {
    if (choice.delta.content) n += choice.delta.content->size();
    for (const auto& call : choice.delta.tool_calls)
      if (call.function && call.function->arguments) n += call.function->arguments->size();
  }
  return n;
}

std::size_t codec_event(const std::string& text) {
  auto event = llm::wire::StreamEvent::from_str(text);
  if (!event) throw std::runtime_error("stream event: " + event.error().message());
  return event->index();
}

std::size_t codec_reply(const std::string& text) {
  auto reply = llm::wire::OaiResponse::from_slice(bytes_of(text));
  if (!reply) throw std::runtime_error("chat reply: " + reply.error().message());
  std::size_t n = reply->choices.size();
  for (const auto& choice : reply->choices) {
    if (choice.message.content) n += choice.message.content->size();
    n += choice.message.tool_calls.size();
  }
  return n;
}

std::size_t nlohmann_parse(const std::string& text) {
  return Json::parse(text).size();
}

// ---------------------------------------------------------------------------------------------
// What each set's texts must read as: the strings the records hold equal the parsed values.

void require(bool ok, std::string_view what, std::size_t i) {
  if (!ok)
    throw std::runtime_error(fmt::format("{} {}: the codec disagrees with nlohmann", what, i));
}

void check_chunks(const std::vector<std::string>& texts) {
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto chunk = llm::wire::OaiStreamChunk::from_str(texts[i]);
    const Json json = Json::parse(texts[i]);
    require(chunk && chunk->choices.size() == json["choices"].size(), "chunk", i);
    for (std::size_t c = 0; c < chunk->choices.size(); ++c) {
      const auto& delta = chunk->choices[c].delta;
      const Json& d = json["choices"][c]["delta"];
      require(delta.content.has_value() == d.contains("content"), "chunk", i);
      if (delta.content) require(*delta.content == d["content"].get<std::string>(), "chunk", i);
      const std::size_t calls = d.contains("tool_calls") ? d["tool_calls"].size() : 0;
      require(delta.tool_calls.size() == calls, "chunk", i);
      for (std::size_t k = 0; k < calls; ++k)
        require(delta.tool_calls[k].function->arguments ==
                    d["tool_calls"][k]["function"]["arguments"].get<std::string>(),
                "chunk", i);
    }
  }
}

void check_events(const std::vector<std::string>& texts) {
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto event = llm::wire::StreamEvent::from_str(texts[i]);
    const Json json = Json::parse(texts[i]);
    require(event.has_value(), "event", i);
    const auto* delta = std::get_if<llm::wire::StreamEvent::ContentBlockDelta>(&*event);
    require((delta != nullptr) == (json["type"] == "content_block_delta"), "event", i);
    if (!delta) continue;
    const Json& d = json["delta"];
    std::visit(
        [&](const auto& payload) {
          using P = std::decay_t<decltype(payload)>;
          if constexpr (std::is_same_v<P, llm::wire::ContentBlockDeltaPayload::TextDelta>)
            require(payload.text == d["text"].get<std::string>(), "event", i);
          else if constexpr (std::is_same_v<P, llm::wire::ContentBlockDeltaPayload::InputJsonDelta>)
            require(payload.partial_json == d["partial_json"].get<std::string>(), "event", i);
          else if constexpr (std::is_same_v<P, llm::wire::ContentBlockDeltaPayload::ThinkingDelta>)
            require(payload.thinking == d["thinking"].get<std::string>(), "event", i);
        },
        static_cast<const llm::wire::ContentBlockDeltaPayload::variant&>(delta->delta));
  }
}

void check_replies(const std::vector<std::string>& texts) {
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto reply = llm::wire::OaiResponse::from_slice(bytes_of(texts[i]));
    const Json json = Json::parse(texts[i]);
    require(reply && reply->choices.size() == 1 && reply->usage, "reply", i);
    const Json& m = json["choices"][0]["message"];
    const auto& message = reply->choices[0].message;
    require(message.content == m["content"].get<std::string>(), "reply", i);
    const std::size_t calls = m.contains("tool_calls") ? m["tool_calls"].size() : 0;
    require(message.tool_calls.size() == calls, "reply", i);
    for (std::size_t k = 0; k < calls; ++k) {
      const std::string& arguments = message.tool_calls[k].function.arguments;
      require(arguments == m["tool_calls"][k]["function"]["arguments"].get<std::string>(), "reply",
              i);
      if (!Json::accept(arguments))
        throw std::runtime_error(fmt::format("reply {}: tool-call arguments are not JSON", i));
    }
    require(reply->usage->total_tokens == json["usage"]["total_tokens"].get<std::uint32_t>(),
            "reply", i);
  }
}

// ---------------------------------------------------------------------------------------------
// Timing

constexpr const char* kUsage =
    "usage: wire_decode [--seconds S] [--runs N] [--repeat R]\n"
    "  --seconds S   time per row (default 2)\n"
    "  --runs N      a fixed number of passes over the set per row instead\n"
    "  --repeat R    measure each row R times and show the best (default 3)\n";

struct Options : bench::CommonOptions {
  Options() { repeat = 3; }
  bool read(std::string_view, const char*, const bench::Arguments&) { return false; }
};

std::size_t total_bytes(const std::vector<std::string>& texts) {
  std::size_t n = 0;
  for (const auto& text : texts) n += text.size();
  return n;
}

std::size_t g_sink = 0;  // printed at the end: the decoders' counts must be used

// Bytes per second of `decode` over the whole set: one pass of warm-up, then passes until the
// row's time (or --runs passes), the best of --repeat.
template <class Decode>
double rate(const std::vector<std::string>& texts, const Options& o, Decode decode) {
  const double bytes = static_cast<double>(total_bytes(texts));
  auto pass = [&] {
    for (const auto& text : texts) g_sink += decode(text);
  };
  if (o.runs == 0) pass();
  double best = 0;
  for (unsigned r = 0; r < o.repeat; ++r) {
    const auto duration =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
    const auto start = Clock::now();
    const auto until = start + duration;
    std::uint64_t passes = 0;
    do {
      pass();
      ++passes;
    } while (!bench::finished(passes, o.runs, until));
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    best = std::max(best, bytes * static_cast<double>(passes) / wall);
  }
  return best;
}

template <class Decode>
void row(const char* label, const std::vector<std::string>& texts, const Options& o, Decode codec) {
  const double bytes = static_cast<double>(total_bytes(texts));
  const double ours = rate(texts, o, codec);
  const double theirs = rate(texts, o, nlohmann_parse);
  fmt::print("{:<22} {:>8} {:>9.0f} {:>8.1f} {:>11.1f} {:>14.1f} {:>8.2f}\n", label, texts.size(),
             bytes / static_cast<double>(texts.size()), bytes / 1e6, ours / 1e6, theirs / 1e6,
             ours / theirs);
}

int run_bench(const Options& o) {
  const auto chunks = openai_chunks(100'000);
  const auto events = anthropic_events(10'000);
  const auto replies = openai_replies(1'000, 64 * 1024);
  check_chunks(chunks);
  check_events(events);
  check_replies(replies);

  fmt::print("wire_decode: {}, best of {}; MB = 10^6 bytes of payload text\n",
             o.runs != 0 ? fmt::format("{} passes per row", o.runs)
                         : fmt::format("{} s per row", o.seconds),
             o.repeat);
  fmt::print("{:<22} {:>8} {:>9} {:>8} {:>11} {:>14} {:>8}\n", "set", "payloads", "avg bytes", "MB",
             "codec MB/s", "nlohmann MB/s", "ratio");
  row("openai stream chunks", chunks, o, codec_chunk);
  row("anthropic events", events, o, codec_event);
  row("openai chat replies", replies, o, codec_reply);
  fmt::print("(checksum {})\n", g_sink);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return vornek::bench::guarded_main("wire_decode", [&] {
    return run_bench(vornek::bench::parse_options<Options>(argc, argv, kUsage));
  });
}
