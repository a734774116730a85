/*
 * Turns text into phonemes by running the configured espeak-ng program once per call, feeding the
 * text to its standard input and collecting its standard output. espeak_phonemes checks the
 * language, opens a socket pair and a pipe, spawns the child, exchanges data with it, then waits
 * for its end and judges its status. One deadline governs the exchange and the wait; a child that
 * misses it, or whose exchange fails, is killed and reaped before the error is returned.
 * Descriptors live in Fd objects, so early returns close them. espeak_installed is a separate
 * query that starts no process.
 */
#include "audio/tts/espeak_phonemizer.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace vornek::audio::tts {
namespace {

using Clock = std::chrono::steady_clock;

TtsLibraryError failure(std::string text) {
  return TtsLibraryError{std::move(text), false};
}

bool executable(const std::string& path) {
  return ::access(path.c_str(), X_OK) == 0;
}

// The language becomes the value of the child's -v argument. Letters, digits, '-', '_' and '+'
// pass, so "en-us" is accepted, while "a/b", an empty string or 65 characters are refused.
bool language_ok(std::string_view language) {
  if (language.empty() || language.size() > 64) return false;
  for (char c : language) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '+';
    if (!ok) return false;
  }
  return true;
}

// A file descriptor closed when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  // The source is left at -1, so one object at a time owns the descriptor and it is closed once.
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::string os_text(const char* what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

// The child, started with `in` as its standard input and `out` as its standard output.
std::expected<pid_t, TtsLibraryError> spawn_child(const EspeakSettings& settings,
                                                  std::string_view language, int in, int out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made on descriptors 0 and 1 lack the close-on-exec flag, so they survive into the
  // program while the originals, opened with that flag, do not.
  posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The host may ignore SIGPIPE or block signals; the child starts with the defaults.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, pipe;
  sigemptyset(&none);
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &pipe);
  // Without these flags the signal mask and default set prepared above would be ignored.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // argv needs a writable, null-terminated string, which a string_view does not promise; this copy
  // outlives the spawn call.
  std::string voice(language);
  std::vector<char*> argv = {const_cast<char*>(settings.program.c_str()),
                             const_cast<char*>("-q"),
                             const_cast<char*>("--ipa"),
                             const_cast<char*>("-b"),
                             const_cast<char*>("1"),
                             const_cast<char*>("-v"),
                             voice.data(),
                             const_cast<char*>("--stdin"),
                             nullptr};
  pid_t pid = 0;
  // The spawn call returns its error number instead of setting errno, so the checks below read the
  // result itself.
  const int spawned =
      ::posix_spawnp(&pid, settings.program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned == ENOENT) return std::unexpected(espeak_not_installed());
  if (spawned != 0) return std::unexpected(failure(os_text("failed to start espeak-ng", spawned)));
  return pid;
}

std::string too_slow(const EspeakSettings& settings) {
  return "espeak-ng did not finish within " + std::to_string(settings.time_limit.count()) + " ms";
}

// The child's wait status once it has ended, or none when it still runs at `deadline`. Its
// output is closed by now, so it is only ending: short naps between looks cost little.
std::optional<int> wait_until(pid_t pid, Clock::time_point deadline) {
  auto nap = std::chrono::microseconds(100);
  while (true) {
    int status = 0;
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == pid) return status;
    // Someone else reaped it (a host that ignores SIGCHLD): its status is lost with it.
    if (ended < 0 && errno == ECHILD) return 0;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(nap);
    nap = std::min(nap * 2, std::chrono::microseconds(20000));
  }
}

