#include "telemetry/span_journal.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "telemetry/registry.hpp"
#include "telemetry/span_clocks.hpp"
#include "telemetry/stamp_clock.hpp"

namespace vornek::telemetry {

// A named namespace: the engine is a unity build, and these helpers' names are common ones.
namespace span_journal {

enum class Kind : std::uint8_t {
  NewSpan,
  Record,
  FollowsFrom,
  Event,
  Enter,
  Exit,
  Close,
  TimedClose
};

// One notification as written, 8-byte aligned, read and written with memcpy:
//   u32 size (the whole record, padded), u8 kind, 3 bytes unused, u64 span id, then by kind
//   NewSpan      u64 parent, Metadata*, i64 steady, u64 wall, i64 thread id, thread name, fields
//   Record       fields
//   FollowsFrom  u64 cause
//   Event        Metadata*, i64 steady, u64 wall, message, fields
//   Enter, Exit  i64 steady
//   Close        i64 steady, u64 wall
//   TimedClose   i64 steady, u64 wall, i64 busy, i64 idle (the span's times summed on the way)
// A text is a u32 length and its bytes; fields are a u32 count and, for each, its name, a u8
// value kind and the value: 8 bytes for a scalar, a text for text and for a rendered display.
constexpr std::size_t kHead = 16;
constexpr std::size_t kTimes = 16;

constexpr std::size_t padded(std::size_t size) {
  return (size + 7) & ~std::size_t{7};
}

// The fields of one notification as they will be written: their size in the record, and their
// displayed values rendered, both before the journal's lock is taken. The rendered texts go into
// a buffer that the thread keeps, so that rendering allocates only while the buffer grows; a
// display function that sends a notification itself gets a buffer of its own. Most
// notifications display nothing and only have their fields measured, in one pass.
class Rendered {
 public:
  explicit Rendered(std::span<const Field> fields) {
    // A display function that throws leaves the notification unwritten; the thread's buffer
    // must not stay taken for it.
    try {
      std::size_t size = 4;
      for (const Field& field : fields) {
        size += 4 + field.name.size() + 1;
        switch (field.value.kind()) {
          case FieldValue::Kind::Text:
            size += 4 + field.value.as_text().size();
            break;
          case FieldValue::Kind::Display:
            size += 4 + render(field.value);
            break;
          default:
            size += 8;
        }
      }
      size_ = size;
    } catch (...) {
      release();
      throw;
    }
  }
  ~Rendered() { release(); }
  Rendered(const Rendered&) = delete;
  Rendered& operator=(const Rendered&) = delete;

  //! The bytes that the fields take in a record.
  std::size_t size() const noexcept { return size_; }

  //! The text of the `index`th displayed value.
  std::string_view text(std::size_t index) const {
    std::size_t begin = index == 0 ? 0 : buffer_->ends[index - 1];
    return std::string_view(buffer_->text).substr(begin, buffer_->ends[index] - begin);
  }

 private:
  struct Buffer {
    std::string text;
    std::vector<std::size_t> ends;
  };

  // Renders one displayed value after the others; returns the length of its text.
  std::size_t render(const FieldValue& value) {
    if (!buffer_) {
      buffer_ = in_use ? &own_.emplace() : &kept;
      owner_ = !in_use;
      in_use = true;
      buffer_->text.clear();
      buffer_->ends.clear();
    }
    const std::size_t begin = buffer_->text.size();
    value.display_to(buffer_->text);
    buffer_->ends.push_back(buffer_->text.size());
    return buffer_->text.size() - begin;
  }

  void release() noexcept {
    if (owner_) in_use = false;
  }

  static thread_local Buffer kept;
  static thread_local bool in_use;
  Buffer* buffer_ = nullptr;
  std::optional<Buffer> own_;
  std::size_t size_ = 0;
  bool owner_ = false;
};

thread_local Rendered::Buffer Rendered::kept;
thread_local bool Rendered::in_use = false;

class Writer {
 public:
  explicit Writer(std::byte* at) : at_(at) {}
  template <class T>
  void put(const T& value) {
    std::memcpy(at_, &value, sizeof value);
    at_ += sizeof value;
  }
  void put_text(std::string_view text) {
    put(static_cast<std::uint32_t>(text.size()));
    std::memcpy(at_, text.data(), text.size());
    at_ += text.size();
  }
  void put_fields(std::span<const Field> fields, const Rendered& rendered) {
    put(static_cast<std::uint32_t>(fields.size()));
    std::size_t shown = 0;
    for (const Field& field : fields) {
      put_text(field.name);
      const FieldValue& value = field.value;
      put(static_cast<std::uint8_t>(value.kind()));
      switch (value.kind()) {
        case FieldValue::Kind::Bool:
          put(static_cast<std::uint64_t>(value.as_bool()));
          break;
        case FieldValue::Kind::Int:
          put(value.as_int());
          break;
        case FieldValue::Kind::UInt:
          put(value.as_uint());
          break;
        case FieldValue::Kind::Float:
          put(value.as_float());
          break;
        case FieldValue::Kind::Text:
          put_text(value.as_text());
          break;
        case FieldValue::Kind::Display:
          put_text(rendered.text(shown++));
          break;
      }
    }
  }

