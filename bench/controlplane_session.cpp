// controlplane_session: how many assignments a second one worker session carries on loopback,
// against what the same gRPC stream carries bare. Run by hand (scripts/bench
// controlplane_session), never by CI.
//
// The control plane is the bench's own: a generic grpc++ callback server on 127.0.0.1, port 0,
// that answers the first message (the Hello) with a Welcome, then writes Assignments as fast as
// the stream takes them, never more than the window unanswered, and reads the answers, stamping
// each. An Assignment is stamped when its write starts and again when its answer is read; the
// latency columns are that difference, the rate is the count over the time from the first write
// to the last answer (the connection and the handshake are not in it). Each row sends --count
// Assignments (default 100,000) of one workflow name, a 105-byte input and a deadline of 30 s,
// so that each also runs the session's deadline timer. The cpu column is the process's CPU time
// per answer (both sides, every thread), csw its context switches per answer.
//
//   session  a WorkerSession whose native handler answers at once with its input (the input read
//            as JSON, then written back as the output): decoding, a task per assignment, the
//            outbound queue and the encoding of each AssignmentResult. The last answer is
//            followed by a Drain, which ends the session; every 1024th answer is decoded in
//            full and checked.
//   bare     a grpc++ bidi client on the same kind of channel that sends the same Hello and then
//            writes each message it reads straight back: the stream's own limit.
//
// Both paths run with the window 1, 16 and 64 (or --window W), with Fixed admission of the
// window in the Hello. The codec rows time encode_frame and wrap_payload of an Assignment, then
// unwrap_payload and decode_server_frame of its bytes, for the small input and a 4 KiB frame.

#include <sys/resource.h>

#include <fmt/core.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.hpp"
#include "codec/text_writer.hpp"
#include "common/grpc_process.hpp"
#include "controlplane/envelope.hpp"
#include "controlplane/frames.hpp"
#include "controlplane/worker_config.hpp"
#include "controlplane/worker_session.hpp"
#include "peer/grpc_channel.hpp"

namespace {

using namespace vornek;
using namespace vornek::controlplane;
using bench::Clock;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kSessionMethod = "/vornek.controlplane.v1.VornekControlPlane/WorkerSession";
// How long a row may take before the bench gives up on it.
constexpr std::chrono::seconds kRowLimit{300};

// ---------------------------------------------------------------------------------------------
// The frames

// A run's input as a scheduler would hand it on: 105 bytes.
constexpr std::string_view kSmallInput =
    R"({"ticket":48151623,"lang":"en","priority":"high","tags":["billing","refund"],)"
    R"("text":"Card charged twice"})";

Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// An input of about `bytes` bytes: the small one with a document of filler text added.
std::string input_of_size(std::size_t bytes) {
  std::string text = R"({"ticket":48151623,"lang":"en","document":")";
  constexpr std::string_view kWords = "the refund was issued to the original card ";
  while (text.size() + kWords.size() + 2 < bytes) text += kWords;
  text.append(bytes - 2 - text.size(), 'x');
  return text + "\"}";
}

Assignment assignment_of(std::uint64_t seq, std::string_view input) {
  Assignment a;
  a.envelope_version = kEnvelopeVersion;
  common::Uuid::Bytes id{};
  for (int i = 0; i < 8; ++i) id[15 - i] = static_cast<std::uint8_t>(seq >> (8 * i));
  a.run_id = common::Uuid(id);
  a.workflow_name = "ticket-triage";
  a.workflow_version = 4;
  a.input_json = bytes_of(input);
  a.deadline_ms = 30'000;
  a.attempt = 1;
  a.priority = 5;
  return a;
}

// Where the run id's 16 bytes start in a frame's payload: the variant index, the envelope
// version and the UUID's count are one byte each.
constexpr std::size_t kRunIdAt = 3;

std::uint64_t seq_of(std::span<const std::uint8_t> payload) {
  std::uint64_t seq = 0;
  for (std::size_t i = 0; i < 8; ++i) seq = seq << 8 | payload[kRunIdAt + 8 + i];
  return seq;
}

// The wrapped Assignment message, with the offset of its sequence number (the run id's last 8
// bytes) so that each one sent is the template with that number written in.
struct AssignmentTemplate {
  Bytes message;
  std::size_t seq_at = 0;

  explicit AssignmentTemplate(std::string_view input)
      : message(wrap_payload(encode_frame(ServerToWorker(assignment_of(0, input))))) {
    auto payload = unwrap_payload(message);
    seq_at = static_cast<std::size_t>(payload->data() - message.data()) + kRunIdAt + 8;
  }

