#pragma once
// What the native benchmarks share: their common options and argument loop, the timing of a row
// (drivers spawned on the runtime, wall and process CPU time, warm-up and best of R), and main's
// error report.

#include <time.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "telemetry/global.hpp"

namespace vornek::bench {

using Clock = std::chrono::steady_clock;

//! The options every benchmark takes.
struct CommonOptions {
  double seconds = 2.0;    //!< time per row
  std::uint64_t runs = 0;  //!< a fixed number of units per driver instead of a duration
  unsigned repeat = 1;     //!< measurements per row; the best is shown
};

//! Reads "--name value" pairs; --help or -h prints the usage to stdout and exits 0, and anything
//! it cannot read prints it to stderr and exits 2. The usage text lists the options, one line
//! each.
class Arguments {
 public:
  explicit Arguments(const char* usage_text) : usage_text_(usage_text) {}

  //! Prints the usage text and the line every benchmark shares, then exits with `status`.
  [[noreturn]] void usage(int status = 2) const {
    std::FILE* out = status == 0 ? stdout : stderr;
    std::fputs(usage_text_, out);
    std::fputs("Worker threads: VORNEK_WORKER_THREADS (scripts/bench sets 1 unless given).\n", out);
    std::exit(status);
  }

  //! The whole of `text` as a T.
  template <class T>
  T number(const char* text) const {
    T value{};
    const char* end = text + std::strlen(text);
    auto [ptr, ec] = std::from_chars(text, end, value);
    if (ec != std::errc() || ptr != end) usage();
    return value;
  }

  //! Fills `common` from --seconds (more than 0), --runs and --repeat (at least 1), and hands
  //! every other pair to `other(name, value)`, which answers whether it knew the name.
  template <class Other>
  void parse(int argc, char** argv, CommonOptions& common, Other&& other) const {
    for (int i = 1; i < argc; ++i) {
      const std::string_view arg = argv[i];
      if (arg == "--help" || arg == "-h") usage(0);
      if (i + 1 >= argc) usage();
      const char* value = argv[++i];
      if (arg == "--seconds") {
        common.seconds = std::strtod(value, nullptr);
        if (!(common.seconds > 0)) usage();
      } else if (arg == "--runs") {
        common.runs = number<std::uint64_t>(value);
      } else if (arg == "--repeat") {
        common.repeat = std::max(1u, number<unsigned>(value));
      } else if (!other(arg, value)) {
        usage();
      }
    }
  }

 private:
  const char* usage_text_;
};

//! The options of a benchmark from its command line: the common ones, and every other pair
//! handed to `o.read(name, value, args)`, which answers whether it took the name.
template <class Options>
Options parse_options(int argc, char** argv, const char* usage_text) {
  Options o;
  const Arguments args(usage_text);
  args.parse(argc, argv, o,
             [&](std::string_view arg, const char* value) { return o.read(arg, value, args); });
  return o;
}

inline double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Measured {
  std::uint64_t units = 0;  //!< what the drivers counted (runs, stages, baseline tasks)
  double wall = 0;          //!< seconds
  double cpu = 0;           //!< process CPU seconds, all threads
};

//! Whether a driver that has done `done` units stops: after `runs` of them when that is not 0,
//! else once `until` has passed.
inline bool finished(std::uint64_t done, std::uint64_t runs, Clock::time_point until) {
  return runs != 0 ? done >= runs : Clock::now() >= until;
}

//! Spawns `parallel` drivers made by `make_driver()` (each an awaitable answering its count of
//! units) and waits for all of them. A driver that fails throws.
template <class MakeDriver>
Measured measure(runtime::Runtime& rt, std::size_t parallel, MakeDriver make_driver) {
  const double cpu_before = cpu_seconds();
  const auto start = Clock::now();
  std::vector<runtime::JoinHandle<std::uint64_t>> drivers;
  for (std::size_t i = 0; i < parallel; ++i) drivers.push_back(runtime::spawn(rt, make_driver()));
  Measured m;
  for (auto& driver : drivers) {
    auto units = driver.wait();
    if (!units) throw std::runtime_error(units.error().message());
    m.units += *units;
  }
  m.wall = std::chrono::duration<double>(Clock::now() - start).count();
  m.cpu = cpu_seconds() - cpu_before;
  return m;
}

//! One row: `make_driver(until, runs)` makes a driver that stops at `until` or after `runs`
//! units (when not 0). Warms up for a quarter of the time (at most 0.25 s) unless a fixed
//! number of runs is asked for, then measures `repeat` times and answers the fastest.
template <class MakeDriver>
Measured best_of(runtime::Runtime& rt, std::size_t parallel, const CommonOptions& o,
                 MakeDriver make_driver) {
  if (o.runs == 0) {
    const auto warm_up = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(std::min(0.25, o.seconds / 4)));
    measure(rt, parallel, [&] { return make_driver(Clock::now() + warm_up, 0); });
  }
  const auto duration =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  Measured best;
  for (unsigned i = 0; i < o.repeat; ++i) {
    const Measured m =
        measure(rt, parallel, [&] { return make_driver(Clock::now() + duration, o.runs); });
    if (best.units == 0 || m.units / m.wall > best.units / best.wall) best = m;
  }
  return best;
}

//! The runtime, set up as the addon does at load: the process-wide log subscriber (filtered by
//! VORNEK_LOG) first, then the runtime with the options of the environment. Throws on failure.
inline std::shared_ptr<runtime::Runtime> start_runtime() {
  (void)telemetry::install_global_subscriber();
  auto created = runtime::Runtime::create(runtime::RuntimeOptions::from_environment());
  if (!created) throw std::runtime_error(created.error());
  return *created;
}

//! main's body: what `run()` answers, or 1 with "{name}: {what}" on stderr when it throws.
template <class Run>
int guarded_main(const char* name, Run&& run) {
  try {
    return run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", name, e.what());
    return 1;
  }
}

}  // namespace vornek::bench