 private:
  std::byte* at_;
};

class Reader {
 public:
  explicit Reader(const std::byte* at) : at_(at) {}
  template <class T>
  T get() {
    T value;
    std::memcpy(&value, at_, sizeof value);
    at_ += sizeof value;
    return value;
  }
  std::string_view get_text() {
    auto size = get<std::uint32_t>();
    std::string_view text(reinterpret_cast<const char*>(at_), size);
    at_ += size;
    return text;
  }

 private:
  const std::byte* at_;
};

void append_shown(const void* text, std::string& out) {
  out += *static_cast<const std::string_view*>(text);
}

// Reads a record's fields into buffers the replay keeps; a displayed value views its rendered
// text through `shown`, which must not grow while the fields are in use.
void read_fields(Reader& in, std::vector<Field>& fields, std::vector<std::string_view>& shown) {
  fields.clear();
  shown.clear();
  const auto count = in.get<std::uint32_t>();
  fields.reserve(count);
  shown.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string_view name = in.get_text();
    switch (static_cast<FieldValue::Kind>(in.get<std::uint8_t>())) {
      case FieldValue::Kind::Bool:
        fields.push_back(Field{name, FieldValue(in.get<std::uint64_t>() != 0)});
        break;
      case FieldValue::Kind::Int:
        fields.push_back(Field{name, FieldValue(in.get<std::int64_t>())});
        break;
      case FieldValue::Kind::UInt:
        fields.push_back(Field{name, FieldValue(in.get<std::uint64_t>())});
        break;
      case FieldValue::Kind::Float:
        fields.push_back(Field{name, FieldValue(in.get<double>())});
        break;
      case FieldValue::Kind::Text:
        fields.push_back(Field{name, FieldValue(in.get_text())});
        break;
      case FieldValue::Kind::Display:
        shown.push_back(in.get_text());
        fields.push_back(Field{name, FieldValue::displayed(&shown.back(), append_shown)});
        break;
    }
  }
}

struct Chunk {
  explicit Chunk(std::size_t capacity) : capacity(capacity) {}
  std::byte* data() noexcept { return reinterpret_cast<std::byte*>(this + 1); }

