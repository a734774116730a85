#include "runtime/error.hpp"

#include <fmt/format.h>
#include <asio/error.hpp>
#include <asio/multiple_exceptions.hpp>

#include <array>
#include <string_view>
#include <system_error>

namespace vornek::runtime {

namespace {

// One message per kind, in the order of Error::Kind; `{}` takes the kind's value.
constexpr std::array<std::string_view, 9> kMessages = {
    "task was cancelled",    // cancelled
    "task failed: {}",       // failed
    "deadline has elapsed",  // timed_out
    "channel closed",        // channel_closed
    "channel empty",         // channel_empty
    "channel lagged by {}",  // lagged
    "semaphore closed",      // semaphore_closed
    "no permits available",  // no_permits
    "channel full",          // channel_full
};

}  // namespace

Error Error::failed(std::string text, std::exception_ptr exception) {
  Error error(Kind::failed);
  error.text_ = std::move(text);
  error.exception_ = std::move(exception);
  return error;
}

Error Error::lagged(std::uint64_t skipped) {
  Error error(Kind::lagged);
  error.count_ = skipped;
  return error;
}

std::string Error::message() const {
  const std::string_view pattern = kMessages[static_cast<std::size_t>(kind_)];
  switch (kind_) {
    case Kind::failed:
      return fmt::format(fmt::runtime(pattern), text_);
    case Kind::lagged:
      return fmt::format(fmt::runtime(pattern), count_);
    default:
      return std::string(pattern);
  }
}

std::string describe_exception(const std::exception_ptr& exception) {
  if (!exception) return "unknown exception";
  try {
    std::rethrow_exception(exception);
  } catch (const asio::multiple_exceptions& several) {
    // Raced branches that all threw: the first one is the cause, the others followed from it.
    return describe_exception(several.first_exception());
  } catch (const std::exception& e) {
    return e.what();
  } catch (const char* text) {
    return text ? text : "";
  } catch (const std::string& text) {
    return text;
  } catch (std::string_view text) {
    return std::string(text);
  } catch (...) {
  }
  return "unknown exception";
}

bool is_cancellation(const std::system_error& error) noexcept {
  // Asio's error has a category of its own, which the standard condition does not match.
  return error.code() == asio::error::operation_aborted ||
         error.code() == std::errc::operation_canceled;
}

}  // namespace vornek::runtime
