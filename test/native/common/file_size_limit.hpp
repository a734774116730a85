#pragma once
// A disk that fills up in the middle of a write, for tests of what a failed write leaves behind:
// while a FileSizeLimit lives, writes past its size fail with EFBIG ("File too large"), for root
// too. The limit holds for the whole process, so that it would fail the writes of every other
// thread of the test process (or kill it with SIGXFSZ): set it only inside
// run_in_child_process.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace vornek::testing {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_signal_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved_;
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, previous_signal_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  sighandler_t previous_signal_;
};

//! The child's end of run_in_child_process: its exit code carries the verdict, 0 when no
//! expectation failed, and its standard error the failed expectations, which the parent shows.
//! `cleanup` runs before the exit, since _Exit runs no destructor.
[[noreturn]] inline void exit_with_verdict_of(const std::function<void()>& scenario,
                                              const std::function<void()>& cleanup) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
    scenario();
  }
  bool held = true;
  for (int i = 0; i < results.size(); ++i) {
    const ::testing::TestPartResult& result = results.GetTestPartResult(i);
    if (!result.failed()) continue;
    held = false;
    std::fprintf(stderr, "%s:%d: %s\n", result.file_name() ? result.file_name() : "?",
                 result.line_number(), result.message());
  }
  if (cleanup) cleanup();
  std::fflush(stderr);
  std::_Exit(held ? 0 : 1);
}

//! Runs `scenario` in a child process of its own (gtest's "threadsafe" death-test style
//! re-executes the test binary up to this test), then `cleanup` there.
#define VORNEK_RUN_IN_CHILD_PROCESS(scenario, cleanup)                                      \
  do {                                                                                      \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                                         \
    EXPECT_EXIT(::vornek::testing::exit_with_verdict_of((scenario), (cleanup)),             \
                ::testing::ExitedWithCode(0), "");                                          \
  } while (false)

}  // namespace vornek::testing