  Chunk* next = nullptr;
  const std::size_t capacity;  // bytes after the header
  std::size_t used = 0;
};
static_assert(sizeof(Chunk) % 8 == 0);

Chunk* new_chunk(std::size_t capacity) {
  void* memory = ::operator new(sizeof(Chunk) + capacity);
  return new (memory) Chunk(capacity);
}

void free_chunk(Chunk* chunk) noexcept {
  chunk->~Chunk();
  ::operator delete(chunk);
}

// A close that found no room in the chunks, or the mark of a span that lost a notification
// there (`gap`): the replay gives that span up where the mark stands.
struct Spilled {
  bool gap;
  SpanId span;
  std::int64_t steady_ns;
  std::uint64_t wall_ns;
  std::optional<SpanTimes> times;
};

// The lock of the writing side, taken by every notification. What it guards is short: the copy
// of the record into its chunk (tens of bytes for most), now and then a chunk taken from the
// spares or the heap, and the bookkeeping of a full buffer. A spin costs less there than a
// mutex, whose release is an atomic exchange where this one's is a plain store. The replay
// thread sleeps elsewhere.
class SpinLock {
 public:
  void lock() noexcept {
    for (unsigned spins = 0; locked_.exchange(true, std::memory_order_acquire);) {
      while (locked_.load(std::memory_order_relaxed)) {
        if (++spins < 128) {
#if defined(__x86_64__) || defined(__i386__)
          __builtin_ia32_pause();
#endif
        } else {
          std::this_thread::yield();
        }
      }
    }
  }
  void unlock() noexcept { locked_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> locked_{false};
};

using WriteLock = std::unique_lock<SpinLock>;

// The spans as the replays have made them: the registry that the deferred layer reads (and
// keeps its records in, in the spans' extensions), the spans open there, and those given up.
// A journal that takes another's place in the exporter slot takes these over when the other has
// replayed its last, as a layer that replaced another found the spans' extensions in the one
// registry: a run open across the change goes out through the new exporter, with the spans made
// under it afterwards in its trace.
struct Mirror {
  Registry spans;
  std::unordered_map<SpanId, const Metadata*> open;
  std::unordered_map<SpanId, const Metadata*> given_up;  // open spans that will not go out
};

class State : public std::enable_shared_from_this<State> {
 public:
  State(std::unique_ptr<Layer> deferred, JournalSettings settings)
      : settings_(std::move(settings)),
        deferred_(std::move(deferred)),
        mirror_(std::make_unique<Mirror>()) {
    const ClockReading now = stamps_.read_now();
    last_ = NotificationStamp{now.steady_ns, now.wall_ns, {}, {}};
  }
  ~State() {
    free_list(head_);
    free_list(spare_);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  const JournalSettings& settings() const noexcept { return settings_; }
  Layer* deferred() const noexcept { return deferred_.get(); }

  // ---- the sending threads' side ----------------------------------------------------------

  void write_new_span(const NewSpan& span, SpanId id) {
    const Rendered rendered(span.fields);
    const NotifyingThread thread = this_notifying_thread();
    const std::size_t size =
        padded(kHead + 16 + kTimes + 8 + 4 + thread.name.size() + rendered.size());
    const auto taken = stamps_.take(true);
    WriteLock lock(mutex_);
    const ClockReading clock = stamps_.time_of(taken);
    std::byte* at = nullptr;
    if (refused_.empty() || span.parent == 0 || !refused_.contains(span.parent))
      at = reserve(size);
    if (at == nullptr) {
      refused_.emplace(id, &span.metadata);
      done(lock);
      return;
    }
    Writer out = head_of(at, size, Kind::NewSpan, id);
    out.put(span.parent);
    out.put(&span.metadata);
    out.put(clock.steady_ns);
    out.put(clock.wall_ns);
    out.put(thread.id);
    out.put_text(thread.name);
    out.put_fields(span.fields, rendered);
    if (settings_.passes.span_times) clocks_.emplace(id, SpanClock{clock.steady_ns, 0, {}});
    commit(lock, size, false);
  }

  void write_record(SpanId id, std::span<const Field> values) {
    const Rendered rendered(values);
    const std::size_t size = padded(kHead + rendered.size());
    WriteLock lock(mutex_);
    std::byte* at = reserve_for(id, size);
    if (at == nullptr) return done(lock);
    Writer out = head_of(at, size, Kind::Record, id);
    out.put_fields(values, rendered);
    commit(lock, size, false);
  }

  void write_follows_from(SpanId id, SpanId cause) {
    constexpr std::size_t size = kHead + 8;
    WriteLock lock(mutex_);
    std::byte* at = reserve_for(id, size);
    if (at == nullptr) return done(lock);
    Writer out = head_of(at, size, Kind::FollowsFrom, id);
    out.put(cause);
    commit(lock, size, false);
  }

  void write_event(const Event& event) {
    const Rendered rendered(event.fields);
    const std::size_t size =
        padded(kHead + 8 + kTimes + 4 + event.message.size() + rendered.size());
    const auto taken = stamps_.take(true);
    WriteLock lock(mutex_);
    const ClockReading clock = stamps_.time_of(taken);
    std::byte* at = reserve_for(event.span, size);
    if (at == nullptr) return done(lock);
    Writer out = head_of(at, size, Kind::Event, event.span);
    out.put(&event.metadata);
    out.put(clock.steady_ns);
    out.put(clock.wall_ns);
    out.put_text(event.message);
    out.put_fields(event.fields, rendered);
    commit(lock, size, false);
  }

  void write_enter_exit(Kind kind, SpanId id) {
    constexpr std::size_t size = kHead + 8;
    const auto taken = stamps_.take(false);
    WriteLock lock(mutex_);
    const std::int64_t steady_ns = stamps_.time_of(taken).steady_ns;
    std::byte* at = reserve_for(id, size);
    if (at == nullptr) return done(lock);
    Writer out = head_of(at, size, kind, id);
    out.put(steady_ns);
    commit(lock, size, false);
  }

  // An enter or exit summed into its span's times; it needs no room in the chunks. A span that
  // was never written down (refused, or made before the journal) has no times to sum.
  void sum_enter_exit(Kind kind, SpanId id) {
    const auto taken = stamps_.take(false);
    WriteLock lock(mutex_);
    SpanClock* clock = clocks_.find(id);
    if (clock == nullptr) return;
    const std::int64_t steady_ns = stamps_.time_of(taken).steady_ns;
    if (kind == Kind::Enter) {
      clock->enter(steady_ns);
    } else {
      clock->exit(steady_ns);
    }
  }

  void write_close(SpanId id) {
    const auto taken = stamps_.take(true);
    WriteLock lock(mutex_);
    const ClockReading clock = stamps_.time_of(taken);
    if (!refused_.empty()) {
      if (auto found = refused_.find(id); found != refused_.end()) {
        const Metadata* metadata = found->second;
        refused_.erase(found);
        done(lock);
        report_lost(*metadata);
        return;
      }
    }
    std::optional<SpanTimes> times;
    if (std::optional<SpanClock> span_clock = clocks_.take(id))
      times = span_clock->close(clock.steady_ns);
    const std::size_t size = kHead + kTimes + (times ? 16 : 0);
    std::byte* at = reserve(size);
    if (at == nullptr) {
      spill_.push_back(Spilled{false, id, clock.steady_ns, clock.wall_ns, times});
      return done(lock);
    }
    Writer out = head_of(at, size, times ? Kind::TimedClose : Kind::Close, id);
    out.put(clock.steady_ns);
    out.put(clock.wall_ns);
    if (times) {
      out.put(times->busy_ns);
      out.put(times->idle_ns);
    }
    commit(lock, size, true);
  }

  // The front layer is gone: nothing more is written.
  void end() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
      replay_asked_ = true;
    }
    wake();
  }

