// Small helpers of the fetch, source and progress tests: results that must hold, and the shared fixtures.
#pragma once

#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "support/temp_env.hpp"

namespace jov::test {

// The value of a result, or (with a test failure naming the error) a default value.
template <class T>
T ok(core::Result<T> r) {
  if (!r) {
    ADD_FAILURE() << "unexpected error: " << r.error().message();
    return T{};
  }
  return std::move(*r);
}
inline void ok(core::Result<void> r) {
  if (!r) ADD_FAILURE() << "unexpected error: " << r.error().message();
}

}  // namespace jov::test
