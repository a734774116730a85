#include "runtime/alarm.hpp"

#include <asio/steady_timer.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/runtime_asio.hpp"

namespace vornek::runtime {

namespace detail {

// The alarms of one io_context and the one timer that serves them. The timer lives on a strand;
// the map is guarded by a mutex, so alarms are set and cancelled from any thread.
class AlarmService : public std::enable_shared_from_this<AlarmService> {
 public:
  using Clock = Alarm::Clock;
  using Key = std::pair<Clock::time_point, std::uint64_t>;

  explicit AlarmService(asio::io_context& io) : strand_(asio::make_strand(io)), timer_(strand_) {}

  std::uint64_t add(Clock::time_point deadline, Alarm::Ring ring) {
    bool earlier = false;
    std::uint64_t id;
    {
      std::lock_guard lock(mutex_);
      id = ++last_id_;
      alarms_.emplace(Key{deadline, id}, std::move(ring));
      // The timer is left set for the earliest deadline it knew, even once that alarm is gone:
      // a later deadline is found when it fires. Only an earlier one sets it again.
      if (deadline < armed_for_) {
        armed_for_ = deadline;
        earlier = true;
      }
    }
    if (earlier) asio::post(strand_, [self = shared_from_this()] { self->arm(); });
    return id;
  }

  void remove(Key key) {
    Alarm::Ring dropped;
    std::lock_guard lock(mutex_);
    auto found = alarms_.find(key);
    if (found == alarms_.end()) return;
    dropped = std::move(found->second);
    alarms_.erase(found);
  }

  void stop() {
    std::map<Key, Alarm::Ring> dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(alarms_);
  }

 private:
  // On the strand: waits for the earliest deadline known now.
  void arm() {
    Clock::time_point next;
    {
      std::lock_guard lock(mutex_);
      if (alarms_.empty()) {
        armed_for_ = Clock::time_point::max();
        return;
      }
      next = alarms_.begin()->first.first;
      armed_for_ = next;
    }
    timer_.expires_at(next);
    timer_.async_wait([self = shared_from_this()](std::error_code ec) {
      // Set again meanwhile (an earlier deadline came in): that wait carries on.
      if (ec == asio::error::operation_aborted) return;
      self->ring_due();
    });
  }

  // On the strand, when the timer fired: rings what is due and waits for the rest.
  void ring_due() {
    std::vector<Alarm::Ring> due;
    {
      std::lock_guard lock(mutex_);
      const Clock::time_point now = Clock::now();
      while (!alarms_.empty() && alarms_.begin()->first.first <= now) {
        due.push_back(std::move(alarms_.begin()->second));
        alarms_.erase(alarms_.begin());
      }
      armed_for_ = Clock::time_point::max();
    }
    for (Alarm::Ring& ring : due) ring();
    arm();
  }

  asio::strand<asio::io_context::executor_type> strand_;
  asio::steady_timer timer_;
  std::mutex mutex_;
  std::map<Key, Alarm::Ring> alarms_;
  std::uint64_t last_id_ = 0;
  Clock::time_point armed_for_ = Clock::time_point::max();
};

namespace {

// Owns the service for the io_context's lifetime; its shutdown drops the alarms still set.
class AlarmServiceHolder : public asio::execution_context::service {
 public:
  using key_type = AlarmServiceHolder;
  static inline asio::execution_context::id id;

  explicit AlarmServiceHolder(asio::execution_context& context)
      : service(context),
        alarms(std::make_shared<AlarmService>(static_cast<asio::io_context&>(context))) {}

  void shutdown() override { alarms->stop(); }

  std::shared_ptr<AlarmService> alarms;
};

}  // namespace

}  // namespace detail

Alarm Alarm::set(Runtime& runtime, Clock::time_point deadline, Ring ring) {
  asio::io_context& io = io_context(runtime);
  auto& holder = asio::use_service<detail::AlarmServiceHolder>(io);
  Alarm alarm;
  alarm.deadline_ = deadline;
  alarm.id_ = holder.alarms->add(deadline, std::move(ring));
  alarm.service_ = holder.alarms;
  return alarm;
}

Alarm::Alarm(Alarm&& other) noexcept
    : service_(std::move(other.service_)),
      deadline_(other.deadline_),
      id_(std::exchange(other.id_, 0)) {}

Alarm& Alarm::operator=(Alarm&& other) noexcept {
  if (this != &other) {
    cancel();
    service_ = std::move(other.service_);
    deadline_ = other.deadline_;
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void Alarm::cancel() noexcept {
  if (id_ == 0) return;
  if (auto service = service_.lock()) service->remove({deadline_, id_});
  id_ = 0;
  service_.reset();
}

}  // namespace vornek::runtime
