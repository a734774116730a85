/*
 * Turns a label into a Pool by trying the two fixed names first and the indexed form last, with
 * one shared error for whatever matches none.
 */
#include "node/manager/pool_label.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>

namespace vornek::node::manager_area {
namespace {

// The index of "gpu:N": digits only after an optional "+", the whole rest, within 64 bits.
bool read_gpu_index(std::string_view digits, std::uint64_t& index) {
  // from_chars takes no plus sign itself; only one is dropped, so "++3" fails the digit check.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return false;
  const char* end = digits.data() + digits.size();
  auto [stop, error] = std::from_chars(digits.data(), end, index);
  // The end test refuses "gpu:1x"; an index of 2^64 sets the error instead.
  return error == std::errc() && stop == end;
}

}  // namespace

napi::Result<manager::Pool> parse_pool_spec(std::string_view label) {
  if (label == "cpu") return manager::Pool::cpu();
  if (label == "gpu") return manager::Pool::gpu(0);
  std::uint64_t index = 0;
  if (label.starts_with("gpu:") && read_gpu_index(label.substr(4), index))
    return manager::Pool::gpu(index);
  return std::unexpected(napi::Error(
      napi::Status::GenericFailure,
      fmt::format("invalid pool label '{}': expected 'cpu', 'gpu', or 'gpu:N' where N is a "
                  "non-negative integer",
                  label)));
}

}  // namespace vornek::node::manager_area
