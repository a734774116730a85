// FdWatch: readiness of a socket through the runtime's reactor (threads without a host loop),
// and through a host's own event loop, here a stand-in that the test reports readiness to.

#include "runtime/fd_watch.hpp"

#include <gtest/gtest.h>
#include <asio/awaitable.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "async_support.hpp"
#include "runtime/hand_overs.hpp"
#include "runtime/host_loop.hpp"

namespace fd_watch_test {

using namespace std::chrono_literals;
using vornek::runtime::Awaitable;
using vornek::runtime::FdWatch;
using vornek::runtime::HostLoop;
using vornek::runtime::JoinHandle;
using vornek::runtime::Runtime;
using vornek::runtime::spawn;
using vornek::runtime::testing::block_on;
using vornek::runtime::testing::eventually;
using vornek::runtime::testing::finish;
using vornek::runtime::testing::make_runtime;
using HostDescriptor = HostLoop::HostDescriptor;

namespace {

// Two connected non-blocking sockets.
struct SocketPair {
  int ours = -1;
  int peer = -1;

  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    ours = fds[0];
    peer = fds[1];
  }
  ~SocketPair() {
    ::close(ours);
    ::close(peer);
  }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;

  void peer_writes(const std::string& text) const {
    ASSERT_EQ(::write(peer, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  std::string read_ours() const {
    char buffer[64];
    ssize_t got = ::read(ours, buffer, sizeof(buffer));
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
  }
};

// The watch is opened by a task: only there is a runtime current.
std::unique_ptr<FdWatch> open_on(Runtime& runtime, int fd) {
  auto opened = block_on(runtime, [](int watched) -> Awaitable<std::unique_ptr<FdWatch>> {
    co_return FdWatch::open(watched);
  }(fd));
  EXPECT_TRUE(opened && *opened);
  return opened ? std::move(*opened) : nullptr;
}

Awaitable<void> wait_then_mark(FdWatch& watch, std::atomic<bool>* fired) {
  (void)co_await watch.readable();
  fired->store(true);
}

// Says that its wait begins, then waits. On a runtime of one worker, a task queued once the flag
// is set runs only after the wait has parked: it cannot fall between the wait's check for a
// closed watch and its registration with the reactor.
Awaitable<bool> mark_then_wait(FdWatch& watch, std::atomic<bool>* waiting) {
  waiting->store(true);
  co_return co_await watch.readable();
}

Awaitable<void> end_watch(std::unique_ptr<FdWatch>* watch, bool destroy) {
  if (destroy) {
    watch->reset();
  } else {
    (*watch)->close();
  }
  co_return;
}

// Waits long enough that a wait which should not end would have ended.
void settle() {
  std::this_thread::sleep_for(20ms);
}

}  // namespace

TEST(FdWatchReactor, ReadableOnceThePeerWritesAndWritableAtOnce) {
  auto rt = make_runtime();
  SocketPair pair;
  auto watch = open_on(*rt, pair.ours);
  ASSERT_TRUE(watch);

  auto writable = block_on(*rt, watch->writable());
  ASSERT_TRUE(writable);
  EXPECT_TRUE(*writable);

  auto reading = spawn(*rt, watch->readable());
  settle();
  EXPECT_FALSE(reading.is_finished());
  pair.peer_writes("ping");
  auto readable = finish(reading);
  ASSERT_TRUE(readable);
  EXPECT_TRUE(*readable);
  EXPECT_EQ(pair.read_ours(), "ping");
}

// Closing ends the wait in progress, and every later one at once; destroying the watch ends it
// as well, while the waiting frame still holds what it waits on.
TEST(FdWatchReactor, CloseOrDestructionEndsAPendingWaitWithFalse) {
  auto rt = make_runtime(1);  // the close follows the parked wait on its worker
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroyed" : "closed");
    SocketPair pair;
    auto watch = open_on(*rt, pair.ours);
    ASSERT_TRUE(watch);
    std::atomic<bool> waiting{false};
    auto reading = spawn(*rt, mark_then_wait(*watch, &waiting));
    ASSERT_TRUE(eventually([&] { return waiting.load(); }));
    ASSERT_TRUE(block_on(*rt, end_watch(&watch, destroy)));
    auto ended = finish(reading);
    ASSERT_TRUE(ended);
    EXPECT_FALSE(*ended);
    if (destroy) continue;
    pair.peer_writes("late");
    auto later = block_on(*rt, watch->readable());
    ASSERT_TRUE(later);
    EXPECT_FALSE(*later);
    watch->close();  // idempotent
  }
}

// A close from another worker ends a wait whatever moment of the wait's start it lands in: none
// is left waiting for a readiness that will not come.
TEST(FdWatchReactor, ACloseFromAnotherWorkerEndsTheWaitItRacesWith) {
  auto rt = make_runtime(4);
  for (int round = 0; round < 3000; ++round) {
    SocketPair pair;
    auto watch = open_on(*rt, pair.ours);
    ASSERT_TRUE(watch);
    auto reading = spawn(*rt, watch->readable());
    ASSERT_TRUE(block_on(*rt, end_watch(&watch, false)));
    ASSERT_TRUE(eventually([&] { return reading.is_finished(); })) << "round " << round;
    auto ended = finish(reading);
    ASSERT_TRUE(ended);
    EXPECT_FALSE(*ended);
  }
}

TEST(FdWatchReactor, AnAbortedWaitingTaskEndsAndItsWaitNeverFires) {
  auto rt = make_runtime();
  SocketPair pair;
  auto watch = open_on(*rt, pair.ours);
  ASSERT_TRUE(watch);
  std::atomic<bool> fired{false};
  auto waiting = spawn(*rt, wait_then_mark(*watch, &fired));
  settle();
  waiting.abort();
  auto aborted = finish(waiting);
  ASSERT_FALSE(aborted);
  EXPECT_TRUE(aborted.error().is_cancelled());

  pair.peer_writes("after");
  settle();
  EXPECT_FALSE(fired.load());
  // The watch itself goes on.
  auto readable = block_on(*rt, watch->readable());
  ASSERT_TRUE(readable);
  EXPECT_TRUE(*readable);
  EXPECT_EQ(pair.read_ours(), "after");
}

namespace {

// A host whose event loop the test plays: it records what each descriptor is watched for, and
// the test reports readiness as the host's callback would, on the host thread.
struct StandInHost {
  struct Watched {
    HostDescriptor::Ready ready;
    unsigned events = 0;
    bool open = true;
    bool refuses = false;
  };