// Kills the child and waits for its end.
void kill_child(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  // This blocking wait leaves no zombie behind; a signal that interrupts it just starts it again.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Feeds `text` to the child and collects its output until it closes it.
std::expected<std::string, std::string> exchange(const EspeakSettings& settings,
                                                 Clock::time_point deadline, Fd in, Fd out,
                                                 std::string_view text) {
  // Writing and reading share one loop because the child may fill its output pipe before it has
  // read all of its input; sending everything first could leave both sides waiting on each other.
  std::string output;
  std::size_t written = 0;
  if (text.empty()) in.reset();
  char buffer[16384];
  while (out.get() >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The remaining time is cut to whole milliseconds, so less than 1 ms left already counts as
    // too late.
    if (left.count() <= 0) return std::unexpected(too_slow(settings));
    // Once the input is closed, the poll below is told of one entry, and the second is neither
    // watched nor read.
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {in.get(), POLLOUT, 0}};
    const int ready = ::poll(fds, in.get() >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return std::unexpected(os_text("poll", errno));
    // A timeout or an interrupting signal goes back to the top, where the deadline is checked
    // again.
    if (ready <= 0) continue;
    if (in.get() >= 0 && fds[1].revents != 0) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE in the
      // host; it works on sockets, which is why the input is a socket pair and not a pipe. A
      // partial send advances written, and the rest follows on a later round.
      const ssize_t sent = ::send(in.get(), text.data() + written, text.size() - written,
                                  MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) written += static_cast<std::size_t>(sent);
      // The child may stop reading (it failed); its output and status tell why.
      if (written == text.size() || (sent < 0 && errno != EAGAIN && errno != EINTR)) in.reset();
    }
    // Any event counts, not just POLLIN: a hang-up also has to reach read, which hands over what
    // is left and then returns 0.
    if (fds[0].revents != 0) {
      const ssize_t got = ::read(out.get(), buffer, sizeof buffer);
      if (got < 0 && errno != EAGAIN && errno != EINTR)
        return std::unexpected(os_text("read", errno));
      if (got == 0) out.reset();
      if (got > 0) {
        // The limit is tested before appending, so output of exactly max_output_bytes passes: with
        // a limit of 100 and 90 held, 10 more bytes fit and 11 fail.
        if (output.size() + static_cast<std::size_t>(got) > settings.max_output_bytes) {
          return std::unexpected("espeak-ng wrote more than " +
                                 std::to_string(settings.max_output_bytes) + " bytes");
        }
        output.append(buffer, static_cast<std::size_t>(got));
      }
    }
  }
  return output;
}

}  // namespace

// The true flag sets this error apart from those built by failure(), which carry false.
TtsLibraryError espeak_not_installed() {
  return TtsLibraryError{"espeak-ng is not installed", true};
}

bool espeak_installed(const EspeakSettings& settings) {
  // A name with a slash is a path and is tested as it stands, without a search through PATH.
  if (settings.program.find('/') != std::string::npos) return executable(settings.program);
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    // An empty entry means the current directory: "/a::/b" is tried as "/a", "." and "/b".
    if (executable((dir.empty() ? std::string(".") : std::string(dir)) + "/" + settings.program)) {
      return true;
    }
    if (colon == std::string_view::npos) return false;
    dirs.remove_prefix(colon + 1);
  }
}

std::expected<std::string, TtsLibraryError> espeak_phonemes(const EspeakSettings& settings,
                                                            std::string_view text,
                                                            std::string_view language) {
  if (!language_ok(language)) {
    return std::unexpected(failure("unsupported language '" + std::string(language) + "'"));
  }
  int input[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0) {
    return std::unexpected(failure(os_text("socketpair", errno)));
  }
  Fd parent_in(input[0]), child_in(input[1]);
  int output[2];
  if (::pipe2(output, O_CLOEXEC) != 0) return std::unexpected(failure(os_text("pipe", errno)));
  Fd parent_out(output[0]), child_out(output[1]);
  ::fcntl(parent_out.get(), F_SETFL, O_NONBLOCK);
  auto pid = spawn_child(settings, language, child_in.get(), child_out.get());
  if (!pid) return std::unexpected(std::move(pid.error()));
  // The parent's copies of the child's ends must go before the exchange: while child_out stayed
  // open here, read could not report the end of the output and the run would last until its
  // deadline.
  child_in.reset();
  child_out.reset();
  // One time limit covers the whole run: the exchange and the child's end after it.
  const auto deadline = Clock::now() + settings.time_limit;
  auto phonemes = exchange(settings, deadline, std::move(parent_in), std::move(parent_out), text);
  const std::optional<int> ended = phonemes ? wait_until(*pid, deadline) : std::nullopt;
  // No status means the child was not reaped here, either because the exchange failed or because
  // time ran out, so it is ended before any error is returned.
  if (!ended) kill_child(*pid);
  if (!phonemes) return std::unexpected(failure(std::move(phonemes.error())));
  if (!ended) return std::unexpected(failure(too_slow(settings)));
  const int status = *ended;
  // Output from a child that failed is dropped, even if some phonemes had arrived.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    const std::string how = WIFEXITED(status)
                                ? "exited with status " + std::to_string(WEXITSTATUS(status))
                                : "was ended by signal " + std::to_string(WTERMSIG(status));
    return std::unexpected(
        failure("espeak-ng " + how + " (language '" + std::string(language) + "')"));
  }
  // Each line break becomes one space, so the length stays the same and "a\r\nb" ends up with two
  // spaces.
  for (char& c : *phonemes) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return std::move(*phonemes);
}

}  // namespace vornek::audio::tts
