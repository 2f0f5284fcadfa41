// Visitors for std::visit made of several lambdas.
#pragma once

namespace jov::core {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace jov::core
