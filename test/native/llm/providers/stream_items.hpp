#pragma once
// The items of a provider's completion stream as lines, for the tests of the stream readers:
// each item in one line, a whole stream read from given pieces, and the check that a body gives
// the same items wherever it is cut.

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "../../runtime/async_support.hpp"
#include "fake_transport.hpp"
#include "llm/completion_model.hpp"

namespace vornek::llm::testing {

//! One item as a line: "delta=… reasoning=… finish=… calls=[id name args; …]" with only what it
//! has, "extras" when it carries citations or artifacts, "(empty)" when it has nothing, or
//! "error: …".
inline std::string show(const CompletionStreamItem& item) {
  if (!item) return "error: " + item.error().message();
  std::string out;
  auto add = [&](std::string piece) {
    if (!out.empty()) out += ' ';
    out += piece;
  };
  if (item->delta) add("delta=" + *item->delta);
  if (item->reasoning_delta) add("reasoning=" + *item->reasoning_delta);
  if (item->finish_reason) add("finish=" + *item->finish_reason);
  if (!item->tool_calls.empty()) {
    std::string calls = "calls=[";
    for (std::size_t i = 0; i < item->tool_calls.size(); ++i) {
      const ToolCall& call = item->tool_calls[i];
      if (i > 0) calls += "; ";
      calls += call.id + " " + call.name + " " + call.arguments.get().dump();
    }
    add(calls + "]");
  }
  if (!item->citations.empty() || !item->artifacts.empty()) add("extras");
  return out.empty() ? "(empty)" : out;
}

//! Every item a `Stream` over `pieces` gives, as lines. The end is the end: an item asked for
//! after it shows as "item after the end".
template <class Stream>
runtime::Awaitable<std::vector<std::string>> read_stream(std::vector<PieceSource::Piece> pieces) {
  Stream stream(piece_stream(std::move(pieces)));
  std::vector<std::string> out;
  while (auto item = co_await stream.next()) out.push_back(show(*item));
  if (co_await stream.next()) out.push_back("item after the end");
  co_return out;
}

//! `body` gives `items` whole, cut into two pieces at every byte, and one byte a piece.
template <class Stream>
void expect_same_items_wherever_cut(runtime::Runtime& rt, const std::string& body,
                                    const std::vector<std::string>& items) {
  using runtime::testing::value_of;
  EXPECT_EQ(value_of(rt, read_stream<Stream>({{body}})), items);
  for (std::size_t cut = 1; cut < body.size(); ++cut) {
    SCOPED_TRACE(cut);
    ASSERT_EQ(value_of(rt, read_stream<Stream>({{body.substr(0, cut)}, {body.substr(cut)}})),
              items);
  }
  std::vector<PieceSource::Piece> bytes;
  for (char c : body) bytes.push_back({std::string(1, c)});
  EXPECT_EQ(value_of(rt, read_stream<Stream>(std::move(bytes))), items);
}

}  // namespace vornek::llm::testing