  class Descriptor final : public HostDescriptor {
   public:
    explicit Descriptor(std::shared_ptr<Watched> watched) : watched_(std::move(watched)) {}
    ~Descriptor() override {
      watched_->open = false;
      watched_->events = 0;
    }
    bool watch(unsigned events) override {
      if (watched_->refuses) return false;
      watched_->events = events;
      return true;
    }

   private:
    std::shared_ptr<Watched> watched_;
  };

  std::shared_ptr<Runtime> runtime = make_runtime();
  std::shared_ptr<HostLoop> loop = HostLoop::create(runtime, [] {});
  std::vector<std::shared_ptr<Watched>> watched;

  explicit StandInHost(bool offers_watcher = true) {
    if (!offers_watcher) return;
    loop->set_descriptor_watcher([this](int, HostDescriptor::Ready ready) {
      auto entry = std::make_shared<Watched>();
      entry->ready = std::move(ready);
      watched.push_back(entry);
      return std::make_unique<Descriptor>(std::move(entry));
    });
  }
  ~StandInHost() { loop->close(); }

  // Keeps the callback alive while it runs, as the host does: it may destroy the descriptor.
  void report(unsigned events) {
    std::shared_ptr<Watched> entry = watched.back();
    entry->ready(events);
  }
  Watched& last() { return *watched.back(); }