  // ---- the replaying side -----------------------------------------------------------------

  // Called by the exporter slot, with no notification in flight, as this journal takes the place
  // of `predecessor`, whose layer the slot is about to destroy. The spans that the predecessor
  // refused stay refused (with their children), and this journal replays nothing until the
  // predecessor has replayed its last and handed over its mirror: what was written here
  // meanwhile waits, as bounded as ever. A successor replaced in turn before that hands on the
  // mirror the same way, once it has had it.
  void follow(State& predecessor) noexcept {
    {
      WriteLock theirs(predecessor.mutex_);
      WriteLock ours(mutex_);
      // None here yet: nothing was written before the slot.
      refused_.swap(predecessor.refused_);
      clocks_.swap(predecessor.clocks_);
    }
    {
      // No replay of this journal is in progress past the check below (and none has replayed
      // anything: nothing was written).
      std::lock_guard replaying(replay_mutex_);
      std::lock_guard lock(succession_mutex_);
      waiting_ = true;
    }
    std::lock_guard lock(predecessor.succession_mutex_);
    predecessor.successor_ = shared_from_this();
  }

  // Replays everything written so far. False once the journal has ended and nothing is left;
  // then the replay thread (`own_thread`) hands the mirror to the successor, if any, and
  // destroys the deferred layer after its last notification.
  bool replay(bool own_thread = false) {
    std::unique_lock replaying(replay_mutex_);
    if (!deferred_) return false;
    {
      std::lock_guard lock(succession_mutex_);
      if (waiting_) return true;
      if (inherited_) mirror_ = std::move(inherited_);
    }
    Chunk* chunks;
    std::vector<Spilled> spilled;
    bool ended;
    {
      std::lock_guard lock(mutex_);
      chunks = std::exchange(head_, nullptr);
      tail_ = nullptr;
      spilled = std::exchange(spill_, {});
      overflowing_ = false;
      lost_now_.clear();
      closes_written_ = 0;
      bytes_written_ = 0;
      replay_asked_ = false;
      ended = ended_;
    }
    for (Chunk* chunk = chunks; chunk != nullptr; chunk = chunk->next) {
      const std::byte* at = chunk->data();
      const std::byte* end = at + chunk->used;
      while (at < end) {
        Reader in(at);
        const auto size = in.get<std::uint32_t>();
        const auto kind = static_cast<Kind>(in.get<std::uint8_t>());
        (void)in.get<std::uint8_t>();
        (void)in.get<std::uint16_t>();
        const auto span = in.get<SpanId>();
        guarded([&] { replay_one(kind, span, in); });
        at += size;
      }
    }
    for (const Spilled& entry : spilled) {
      if (entry.gap) {
        give_up(entry.span);
      } else {
        guarded([&] {
          replay_close(entry.span,
                       NotificationStamp{entry.steady_ns, entry.wall_ns, {}, entry.times});
        });
      }
    }
    give_back(chunks);
    if (!ended || !own_thread) return true;
    {
      std::lock_guard lock(mutex_);
      if (head_ != nullptr || !spill_.empty()) return true;
    }
    std::unique_ptr<Layer> deferred = std::move(deferred_);
    std::unique_ptr<Mirror> mirror = std::move(mirror_);
    std::shared_ptr<State> successor;
    {
      std::lock_guard lock(succession_mutex_);
      successor = std::move(successor_);
    }
    replaying.unlock();
    if (successor) successor->inherit(std::move(mirror));
    // Outside every lock: the layer's clean-up (a pipeline that sends what it holds) may take a
    // while, and nothing of this journal waits for it.
    deferred.reset();
    mirror.reset();
    return false;
  }