  grpc::ByteBuffer with_seq(std::uint64_t seq) const {
    Bytes out = message;
    for (std::size_t i = 0; i < 8; ++i)
      out[seq_at + i] = static_cast<std::uint8_t>(seq >> (8 * (7 - i)));
    grpc::Slice slice(out.data(), out.size());
    return grpc::ByteBuffer(&slice, 1);
  }
};

grpc::ByteBuffer buffer_of(const Bytes& bytes) {
  grpc::Slice slice(bytes.data(), bytes.size());
  return grpc::ByteBuffer(&slice, 1);
}

Bytes bytes_of(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  Bytes out;
  if (!buffer.Dump(&slices).ok()) return out;
  for (const auto& slice : slices) out.insert(out.end(), slice.begin(), slice.end());
  return out;
}

Bytes server_message(const ServerToWorker& frame) {
  return wrap_payload(encode_frame(frame));
}

Bytes hello_message(std::uint32_t window) {
  HelloFrame hello;
  hello.node_id = "bench-worker";
  hello.admission = AdmissionFixed{window};
  return wrap_payload(encode_frame(WorkerToServer(std::move(hello))));
}

// ---------------------------------------------------------------------------------------------
// The control plane

enum class Path { Session, Bare };

struct Plan {
  Path path = Path::Session;
  std::uint64_t count = 0;
  std::uint32_t window = 1;
  const AssignmentTemplate* assignment = nullptr;
  std::string expected_output;  //!< what a checked AssignmentResult carries
};

struct Stats {
  std::uint64_t answered = 0;
  std::uint64_t checked = 0;
  std::uint64_t bad = 0;  //!< checked answers that were not the expected result
  Clock::time_point first_write;
  Clock::time_point last_answer;
  std::vector<std::int64_t> latency_ns;  //!< by sequence number
};

// The server's side of one stream, as the plan says. One write at a time, as grpc++ allows;
// what waits to be written is queued here.
class Stream final : public grpc::ServerGenericBidiReactor {
 public:
  Stream(Plan plan, std::promise<Stats> done) : plan_(std::move(plan)), done_(std::move(done)) {
    sent_.resize(plan_.count);
    stats_.latency_ns.resize(plan_.count);
    StartRead(&incoming_);
  }

  void OnReadDone(bool ok) override {
    std::lock_guard lock(mutex_);
    if (!ok) {
      reads_done_ = true;
      return finish_if_idle();
    }
    const Bytes message = bytes_of(incoming_);
    if (!welcomed_) {
      welcomed_ = true;
      queue(buffer_of(server_message(WelcomeFrame{})), -1);
      fill();
    } else {
      answer(message);
    }
    StartRead(&incoming_);
  }

  void OnWriteDone(bool ok) override {
    std::lock_guard lock(mutex_);
    writes_.pop_front();
    writing_ = false;
    if (!ok) return;
    if (!writes_.empty()) return write_front();
    finish_if_idle();
  }

  void OnCancel() override {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
    Finish(grpc::Status::CANCELLED);
  }

  void OnDone() override {
    done_.set_value(std::move(stats_));
    delete this;
  }

 private:
  struct Pending {
    grpc::ByteBuffer buffer;
    std::int64_t seq;  //!< -1 for a frame that is not an Assignment
  };

  // The frame that answers an Assignment: its AssignmentResult, or the Assignment itself when
  // the client echoes.
  std::uint8_t answer_index() const { return plan_.path == Path::Session ? 2 : 1; }