  // Starts tasks spawned from the test thread, which hosts the loop, and runs them until they
  // wait.
  template <class T>
  JoinHandle<T> start(Awaitable<T> body) {
    auto handle = spawn(*runtime, std::move(body));
    loop->drain();
    return handle;
  }
};

// Drains the loop until the task has finished, for completions that other threads queue to it.
template <class T>
bool drained_until_finished(StandInHost& host, const JoinHandle<T>& handle) {
  return eventually([&] {
    host.loop->drain();
    return handle.is_finished();
  });
}

template <class T>
T value_of_finished(const JoinHandle<T>& handle) {
  EXPECT_TRUE(handle.is_finished());
  auto result = handle.wait();
  EXPECT_TRUE(result);
  return result ? *result : T{};
}

}  // namespace

// One readable and one writable wait: the host watches for both, then for what is still waited
// for, then for nothing. Each wait resumes inside the report, with no drain and no hand-over.
TEST(FdWatchHost, WatchesTheWaitedEventsAndResumesInsideTheHostsCallback) {
  StandInHost host;
  auto watch = FdWatch::open(0);
  ASSERT_TRUE(watch);
  ASSERT_EQ(host.watched.size(), 1u);
  EXPECT_EQ(host.last().events, 0u);
  const auto hand_overs = vornek::runtime::hand_overs();

  auto reading = host.start(watch->readable());
  EXPECT_EQ(host.last().events, HostDescriptor::kReadable);
  auto writing = host.start(watch->writable());
  EXPECT_EQ(host.last().events, HostDescriptor::kReadable | HostDescriptor::kWritable);

  host.report(HostDescriptor::kWritable);
  EXPECT_TRUE(value_of_finished(writing));
  EXPECT_FALSE(reading.is_finished());
  EXPECT_EQ(host.last().events, HostDescriptor::kReadable);

  // A failure counts as both.
  host.report(HostDescriptor::kReadable | HostDescriptor::kWritable);
  EXPECT_TRUE(value_of_finished(reading));
  EXPECT_EQ(host.last().events, 0u);
  EXPECT_EQ(vornek::runtime::hand_overs(), hand_overs);
}

// close() and the watch's end wake the pending waits with false; so does the host's going away,
// which a later wait also answers at once.
TEST(FdWatchHost, CloseDestructionAndTheHostsEndEndPendingWaitsWithFalse) {
  using End = void (*)(StandInHost&, std::unique_ptr<FdWatch>&);
  const std::pair<const char*, End> ends[] = {
      {"closed", [](StandInHost&, std::unique_ptr<FdWatch>& watch) { watch->close(); }},
      {"destroyed", [](StandInHost&, std::unique_ptr<FdWatch>& watch) { watch.reset(); }},
      {"host gone",
       [](StandInHost& host, std::unique_ptr<FdWatch>&) { host.report(HostDescriptor::kGone); }},
  };
  for (const auto& [name, end] : ends) {
    SCOPED_TRACE(name);
    StandInHost host;
    auto watch = FdWatch::open(0);
    ASSERT_TRUE(watch);
    auto reading = host.start(watch->readable());
    auto writing = host.start(watch->writable());
    end(host, watch);
    host.loop->drain();
    EXPECT_FALSE(value_of_finished(reading));
    EXPECT_FALSE(value_of_finished(writing));
    EXPECT_EQ(host.last().events, 0u);
    EXPECT_EQ(host.last().open, watch != nullptr);
    if (!watch) continue;
    auto later = host.start(watch->readable());
    EXPECT_FALSE(value_of_finished(later));
    EXPECT_EQ(host.last().events, 0u);
  }
}

namespace {

// Owns its watch and ends it inside the host's callback that resumed it.
Awaitable<bool> read_once_and_end() {
  auto watch = FdWatch::open(0);
  const bool readable = co_await watch->readable();
  watch.reset();
  co_return readable;
}

}  // namespace

TEST(FdWatchHost, ATaskMayEndItsWatchInTheCallbackThatResumedIt) {
  StandInHost host;
  auto reading = host.start(read_once_and_end());
  ASSERT_EQ(host.watched.size(), 1u);
  EXPECT_TRUE(host.last().open);
  host.report(HostDescriptor::kReadable);
  EXPECT_TRUE(value_of_finished(reading));
  EXPECT_FALSE(host.last().open);
}

TEST(FdWatchHost, AnAbortedWaitStopsTheWatchingAndNeverFires) {
  StandInHost host;
  auto watch = FdWatch::open(0);
  ASSERT_TRUE(watch);
  std::atomic<bool> fired{false};
  auto waiting = host.start(wait_then_mark(*watch, &fired));
  auto writing = host.start(watch->writable());
  waiting.abort();
  host.loop->drain();
  ASSERT_TRUE(waiting.is_finished());
  auto aborted = waiting.wait();
  ASSERT_FALSE(aborted);
  EXPECT_TRUE(aborted.error().is_cancelled());
  EXPECT_EQ(host.last().events, HostDescriptor::kWritable);

  host.report(HostDescriptor::kReadable | HostDescriptor::kWritable);
  EXPECT_FALSE(fired.load());
  EXPECT_TRUE(value_of_finished(writing));
  EXPECT_EQ(host.last().events, 0u);
}

// The host's environment ends: its loop closes first, and the waits then ended by the host's
// going away take their tasks with them instead of running them on.
TEST(FdWatchHost, WaitsEndedAfterTheLoopClosedEndTheirTasksUnrun) {
  StandInHost host;
  auto watch = FdWatch::open(0);
  ASSERT_TRUE(watch);
  auto held = std::make_shared<int>(1);
  std::atomic<bool> fired{false};
  auto waiting =
      host.start([](FdWatch& w, std::atomic<bool>* f, std::shared_ptr<int>) -> Awaitable<void> {
        co_await wait_then_mark(w, f);
      }(*watch, &fired, held));
  host.loop->close();
  host.report(HostDescriptor::kGone);
  ASSERT_TRUE(waiting.is_finished());
  EXPECT_TRUE(waiting.wait().error().is_cancelled());
  EXPECT_FALSE(fired.load());
  EXPECT_EQ(held.use_count(), 1);
}

// A host that offers no watcher, or cannot watch this descriptor, leaves it to the reactor; one
// that fails to watch lets the wait go on (the read says why).
TEST(FdWatchHost, WithoutTheHostsWatchingTheReactorOrTheReadDecides) {
  {
    StandInHost host(false);
    SocketPair pair;
    auto watch = FdWatch::open(pair.ours);
    ASSERT_TRUE(watch);
    const auto hand_overs = vornek::runtime::hand_overs();
    auto reading = host.start(watch->readable());
    pair.peer_writes("x");
    ASSERT_TRUE(drained_until_finished(host, reading));
    EXPECT_TRUE(reading.wait().value());
    EXPECT_GT(vornek::runtime::hand_overs(), hand_overs);  // the worker's readiness posted back
  }
  {
    StandInHost host;
    auto watch = FdWatch::open(0);
    ASSERT_TRUE(watch);
    host.last().refuses = true;
    auto reading = host.start(watch->readable());
    EXPECT_TRUE(value_of_finished(reading));
  }
}

}  // namespace fd_watch_test