  // The predecessor's last replay is done: its mirror is this journal's, and what was written
  // here meanwhile is replayed now.
  void inherit(std::unique_ptr<Mirror> mirror) {
    {
      std::lock_guard lock(succession_mutex_);
      inherited_ = std::move(mirror);
      waiting_ = false;
    }
    wake();
  }

  // The replay thread's body. After a replay, it looks every millisecond whether the next one
  // is due rather than wait to be woken for it: a thread that sends spans steadily then never
  // pays for the wake (a system call and, on a virtual machine, an interrupt between
  // processors: 15-30 us here, on the sending thread, once a batch). A look that finds no
  // replay due costs the lock and nothing else; after kIdleLooks of them in a row the thread
  // sleeps until woken, as before its first replay.
  void run() {
    int looks_left = 0;
    for (;;) {
      bool woken = true;
      {
        std::unique_lock lock(wake_mutex_);
        const auto asked = [&] { return wake_asked_; };
        if (looks_left > 0) {
          woken = wake_cv_.wait_for(lock, kLookEvery, asked);
        } else {
          wake_cv_.wait(lock, asked);
        }
        wake_asked_ = false;
      }
      if (!woken && !replay_due(--looks_left)) continue;
      if (!replay(true)) return;
      // A journal that waits for its predecessor's last replay replays nothing until that one
      // wakes it: no looks meanwhile.
      looks_left = waiting_for_predecessor() ? 0 : kIdleLooks;
      WriteLock lock(mutex_);
      replayer_looks_ = looks_left > 0;
    }
  }

 private:
  static constexpr std::chrono::milliseconds kLookEvery{1};
  static constexpr int kIdleLooks = 8;

  bool waiting_for_predecessor() {
    std::lock_guard lock(succession_mutex_);
    return waiting_;
  }

  // A look of the replay thread: whether a replay was asked for since the last one. With no
  // `looks_left`, the senders wake the thread again when one is.
  bool replay_due(int looks_left) {
    WriteLock lock(mutex_);
    if (replay_asked_) return true;
    if (looks_left <= 0) replayer_looks_ = false;
    return false;
  }

  template <class F>
  static void guarded(F&& f) noexcept {
    // A failing deferred layer loses that notification, as a failing layer in the slot would.
    try {
      f();
    } catch (...) {
    }
  }

  static Writer head_of(std::byte* at, std::size_t size, Kind kind, SpanId id) {
    Writer out(at);
    out.put(static_cast<std::uint32_t>(size));
    out.put(static_cast<std::uint8_t>(kind));
    out.put(std::uint8_t{0});
    out.put(std::uint16_t{0});
    out.put(id);
    return out;
  }

  static void free_list(Chunk* chunk) noexcept {
    while (chunk != nullptr) free_chunk(std::exchange(chunk, chunk->next));
  }

  void report_lost(const Metadata& metadata) const {
    if (settings_.lost) guarded([&] { settings_.lost(metadata); });
  }