  void answer(const Bytes& message) {
    auto payload = unwrap_payload(message);
    if (!payload || payload->size() < kRunIdAt + 16 || (*payload)[0] != answer_index())
      return;  // a Heartbeat
    const auto now = Clock::now();
    const std::uint64_t seq = seq_of(*payload);
    if (seq >= plan_.count) {
      ++stats_.bad;  // an answer to no assignment sent
      return;
    }
    stats_.latency_ns[seq] =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - sent_[seq]).count();
    if (plan_.path == Path::Session && seq % 1024 == 0) check(*payload);
    --in_flight_;
    if (++stats_.answered < plan_.count) return fill();
    stats_.last_answer = now;
    // The session ends drained; the bare stream is ended here once nothing is being written.
    if (plan_.path == Path::Session) queue(buffer_of(server_message(DrainFrame{})), -1);
    finish_if_idle();
  }

  void check(std::span<const std::uint8_t> payload) {
    ++stats_.checked;
    auto frame = decode_worker_frame(payload);
    const auto* result = frame ? std::get_if<AssignmentResultFrame>(&*frame) : nullptr;
    if (result == nullptr || result->outcome != RunOutcome::Completed ||
        result->output_json != plan_.expected_output)
      ++stats_.bad;
  }

  void fill() {
    while (in_flight_ < plan_.window && next_ < plan_.count) {
      queue(plan_.assignment->with_seq(next_), static_cast<std::int64_t>(next_));
      ++next_;
      ++in_flight_;
    }
  }

  void queue(grpc::ByteBuffer buffer, std::int64_t seq) {
    writes_.push_back(Pending{std::move(buffer), seq});
    if (!writing_) write_front();
  }

  void write_front() {
    writing_ = true;
    Pending& front = writes_.front();
    if (front.seq >= 0) {
      const auto now = Clock::now();
      if (front.seq == 0) stats_.first_write = now;
      sent_[static_cast<std::size_t>(front.seq)] = now;
    }
    StartWrite(&front.buffer);
  }

  // The session stream ends once the worker has closed its side, the bare one once every answer
  // is in; either only after the last write.
  void finish_if_idle() {
    if (finished_ || writing_) return;
    const bool over = plan_.path == Path::Session ? reads_done_ : stats_.answered == plan_.count;
    if (!over && !reads_done_) return;
    finished_ = true;
    Finish(grpc::Status::OK);
  }

  Plan plan_;
  std::promise<Stats> done_;
  std::mutex mutex_;
  grpc::ByteBuffer incoming_;
  std::deque<Pending> writes_;  // the front is being written
  std::vector<Clock::time_point> sent_;
  Stats stats_;
  std::uint64_t next_ = 0;
  std::uint32_t in_flight_ = 0;
  bool welcomed_ = false;
  bool writing_ = false;
  bool reads_done_ = false;
  bool finished_ = false;
};

// Serves every stream by the plan armed last; one stream at a time.
class BenchControlPlane final : public grpc::CallbackGenericService {
 public:
  BenchControlPlane() {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterCallbackGenericService(this);
    server_ = builder.BuildAndStart();
    if (!server_ || port_ == 0) throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  ~BenchControlPlane() override {
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  }

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::future<Stats> arm(Plan plan) {
    std::lock_guard lock(mutex_);
    plan_ = std::move(plan);
    done_ = std::promise<Stats>();
    return done_.get_future();
  }

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    std::lock_guard lock(mutex_);
    return new Stream(plan_, std::move(done_));
  }

 private:
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  std::mutex mutex_;
  Plan plan_;
  std::promise<Stats> done_;
};

// ---------------------------------------------------------------------------------------------
// The two clients

// Answers each assignment with its input, read as JSON as a workflow's input is.
class EchoHandler final : public AssignmentHandler {
 public:
  runtime::Awaitable<std::expected<nlohmann::json, std::string>> handle(
      AssignmentContext context) override {
    const auto& in = context.assignment.input_json;
    co_return nlohmann::json::parse(in.begin(), in.end());
  }
};

// The bare stream: the Hello, then every message read written straight back.
class EchoClient final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  EchoClient(grpc::GenericStub& stub, const Bytes& hello) {
    stub.PrepareBidiStreamingCall(&context_, kSessionMethod, grpc::StubOptions(), this);
    writes_.push_back(buffer_of(hello));
    writing_ = true;
    StartWrite(&writes_.front());
    StartRead(&incoming_);
    StartCall();
  }

  std::future<grpc::Status> done() { return done_.get_future(); }

  void OnReadDone(bool ok) override {
    if (!ok) return;  // the server has finished: OnDone follows
    {
      std::lock_guard lock(mutex_);
      writes_.push_back(std::move(incoming_));
      if (!writing_) {
        writing_ = true;
        StartWrite(&writes_.front());
      }
    }
    incoming_.Clear();
    StartRead(&incoming_);
  }

  void OnWriteDone(bool ok) override {
    std::lock_guard lock(mutex_);
    writes_.pop_front();
    writing_ = false;
    if (ok && !writes_.empty()) {
      writing_ = true;
      StartWrite(&writes_.front());
    }
  }

  void OnDone(const grpc::Status& status) override { done_.set_value(status); }

 private:
  grpc::ClientContext context_;
  grpc::ByteBuffer incoming_;
  std::mutex mutex_;
  std::deque<grpc::ByteBuffer> writes_;  // the front is being written
  bool writing_ = false;
  std::promise<grpc::Status> done_;
};

// ---------------------------------------------------------------------------------------------
// Rows

constexpr const char* kUsage =
    "usage: controlplane_session [--count N] [--window W] [--seconds S] [--runs N] [--repeat R]\n"
    "  --count N     assignments per stream row (default 100000)\n"
    "  --window W    only this window (default: 1, 16 and 64)\n"
    "  --seconds S   time per codec row (default 2)\n"
    "  --runs N      a fixed number of iterations per codec row instead\n"
    "  --repeat R    measure each row R times and show the fastest (default 1)\n";

