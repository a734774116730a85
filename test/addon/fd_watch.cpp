// A socket that a task on the JavaScript thread's loop reads and writes through a
// runtime::FdWatch, as a worker session drives its connection there.
#include <nlohmann/json.hpp>

#include <asio/awaitable.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "napi/async_runtime.hpp"
#include "napi/module_register.hpp"
#include "napi/values/json.hpp"
#include "napi/values/object.hpp"
#include "runtime/fd_watch.hpp"
#include "test_support.hpp"

namespace vornek::test {
namespace {

using napi::Error;
using napi::from_napi;
using napi::JsonValue;

// The task's end of a pair and its watch, by the peer's descriptor, while the task runs: the
// thread's own tasks only, so one table per thread (each worker's environment has its own).
struct Driven {
  int fd = -1;
  int peer = -1;
  std::unique_ptr<runtime::FdWatch> watch;
};
thread_local std::unordered_map<int, Driven*> driven_by_peer;

// Unlisted, the watch ended and the descriptor closed when the task ends, or when its frame is
// destroyed unfinished (its environment ended).
struct Listed {
  Driven& driven;
  explicit Listed(Driven& d) : driven(d) { driven_by_peer[d.peer] = &d; }
  ~Listed() {
    driven_by_peer.erase(driven.peer);
    driven.watch.reset();
    ::close(driven.fd);
  }
};

JsonValue read_available(int fd) {
  std::string text;
  char buffer[256];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof(buffer))) > 0;)
    text.append(buffer, static_cast<std::size_t>(got));
  return text;
}

asio::awaitable<Result<JsonValue>> drive(int fd, int peer, std::vector<std::string> steps) {
  Driven driven{.fd = fd, .peer = peer, .watch = runtime::FdWatch::open(fd)};
  Listed listed(driven);
  JsonValue answers = JsonValue::array();
  for (const std::string& step : steps) {
    if (!driven.watch) {
      answers.push_back("ended");
      break;
    }
    if (step == "readable") {
      answers.push_back(co_await driven.watch->readable());
    } else if (step == "writable") {
      answers.push_back(co_await driven.watch->writable());
    } else if (step == "read") {
      answers.push_back(read_available(fd));
    } else if (step.starts_with("write:")) {
      const std::string text = step.substr(6);
      answers.push_back(::write(fd, text.data(), text.size()));
    } else {
      co_return std::unexpected(Error(napi::Status::InvalidArg, "unknown step " + step));
    }
  }
  co_return answers;
}

// fdWatchTask(steps): a connected pair of non-blocking sockets, one end driven by a task on this
// thread's loop through a watch of its own, step by step: "readable" and "writable" await the
// watch (answering true, or false once it was closed), "read" reads what has come, "write:TEXT"
// writes TEXT (answering the count). Answers {peer, done}: the other end, which the caller
// closes, and a promise of the answers, "ended" standing for the steps left when the watch was
// destroyed.
Result<napi_value> js_fd_watch_task(napi_env env, napi_callback_info info) {
  auto call = args<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto steps = from_napi<std::vector<std::string>>(env, call->args[0]);
  if (!steps) return std::unexpected(std::move(steps.error()));
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
    return std::unexpected(Error(napi::Status::GenericFailure, "socketpair failed"));
  auto done = napi::execute_future<JsonValue>(env, drive(fds[0], fds[1], std::move(*steps)));
  if (!done) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::unexpected(std::move(done.error()));
  }
  auto made = napi::Object::create(env);
  if (!made) return std::unexpected(std::move(made.error()));
  if (auto set = made->set("peer", fds[1]); !set) return std::unexpected(std::move(set.error()));
  if (auto set = made->set_field("done", *done); !set)
    return std::unexpected(std::move(set.error()));
  return made->value();
}

// fdWatchEnd(peer, how): "close" closes the watch of the task driving `peer`'s pair, "destroy"
// destroys it; true when such a task was running.
Result<napi_value> js_fd_watch_end(napi_env env, napi_callback_info info) {
  auto call = args<2>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto peer = from_napi<std::int32_t>(env, call->args[0]);
  if (!peer) return std::unexpected(std::move(peer.error()));
  auto how = from_napi<std::string>(env, call->args[1]);
  if (!how) return std::unexpected(std::move(how.error()));
  auto found = driven_by_peer.find(*peer);
  const bool running = found != driven_by_peer.end() && found->second->watch != nullptr;
  if (running && *how == "close") found->second->watch->close();
  if (running && *how == "destroy") found->second->watch.reset();
  return napi::to_napi(env, running);
}

}  // namespace

void register_fd_watch_exports() {
  using napi::js_callback;
  using napi::register_function_export;
  register_function_export("fdWatchTask", js_callback<js_fd_watch_task>);
  register_function_export("fdWatchEnd", js_callback<js_fd_watch_end>);
}

}  // namespace vornek::test
