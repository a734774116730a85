#pragma once
// RedisClient: one multiplexed connection to a Redis/Valkey server, shared by every task that
// sends through it. Commands go out as argv arrays in the order they are sent; replies come
// back in that order and are matched to their senders. Sockets and time-outs are Asio's; the
// RESP reader and the argv formatting are hiredis's.
//
// Connecting allows 1 second, each reply 0.5 seconds. The first connection is made by
// connect() and not retried. When the connection breaks, commands fail with the cause and the
// next command connects again, no sooner than a delay that grows with each failed attempt
// (0.1 s doubling to 5 s) and starts over after a success.
//
// Error texts: a server's error reply reads "{code}: {message}"; a system failure "{text} (os
// error {n})"; the password never appears in any of them.

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "redis/redis_reply.hpp"
#include "redis/redis_url.hpp"
#include "runtime/asio_fwd.hpp"

namespace vornek::redis {

class RedisClient {
 public:
  //! Parses nothing: `url` is already read. Connects (with AUTH and SELECT when the URL asks)
  //! before it answers; the failure's text otherwise.
  static runtime::Awaitable<std::expected<std::shared_ptr<RedisClient>, std::string>> connect(
      RedisUrl url);

  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  //! Sends one command and awaits its reply. An error reply comes back as the error
  //! "{code}: {message}", as does a broken connection or a reply later than 0.5 seconds.
  runtime::Awaitable<std::expected<RedisReply, std::string>> command(std::vector<std::string> argv);

  //! Sends the commands in one write and awaits their replies, in order, each within 0.5
  //! seconds. Error replies stay in the list (a transaction's caller reads each of them); a
  //! broken connection or a late reply fails the whole call.
  runtime::Awaitable<std::expected<std::vector<RedisReply>, std::string>> pipeline(
      std::vector<std::vector<std::string>> commands);

  struct Impl;

 private:
  explicit RedisClient(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

//! "{code}: {message}" of an error reply's text "CODE message".
std::string redis_error_text(const std::string& reply_text);

}  // namespace vornek::redis