struct Options : bench::CommonOptions {
  std::uint64_t count = 100'000;
  std::uint32_t window = 0;

  bool read(std::string_view name, const char* value, const bench::Arguments& args) {
    if (name == "--count") {
      count = std::max<std::uint64_t>(1, args.number<std::uint64_t>(value));
    } else if (name == "--window") {
      window = std::max(1u, args.number<std::uint32_t>(value));
    } else {
      return false;
    }
    return true;
  }
};

struct Row {
  double rate = 0;  //!< answers a second
  double p50_us = 0;
  double p99_us = 0;
  double cpu_us = 0;    //!< process CPU time per answer, both sides and gRPC's threads
  double switches = 0;  //!< the process's context switches per answer: its threads' hand-offs
};

// What the process has used so far, all threads.
struct Usage {
  double cpu = 0;  //!< seconds
  double switches = 0;

  static Usage now() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return Usage{bench::cpu_seconds(), static_cast<double>(r.ru_nvcsw + r.ru_nivcsw)};
  }
  Usage since(const Usage& before) const {
    return Usage{cpu - before.cpu, switches - before.switches};
  }
};

template <class T>
T within_limit(std::future<T>& future, const char* what) {
  if (future.wait_for(kRowLimit) != std::future_status::ready)
    throw std::runtime_error(fmt::format("{}: no end within {} s", what, kRowLimit.count()));
  return future.get();
}

Row row_of(Stats stats, std::uint64_t count, Usage used) {
  if (stats.answered != count)
    throw std::runtime_error(fmt::format("{} of {} answered", stats.answered, count));
  if (stats.bad != 0)
    throw std::runtime_error(
        fmt::format("{} of {} checked results wrong", stats.bad, stats.checked));
  auto& lat = stats.latency_ns;
  std::sort(lat.begin(), lat.end());
  auto at = [&](double q) {
    return static_cast<double>(lat[static_cast<std::size_t>(q * (lat.size() - 1))]) / 1e3;
  };
  const double wall = std::chrono::duration<double>(stats.last_answer - stats.first_write).count();
  const auto n = static_cast<double>(count);
  return Row{n / wall, at(0.50), at(0.99), used.cpu / n * 1e6, used.switches / n};
}

class Bench {
 public:
  explicit Bench(const Options& o) : o_(o), rt_(bench::start_runtime()), small_(kSmallInput) {
    codec::append_json(expected_output_, nlohmann::json::parse(kSmallInput));
  }

  Row session(std::uint64_t count, std::uint32_t window) {
    auto stats = control_plane_.arm(plan(Path::Session, count, window));
    WorkerConfig config(control_plane_.endpoint(), "bench-worker");
    config.admission = AdmissionFixed{window};
    config.heartbeat_interval = std::chrono::minutes(10);
    auto worker = WorkerSession::create(std::move(config));
    if (!worker) throw std::runtime_error(worker.error().message());
    const Usage before = Usage::now();
    auto run = runtime::spawn(*rt_, (*worker)->run(std::make_shared<EchoHandler>()));
    Stats got = within_limit(stats, "session");
    const Usage used = Usage::now().since(before);
    auto ended = run.wait();
    if (!ended) throw std::runtime_error("session task: " + ended.error().message());
    if (!*ended) throw std::runtime_error("session: " + ended->error().message());
    if (**ended != SessionEnd::Drained) throw std::runtime_error("session ended undrained");
    return row_of(std::move(got), count, used);
  }