  // With the lock held: room for a record of `size` bytes at the end of the chunks, or null
  // when there is none; the buffer then overflows until the next replay takes what it holds.
  std::byte* reserve(std::size_t size) {
    if (overflowing_) return nullptr;
    if (tail_ != nullptr && tail_->capacity - tail_->used >= size) return tail_->data() + tail_->used;
    Chunk* chunk = nullptr;
    if (size <= settings_.chunk_bytes && spare_ != nullptr) {
      chunk = std::exchange(spare_, spare_->next);
      --spare_count_;
    } else {
      const std::size_t capacity = std::max(size, settings_.chunk_bytes);
      if (bytes_held_ + capacity <= settings_.byte_limit) {
        chunk = new_chunk(capacity);
        bytes_held_ += capacity;
      }
    }
    if (chunk == nullptr) {
      overflowing_ = true;
      ask_replay(/*at_once=*/true);  // a full buffer does not wait for the next look
      return nullptr;
    }
    chunk->next = nullptr;
    chunk->used = 0;
    // Written through once here, the chunk's lines are this thread's, in its cache, when the
    // records go in: a record stored into a line the replay thread read last waited for that
    // line (about 100 ns a record, most of a small record's cost), where a run of full-line
    // writes does not wait for each. Only as much as a cache keeps.
    constexpr std::size_t kWarmedBytes = 256 * 1024;
    std::memset(static_cast<void*>(chunk->data()), 0, std::min(chunk->capacity, kWarmedBytes));
    (tail_ != nullptr ? tail_->next : head_) = chunk;
    tail_ = chunk;
    return chunk->data();
  }

  // reserve() for a notification about an existing span: none for a refused span, and a
  // notification that finds no room marks its span (once until the next replay) to be given up.
  std::byte* reserve_for(SpanId id, std::size_t size) {
    if (!refused_.empty() && refused_.contains(id)) return nullptr;
    std::byte* at = reserve(size);
    if (at == nullptr && lost_now_.insert(id).second) spill_.push_back(Spilled{true, id, 0, 0, {}});
    return at;
  }

  // A replay thread that looks for it finds it within a millisecond; a sleeping one, or any one
  // `at_once`, is woken.
  void ask_replay(bool at_once = false) {
    if (replay_asked_ && !at_once) return;
    replay_asked_ = true;
    if (at_once || !replayer_looks_) notify_ = true;
  }

  // Takes the record just written, and wakes the replay thread when it has enough to do.
  void commit(WriteLock& lock, std::size_t size, bool close) {
    tail_->used += size;
    bytes_written_ += size;
    if (close) ++closes_written_;
    if (closes_written_ >= settings_.replay_after_closes ||
        bytes_written_ >= settings_.replay_after_bytes)
      ask_replay();
    done(lock);
  }

  // Lets go of the lock, then wakes the replay thread if it was asked for.
  void done(WriteLock& lock) {
    const bool notify = notify_;
    if (notify) notify_ = false;
    lock.unlock();
    if (notify) wake();
  }

  void wake() {
    {
      std::lock_guard lock(wake_mutex_);
      wake_asked_ = true;
    }
    wake_cv_.notify_one();
  }

  // Keeps replayed chunks for reuse, as many as the replays' usual need; frees the others.
  void give_back(Chunk* chunks) {
    const std::size_t keep =
        std::max<std::size_t>(4, settings_.replay_after_bytes / settings_.chunk_bytes * 2);
    Chunk* unkept = nullptr;
    {
      std::lock_guard lock(mutex_);
      while (chunks != nullptr) {
        Chunk* chunk = std::exchange(chunks, chunks->next);
        if (chunk->capacity == settings_.chunk_bytes && spare_count_ < keep) {
          chunk->next = spare_;
          spare_ = chunk;
          ++spare_count_;
        } else {
          bytes_held_ -= chunk->capacity;
          chunk->next = unkept;
          unkept = chunk;
        }
      }
    }
    free_list(unkept);
  }

