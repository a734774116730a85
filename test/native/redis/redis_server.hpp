#pragma once
// Test helpers around Redis/Valkey: a real `redis-server` started on 127.0.0.1 at a free port
// (no persistence) and stopped by its PID, a blocking hiredis connection to set up and inspect
// data behind the client under test, and a scripted fake server for replies a real one never
// gives.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../free_port.hpp"

extern char** environ;

namespace vornek::redis::testing {

using vornek::testing::free_port;

//! True once a connection to `addr` is accepted, tried every 10 ms for up to 10 s.
template <class Address>
bool accepting_at(int family, const Address& addr) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    const int fd = ::socket(family, SOCK_STREAM, 0);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

//! True once something accepts connections on 127.0.0.1:`port`, polled for up to 10 s.
inline bool accepting(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return accepting_at(AF_INET, addr);
}

//! True once something accepts connections on the Unix socket at `path`, polled for up to 10 s.
inline bool accepting_unix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  path.copy(addr.sun_path, path.size());
  return accepting_at(AF_UNIX, addr);
}

//! Debian's redis-server on 127.0.0.1, without snapshots or an append-only file.
class RedisServer {
 public:
  //! `unix_socket`: a path where the server also listens, when not empty.
  explicit RedisServer(std::uint16_t port = free_port(), std::string password = {},
                       std::string unix_socket = {})
      : port_(port), password_(std::move(password)), unix_socket_(std::move(unix_socket)) {
    start();
  }
  ~RedisServer() { stop(); }
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }

  //! Stops the server (SIGTERM, waited for) and starts it again on the same port.
  void restart() {
    stop();
    start();
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  void start() {
    std::vector<std::string> args = {"redis-server",
                                     "--port",
                                     std::to_string(port_),
                                     "--bind",
                                     "127.0.0.1",
                                     "--save",
                                     "",
                                     "--appendonly",
                                     "no",
                                     "--daemonize",
                                     "no",
                                     "--loglevel",
                                     "warning",
                                     "--logfile",
                                     "/dev/null"};
    if (!password_.empty()) {
      args.push_back("--requirepass");
      args.push_back(password_);
    }
    if (!unix_socket_.empty()) {
      args.push_back("--unixsocket");
      args.push_back(unix_socket_);
      args.push_back("--unixsocketperm");
      args.push_back("700");
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Neither output is inherited: a pipe the test's output goes to would stay open.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawnp(&pid_, "redis-server", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      ADD_FAILURE() << "redis-server could not be started";
      return;
    }
    if (!accepting(port_)) ADD_FAILURE() << "redis-server did not start listening";
    // The server listens on its port before it binds its socket and listens there: a client of
    // the socket that came as soon as the port answered was refused now and then on a busy
    // machine.
    if (!unix_socket_.empty() && !accepting_unix(unix_socket_))
      ADD_FAILURE() << "redis-server did not start listening on " << unix_socket_;
  }

  std::uint16_t port_;
  std::string password_;
  std::string unix_socket_;
  pid_t pid_ = -1;
};

//! A blocking connection of hiredis's own, to set up and inspect keys.
class RawRedis {
 public:
  explicit RawRedis(std::uint16_t port, const std::string& password = {})
      : ctx_(redisConnect("127.0.0.1", port)) {
    if (!password.empty()) run({"AUTH", password});
  }
  ~RawRedis() { redisFree(ctx_); }

  //! The reply as text: a string or status as itself, an integer in decimal, nil as "(nil)",
  //! an error as "ERR …", an array as its elements joined by ",".
  std::string run(const std::vector<std::string>& argv) {
    std::vector<const char*> parts;
    std::vector<std::size_t> lengths;
    for (const auto& a : argv) {
      parts.push_back(a.data());
      lengths.push_back(a.size());
    }
    auto* reply = static_cast<redisReply*>(
        redisCommandArgv(ctx_, static_cast<int>(argv.size()), parts.data(), lengths.data()));
    if (reply == nullptr) return "(no reply)";
    std::string out = text_of(reply);
    freeReplyObject(reply);
    return out;
  }

 private:
  static std::string text_of(const redisReply* r) {
    switch (r->type) {
      case REDIS_REPLY_INTEGER:
        return std::to_string(r->integer);
      case REDIS_REPLY_NIL:
        return "(nil)";
      case REDIS_REPLY_ARRAY: {
        std::string out;
        for (std::size_t i = 0; i < r->elements; ++i) {
          if (i) out += ",";
          out += text_of(r->element[i]);
        }
        return out;
      }
      default:
        return std::string(r->str, r->len);
    }
  }
  redisContext* ctx_;
};

//! A fake server on 127.0.0.1 that answers each command (its argv) with the RESP bytes
//! `answer` returns. One client at a time; stops with the object.
class FakeRedis {
 public:
  using Answer = std::function<std::string(const std::vector<std::string>&)>;

  explicit FakeRedis(Answer answer) : answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeRedis() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }

  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    while (!stopping_) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      redisReader* reader = redisReaderCreate();
      char buffer[4096];
      for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        redisReaderFeed(reader, buffer, static_cast<std::size_t>(n));
        void* raw = nullptr;
        while (redisReaderGetReply(reader, &raw) == REDIS_OK && raw != nullptr) {
          auto* r = static_cast<redisReply*>(raw);
          std::vector<std::string> argv;
          for (std::size_t i = 0; i < r->elements; ++i)
            argv.emplace_back(r->element[i]->str, r->element[i]->len);
          freeReplyObject(raw);
          const std::string out = answer_(argv);
          if (::write(fd, out.data(), out.size()) < 0) break;
        }
      }
      redisReaderFree(reader);
      ::close(fd);
    }
  }

  Answer answer_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

//! RESP bytes: a bulk string, an array of bulk strings.
inline std::string resp_bulk(const std::string& s) {
  return "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n";
}

}  // namespace vornek::redis::testing