  Row bare(std::uint64_t count, std::uint32_t window) {
    auto stats = control_plane_.arm(plan(Path::Bare, count, window));
    auto endpoint = peer::parse_channel_endpoint(control_plane_.endpoint(), false);
    auto channel = peer::open_keepalive_channel(*endpoint, nullptr);
    if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(5)))
      throw std::runtime_error("bare: no connection");
    grpc::GenericStub stub(channel);
    const Usage before = Usage::now();
    // Kept to the end: gRPC may still be leaving OnDone when the status is seen here.
    auto& client = clients_.emplace_back(std::make_unique<EchoClient>(stub, hello_message(window)));
    auto ended = client->done();
    Stats got = within_limit(stats, "bare stream");
    const Usage used = Usage::now().since(before);
    if (grpc::Status status = within_limit(ended, "bare client"); !status.ok())
      throw std::runtime_error("bare client: " + status.error_message());
    return row_of(std::move(got), count, used);
  }

  // The fastest of --repeat.
  template <class Measure>
  Row best(Measure measure) {
    Row best;
    for (unsigned i = 0; i < o_.repeat; ++i) {
      const Row r = measure();
      if (r.rate > best.rate) best = r;
    }
    return best;
  }

  int run() {
    fmt::print(
        "controlplane_session: {} assignments per row, input {} B, Assignment message {} B;"
        " fastest of {}\n",
        o_.count, kSmallInput.size(), small_.message.size(), o_.repeat);
    // Connections, gRPC's threads and the allocators warm up first.
    (void)session(std::max<std::uint64_t>(1, o_.count / 10), 16);
    (void)bare(std::max<std::uint64_t>(1, o_.count / 10), 16);

    fmt::print("{:>6}  {:>10} {:>7} {:>7} {:>6} {:>4}  {:>10} {:>7} {:>7} {:>6} {:>4}  {:>5}\n",
               "window", "session/s", "p50 us", "p99 us", "cpu us", "csw", "bare/s", "p50 us",
               "p99 us", "cpu us", "csw", "ratio");
    std::vector<std::uint32_t> windows = {1, 16, 64};
    if (o_.window != 0) windows = {o_.window};
    for (const std::uint32_t w : windows) {
      const Row s = best([&] { return session(o_.count, w); });
      const Row b = best([&] { return bare(o_.count, w); });
      fmt::print(
          "{:>6}  {:>10.0f} {:>7.0f} {:>7.0f} {:>6.0f} {:>4.1f}  {:>10.0f} {:>7.0f} {:>7.0f} "
          "{:>6.0f} {:>4.1f}  {:>5.2f}\n",
          w, s.rate, s.p50_us, s.p99_us, s.cpu_us, s.switches, b.rate, b.p50_us, b.p99_us, b.cpu_us,
          b.switches, s.rate / b.rate);
    }
    codec_rows();
    return 0;
  }

 private:
  Plan plan(Path path, std::uint64_t count, std::uint32_t window) const {
    return Plan{path, count, window, &small_, expected_output_};
  }

  void codec_rows() {
    fmt::print("\n{:<22} {:>9} {:>11} {:>11} {:>9}\n", "codec", "message B", "encode ns",
               "decode ns", "total ns");
    codec_row("assignment, small", std::string(kSmallInput));
    codec_row("assignment, 4 KiB", input_of_size(4044));  // a message of 4096 bytes
    fmt::print("(checksum {})\n", sink_);
  }

  // encode_frame + wrap_payload, then unwrap_payload + decode_server_frame, each timed over
  // --seconds (or --runs iterations) after a check that the bytes read back as the frame.
  void codec_row(const char* label, const std::string& input) {
    const ServerToWorker frame(assignment_of(42, input));
    const Bytes message = wrap_payload(encode_frame(frame));
    auto back = unwrap_payload(message);
    if (!back) throw std::runtime_error(fmt::format("{}: the message does not unwrap", label));
    auto read = decode_server_frame(*back);
    if (!read || *read != frame)
      throw std::runtime_error(fmt::format("{}: the frame does not read back", label));
    const double encode = ns_per_op([&] { return wrap_payload(encode_frame(frame)).size(); });
    const double decode = ns_per_op([&] {
      auto payload = unwrap_payload(message);
      auto decoded = decode_server_frame(*payload);
      return std::get<Assignment>(*decoded).input_json.size();
    });
    fmt::print("{:<22} {:>9} {:>11.0f} {:>11.0f} {:>9.0f}\n", label, message.size(), encode, decode,
               encode + decode);
  }

  template <class Op>
  double ns_per_op(Op op) {
    constexpr std::uint64_t kBatch = 1024;
    for (std::uint64_t i = 0; i < kBatch; ++i) sink_ += op();
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(o_.seconds));
    const auto start = Clock::now();
    std::uint64_t done = 0;
    do {
      for (std::uint64_t i = 0; i < kBatch; ++i) sink_ += op();
      done += kBatch;
    } while (!bench::finished(done, o_.runs, until));
    const double wall = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    return wall / static_cast<double>(done);
  }

  Options o_;
  std::shared_ptr<runtime::Runtime> rt_;
  BenchControlPlane control_plane_;
  AssignmentTemplate small_;
  std::string expected_output_;
  std::vector<std::unique_ptr<EchoClient>> clients_;
  std::size_t sink_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  return vornek::bench::guarded_main("controlplane_session", [&] {
    const auto options = vornek::bench::parse_options<Options>(argc, argv, kUsage);
    vornek::common::prepare_grpc();
    Bench bench(options);
    return bench.run();
  });
}
