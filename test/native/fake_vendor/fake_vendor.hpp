#pragma once
// The native tests' handle on fake_vendor_server.js: starts it as a child process (node, on
// 127.0.0.1 at a free port), scripts its replies and reads back the requests it recorded. The
// child is stopped by its process id when the handle goes.
//
// Suites that use it are named FakeVendor*: ctest gives them the label fake_vendor.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/base64.hpp"

extern char** environ;

namespace vornek::testing {

//! One recorded request.
struct FakeRequest {
  std::string method;
  std::string target;                                        //!< path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;  //!< as sent, in order
  std::string body;
  nlohmann::json multipart;  //!< the parsed parts of a multipart body, else null

  //! The value of the first header named `name` (any letter case), or none.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n.size() != name.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < n.size(); ++i)
        same = same && std::tolower(static_cast<unsigned char>(n[i])) ==
                           std::tolower(static_cast<unsigned char>(name[i]));
      if (same) return v;
    }
    return std::nullopt;
  }
};

inline std::string fake_vendor_base64_decode(std::string_view text);
inline std::string fake_vendor_base64_encode(std::string_view bytes);

class FakeVendor {
 public:
  //! Starts fake_vendor_server.js, or the node script at `script` that speaks the same line
  //! protocol ({"port": N} first, one JSON answer per command).
  explicit FakeVendor(const char* script = VORNEK_FAKE_VENDOR_SCRIPT) {
    int to_child[2];
    int from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    const char* node = VORNEK_NODE_EXECUTABLE;
    char* argv[] = {const_cast<char*>(node), const_cast<char*>(script), nullptr};
    const int spawned = ::posix_spawn(&pid_, node, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    to_child_ = to_child[1];
    from_child_ = from_child[0];
    if (spawned != 0) {
      pid_ = -1;
      ADD_FAILURE() << "could not start " << node;
      return;
    }
    const auto hello = read_line();
    if (!hello) return;
    port_ = nlohmann::json::parse(*hello).at("port").get<int>();
  }

  ~FakeVendor() {
    if (to_child_ >= 0) ::close(to_child_);
    if (from_child_ >= 0) ::close(from_child_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  FakeVendor(const FakeVendor&) = delete;
  FakeVendor& operator=(const FakeVendor&) = delete;

  //! "http://127.0.0.1:{port}".
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  //! Queues a reply for the next `method` request to `path` (see the server's comment for the
  //! members of `reply`).
  void reply(std::string method, std::string path, nlohmann::json reply) {
    reply["op"] = "reply";
    reply["method"] = std::move(method);
    reply["path"] = std::move(path);
    command(reply);
  }

  //! A whole reply with `status`, header pairs and a text body.
  void reply(std::string method, std::string path, int status, std::string body,
             std::vector<std::pair<std::string, std::string>> headers = {}) {
    nlohmann::json r;
    r["status"] = status;
    r["headers"] = nlohmann::json::array();
    for (auto& [n, v] : headers) r["headers"].push_back({n, v});
    r["body_base64"] = fake_vendor_base64_encode(body);
    reply(std::move(method), std::move(path), std::move(r));
  }

  //! Every request received so far, in arrival order.
  std::vector<FakeRequest> requests() {
    const nlohmann::json answer = command({{"op", "requests"}});
    std::vector<FakeRequest> out;
    for (const auto& r : answer.at("requests")) {
      FakeRequest request;
      request.method = r.at("method");
      request.target = r.at("target");
      for (const auto& pair : r.at("headers")) request.headers.emplace_back(pair[0], pair[1]);
      request.body = fake_vendor_base64_decode(r.at("body_base64").get<std::string>());
      if (r.contains("multipart")) request.multipart = r.at("multipart");
      out.push_back(std::move(request));
    }
    return out;
  }

  //! Sends one command line and answers the server's reply line.
  nlohmann::json command(const nlohmann::json& message) {
    const std::string line = message.dump() + "\n";
    std::size_t written = 0;
    while (written < line.size()) {
      const ssize_t n = ::write(to_child_, line.data() + written, line.size() - written);
      if (n <= 0) {
        ADD_FAILURE() << "fake vendor server is gone";
        return nlohmann::json::object();
      }
      written += static_cast<std::size_t>(n);
    }
    const auto answer = read_line();
    if (!answer) return nlohmann::json::object();
    return nlohmann::json::parse(*answer);
  }

 private:

  //! The next line the server printed; none (and a test failure) after 10 s without one.
  std::optional<std::string> read_line() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      const auto newline = pending_.find('\n');
      if (newline != std::string::npos) {
        std::string line = pending_.substr(0, newline);
        pending_.erase(0, newline + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd readable{from_child_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) != 1) {
        ADD_FAILURE() << "no answer from the fake vendor server";
        return std::nullopt;
      }
      char buffer[65536];
      const ssize_t n = ::read(from_child_, buffer, sizeof buffer);
      if (n <= 0) {
        ADD_FAILURE() << "fake vendor server closed its output";
        return std::nullopt;
      }
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  int port_ = 0;
  std::string pending_;
};

inline std::string fake_vendor_base64_encode(std::string_view bytes) {
  return common::base64_encode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

inline std::string fake_vendor_base64_decode(std::string_view text) {
  std::string out;
  std::uint32_t accumulated = 0;
  int bits = 0;
  for (const char c : text) {
    int value;
    if (c >= 'A' && c <= 'Z')
      value = c - 'A';
    else if (c >= 'a' && c <= 'z')
      value = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      value = c - '0' + 52;
    else if (c == '+')
      value = 62;
    else if (c == '/')
      value = 63;
    else
      continue;
    accumulated = (accumulated << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((accumulated >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace vornek::testing