  void replay_one(Kind kind, SpanId span, Reader& in) {
    switch (kind) {
      case Kind::NewSpan: {
        const auto parent = in.get<SpanId>();
        const auto* metadata = in.get<const Metadata*>();
        NotificationStamp stamp;
        stamp.steady_ns = in.get<std::int64_t>();
        stamp.wall_ns = in.get<std::uint64_t>();
        stamp.thread.id = in.get<std::int64_t>();
        stamp.thread.name = in.get_text();
        last_ = NotificationStamp{stamp.steady_ns, stamp.wall_ns, {}, {}};
        read_fields(in, fields_, shown_);
        if (parent != 0 && !mirror_->given_up.empty() && mirror_->given_up.contains(parent)) {
          mirror_->given_up.emplace(span, metadata);
          return;
        }
        SpanRef created = mirror_->spans.mirror(span, *metadata, parent, fields_);
        mirror_->open.emplace(span, metadata);
        NewSpan attributes{*metadata, fields_, created.parent()};
        deferred_->on_new_span(attributes, span, Context(mirror_->spans, stamp));
        return;
      }
      case Kind::Record: {
        if (is_given_up(span)) return;
        read_fields(in, fields_, shown_);
        mirror_->spans.record(span, fields_);
        deferred_->on_record(span, fields_, Context(mirror_->spans, last_));
        return;
      }
      case Kind::FollowsFrom: {
        if (is_given_up(span)) return;
        deferred_->on_follows_from(span, in.get<SpanId>(), Context(mirror_->spans, last_));
        return;
      }
      case Kind::Event: {
        if (is_given_up(span)) return;
        const auto* metadata = in.get<const Metadata*>();
        NotificationStamp stamp;
        stamp.steady_ns = in.get<std::int64_t>();
        stamp.wall_ns = in.get<std::uint64_t>();
        std::string_view message = in.get_text();
        read_fields(in, fields_, shown_);
        last_ = stamp;
        deferred_->on_event(Event{*metadata, message, fields_, span},
                            Context(mirror_->spans, stamp));
        return;
      }
      case Kind::Enter:
      case Kind::Exit: {
        if (is_given_up(span)) return;
        NotificationStamp stamp;
        stamp.steady_ns = in.get<std::int64_t>();
        stamp.wall_ns = static_cast<std::uint64_t>(last_.wall_ns + (stamp.steady_ns - last_.steady_ns));
        last_ = stamp;
        if (kind == Kind::Enter) {
          deferred_->on_enter(span, Context(mirror_->spans, stamp));
        } else {
          deferred_->on_exit(span, Context(mirror_->spans, stamp));
        }
        return;
      }
      case Kind::Close:
      case Kind::TimedClose: {
        NotificationStamp stamp;
        stamp.steady_ns = in.get<std::int64_t>();
        stamp.wall_ns = in.get<std::uint64_t>();
        if (kind == Kind::TimedClose) {
          SpanTimes& times = stamp.times.emplace();
          times.busy_ns = in.get<std::int64_t>();
          times.idle_ns = in.get<std::int64_t>();
        }
        replay_close(span, stamp);
        return;
      }
    }
  }

  void replay_close(SpanId span, const NotificationStamp& stamp) {
    last_ = stamp;
    if (!mirror_->given_up.empty()) {
      if (auto found = mirror_->given_up.find(span); found != mirror_->given_up.end()) {
        const Metadata* metadata = found->second;
        mirror_->given_up.erase(found);
        report_lost(*metadata);
        return;
      }
    }
    // The mirror forgets the span even when the deferred layer fails on it.
    struct Forget {
      State* state;
      SpanId span;
      ~Forget() {
        (void)state->mirror_->spans.remove(span);
        state->mirror_->open.erase(span);
      }
    } forget{this, span};
    deferred_->on_close(span, Context(mirror_->spans, stamp));
  }

  bool is_given_up(SpanId span) const {
    return !mirror_->given_up.empty() && mirror_->given_up.contains(span);
  }

  // A notification of `span` was lost after the last one replayed: the span lacks it.
  void give_up(SpanId span) {
    auto found = mirror_->open.find(span);
    if (found == mirror_->open.end()) return;
    (void)mirror_->spans.remove(span);
    mirror_->given_up.emplace(span, found->second);
    mirror_->open.erase(found);
  }

  const JournalSettings settings_;

  // The sending threads' side.
  SpinLock mutex_;
  StampClock stamps_{settings_.counter_clock && stamp_counter_serves()};
  Chunk* head_ = nullptr;   // the records not yet taken by a replay, oldest first
  Chunk* tail_ = nullptr;
  Chunk* spare_ = nullptr;  // chunks kept for reuse
  std::size_t spare_count_ = 0;
  std::size_t bytes_held_ = 0;  // every chunk's capacity, written or spare
  std::size_t closes_written_ = 0;
  std::size_t bytes_written_ = 0;
  bool replay_asked_ = false;
  bool notify_ = false;
  bool replayer_looks_ = false;  // the replay thread looks for a replay due of itself
  bool ended_ = false;
  bool overflowing_ = false;  // nothing goes into the chunks until the next replay takes them
  std::unordered_set<SpanId> lost_now_;  // spans that lost a notification since the last replay
  std::vector<Spilled> spill_;
  std::unordered_map<SpanId, const Metadata*> refused_;  // open spans never written
  // The times of the open spans written down, when the journal sums them.
  SpanClocks clocks_;

  // Where the replay thread sleeps.
  std::mutex wake_mutex_;
  std::condition_variable wake_cv_;
  bool wake_asked_ = false;  // guarded by wake_mutex_

