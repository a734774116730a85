#pragma once
// The visitor of std::visit made of several lambdas, one per alternative.

namespace vornek::common {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace vornek::common
