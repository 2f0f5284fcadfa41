// Visitors for std::visit made of several lambdas.
#pragma once

namespace jov::core {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace jov::core
