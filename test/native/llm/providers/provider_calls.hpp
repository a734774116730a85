#pragma once
// One call of a provider under test, each on a runtime of its own: a one-shot answer to a
// request, or why a stream could not start; and the tables of replies a provider fails on. For
// the tests of the cloud providers.

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "../../runtime/async_support.hpp"
#include "llm/completion_model.hpp"
#include "scripted_transport.hpp"

namespace vornek::llm::testing {

//! A request with one user message, "hello", for `model` when one is given.
inline ModelRequest hello(std::optional<std::string> model = {}) {
  ChatMessage message;
  message.role = ChatRole::User;
  message.content = std::string("hello");
  ModelRequest request;
  request.messages.push_back(std::move(message));
  request.model = std::move(model);
  return request;
}

//! `model`'s one-shot answer to `request`.
inline std::expected<ModelResponse, LlmError> complete_with(CompletionModel& model,
                                                            ModelRequest request = hello()) {
  auto runtime = runtime::testing::make_runtime();
  return runtime::testing::value_of(*runtime, model.complete(std::move(request)));
}

//! Why `model` could not start streaming its answer to `hello()`, or "no failure".
inline std::string stream_failure(CompletionModel& model) {
  auto runtime = runtime::testing::make_runtime();
  auto stream = runtime::testing::value_of(*runtime, model.stream(hello()));
  return stream ? "no failure" : stream.error().message();
}

//! A reply a provider fails on: the failure of a one-shot call, and of opening a stream (or
//! "no failure").
struct FailingReply {
  const char* label;
  ScriptedReply reply;
  std::string complete;
  std::string stream;
};

//! Each row's reply fails the calls of the model `make` builds over a client answering it.
template <class Make>
void expect_failures(std::span<const FailingReply> rows, Make make) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    auto model = make(scripted(row.reply));
    auto reply = complete_with(*model);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), row.complete);
    EXPECT_EQ(stream_failure(*model), row.stream);
  }
}

}  // namespace vornek::llm::testing
