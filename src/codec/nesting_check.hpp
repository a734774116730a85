#pragma once
// NestingCheck: lets a writer refuse a record that its reader would refuse to read back because
// arrays and objects nest too deeply. The writer shows it each JSON value of the record with the
// number of levels the reader has open around that value; the check keeps the first value that
// would take the reader past its limit, as a message naming it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "codec/fwd.hpp"

namespace vornek::codec {

//! Levels of arrays and objects in `value`, itself included (0 for a scalar). Iterative: the
//! value may be nested deeper than the stack allows recursion.
std::size_t nesting_of(const JsonValue& value);

class NestingCheck {
 public:
  //! `limit`: the most levels the reader has open at once; `reader` names it in the message
  //! ("the reader", "the JSON reader").
  NestingCheck(std::size_t limit, std::string_view reader) : limit_(limit), reader_(reader) {}

  //! Checks `value` with `around` levels open around it, unless a fault was found already.
  //! `where()` names the value ("metadata \"k\""); it is called only for the fault.
  template <class Where>
  void check(const JsonValue& value, std::size_t around, Where&& where) {
    if (fault_) return;
    const std::size_t levels = around + nesting_of(value);
    if (levels > limit_) record_fault(where(), levels);
  }

  //! "{where} nests {levels} levels deep, more than the {limit} levels {reader} accepts", or
  //! none when every value checked fits.
  const std::optional<std::string>& fault() const { return fault_; }

 private:
  void record_fault(std::string_view where, std::size_t levels);

  std::size_t limit_;
  std::string_view reader_;
  std::optional<std::string> fault_;
};

}  // namespace vornek::codec
