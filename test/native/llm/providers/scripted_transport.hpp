#pragma once
// The replies of the fixed-host provider tests, given in one aggregate, on the shared
// ScriptedClient of fake_transport.hpp.

#include <memory>
#include <string>

#include "fake_transport.hpp"

namespace vornek::llm::testing {

struct ScriptedReply {
  std::uint16_t status = 200;
  HttpHeaders headers = {};
  std::string body = {};  //!< the whole body, or a stream's one piece
};

//! A client answering every call with `reply`.
inline std::shared_ptr<ScriptedClient> scripted(ScriptedReply reply = {}) {
  auto client = std::make_shared<ScriptedClient>();
  client->status = reply.status;
  client->headers = std::move(reply.headers);
  client->body = std::move(reply.body);
  return client;
}

//! A client whose every call fails with `error` before any reply.
inline std::shared_ptr<ScriptedClient> failing(LlmError error) {
  auto client = std::make_shared<ScriptedClient>();
  client->failure = std::move(error);
  return client;
}

}  // namespace vornek::llm::testing