  // The replaying side, guarded by replay_mutex_.
  std::mutex replay_mutex_;
  std::unique_ptr<Layer> deferred_;
  std::unique_ptr<Mirror> mirror_;  // a fresh one, or the predecessor's once inherited
  std::vector<Field> fields_;
  std::vector<std::string_view> shown_;
  // The stamp of the latest notification replayed: records take it, and enter and exit take its
  // system time moved on by as much as the steady time moved since.
  NotificationStamp last_;

  // The succession, guarded by succession_mutex_ (taken inside replay_mutex_, never around it).
  std::mutex succession_mutex_;
  bool waiting_ = false;               // for the predecessor's mirror
  std::unique_ptr<Mirror> inherited_;  // handed over, not yet taken by a replay
  std::shared_ptr<State> successor_;   // the journal that took this one's place
};

class JournalLayer final : public Layer {
 public:
  explicit JournalLayer(std::shared_ptr<State> state)
      : state_(std::move(state)), deferred_(state_->deferred()), passes_(state_->settings().passes) {}
  ~JournalLayer() override { state_->end(); }
  JournalLayer(const JournalLayer&) = delete;
  JournalLayer& operator=(const JournalLayer&) = delete;

  // The questions asked before a span or event exists are answered by the deferred layer at
  // once: they decide what is written at all.
  Interest register_callsite(const Metadata& metadata) override {
    return deferred_->register_callsite(metadata);
  }
  bool enabled(const Metadata& metadata, const Context& context) override {
    return deferred_->enabled(metadata, context);
  }
  std::optional<MaxLevel> max_level_hint() const override { return deferred_->max_level_hint(); }

  void on_new_span(const NewSpan& span, SpanId id, const Context&) override {
    state_->write_new_span(span, id);
  }
  void on_record(SpanId id, std::span<const Field> values, const Context&) override {
    state_->write_record(id, values);
  }
  void on_follows_from(SpanId id, SpanId cause, const Context&) override {
    if (passes_.follows_from) state_->write_follows_from(id, cause);
  }
  void on_event(const Event& event, const Context&) override {
    if (passes_.events && event.span != 0) state_->write_event(event);
  }
  void on_enter(SpanId id, const Context&) override {
    if (passes_.span_times) state_->sum_enter_exit(Kind::Enter, id);
    if (passes_.enter_exit) state_->write_enter_exit(Kind::Enter, id);
  }
  void on_exit(SpanId id, const Context&) override {
    if (passes_.span_times) state_->sum_enter_exit(Kind::Exit, id);
    if (passes_.enter_exit) state_->write_enter_exit(Kind::Exit, id);
  }
  void on_close(SpanId id, const Context&) override { state_->write_close(id); }

  void take_over(Layer& previous) noexcept override {
    if (auto* journal = dynamic_cast<JournalLayer*>(&previous)) state_->follow(*journal->state_);
  }

 private:
  std::shared_ptr<State> state_;
  Layer* deferred_;  // the state's; destroyed only after this layer
  const JournalPasses passes_;
};

}  // namespace span_journal

DeferredLayer defer_layer(std::unique_ptr<Layer> deferred, JournalSettings settings) {
  using span_journal::State;
  // Sizes the buffer can work with: a chunk of at least a few small records and of no more than
  // the bound, and a bound below 4 GiB, since a record's size and a text's length are written
  // as 32-bit numbers (a record never outgrows the bound).
  constexpr std::size_t kMostBytes = std::numeric_limits<std::uint32_t>::max() & ~std::size_t{7};
  constexpr std::size_t kLeastChunk = 256;
  settings.byte_limit = std::min(settings.byte_limit, kMostBytes);
  settings.chunk_bytes = std::max(std::min(settings.chunk_bytes, settings.byte_limit), kLeastChunk);
  settings.replay_after_closes = std::max<std::size_t>(settings.replay_after_closes, 1);
  std::string thread_name = settings.thread_name.substr(0, 15);
  auto state = std::make_shared<State>(std::move(deferred), std::move(settings));
  // The thread owns the state too: it outlives the front layer until its last replay is done.
  std::thread replayer([state, thread_name] {
    ::pthread_setname_np(::pthread_self(), thread_name.c_str());
    state->run();
  });
  replayer.detach();
  DeferredLayer made;
  made.layer = std::make_unique<span_journal::JournalLayer>(state);
  made.replay = [weak = std::weak_ptr<State>(state)] {
    if (auto state = weak.lock()) (void)state->replay();
  };
  return made;
}

}  // namespace vornek::telemetry
