#pragma once
// The runtime's error type: the outcomes of waits that did not produce a value.
//
// Cancellation of a wait is not one of them: a cancelled wait throws
// std::system_error(asio::error::operation_aborted), as Asio's own operations do, so the task
// unwinds (and releases what it holds) just as it would when dropped at that point. Errors that
// are part of a primitive's normal use (a closed channel, a lagging receiver, a time-out) come
// back as values.

#include <cstdint>
#include <exception>
#include <string>
#include <system_error>

namespace vornek::runtime {

class Error {
 public:
  enum class Kind : std::uint8_t {
    cancelled,         //!< the task was aborted before it finished
    failed,            //!< an exception escaped the task's body
    timed_out,         //!< the deadline passed before the awaited operation finished
    channel_closed,    //!< no more values will come (or can be sent)
    channel_empty,     //!< nothing buffered right now, but the channel is open
    lagged,            //!< a broadcast receiver missed values that were overwritten
    semaphore_closed,  //!< the semaphore was closed
    no_permits,        //!< not enough permits right now (or earlier waiters come first)
    channel_full,      //!< a channel with a capacity holds as many values as it may
  };

  static Error cancelled() { return Error(Kind::cancelled); }
  //! `text` is the escaped exception's own text; `exception` lets a caller rethrow it.
  static Error failed(std::string text, std::exception_ptr exception = nullptr);
  static Error timed_out() { return Error(Kind::timed_out); }
  static Error channel_closed() { return Error(Kind::channel_closed); }
  static Error channel_empty() { return Error(Kind::channel_empty); }
  static Error lagged(std::uint64_t skipped);
  static Error semaphore_closed() { return Error(Kind::semaphore_closed); }
  static Error no_permits() { return Error(Kind::no_permits); }
  static Error channel_full() { return Error(Kind::channel_full); }

  Kind kind() const noexcept { return kind_; }
  bool is_cancelled() const noexcept { return kind_ == Kind::cancelled; }
  bool is_failed() const noexcept { return kind_ == Kind::failed; }
  bool is_timed_out() const noexcept { return kind_ == Kind::timed_out; }
  bool is_closed() const noexcept {
    return kind_ == Kind::channel_closed || kind_ == Kind::semaphore_closed;
  }

  //! The text of the exception that escaped a failed task; empty for other kinds.
  const std::string& failure() const noexcept { return text_; }
  //! The exception that escaped a failed task; null for other kinds.
  const std::exception_ptr& exception() const noexcept { return exception_; }
  //! How many values a lagging receiver missed; 0 for other kinds.
  std::uint64_t lagged_by() const noexcept { return count_; }

  //! The kind's fixed English message with its values filled in.
  std::string message() const;

  //! Same kind and values (the exception object itself is not compared).
  friend bool operator==(const Error& a, const Error& b) noexcept {
    return a.kind_ == b.kind_ && a.text_ == b.text_ && a.count_ == b.count_;
  }

 private:
  explicit Error(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::uint64_t count_ = 0;
  std::string text_;
  std::exception_ptr exception_;
};

//! The text of an exception as a failed task reports it: what() of a std::exception, the text
//! of a thrown string or C string, and "unknown exception" for anything else.
std::string describe_exception(const std::exception_ptr& exception);

//! Whether `error` is a wait's cancellation (asio::error::operation_aborted, or the standard
//! operation_canceled): code that catches system errors must let it through.
bool is_cancellation(const std::system_error& error) noexcept;

}  // namespace vornek::runtime
