// What test expectations share: a check of a Result that shows the error's message when it fails, gtest's
// printing of CoreError, and names of parameterised cases taken from what each case says it is.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/error.hpp"

namespace jov::core {
// Failed expectations on a CoreError print its message and its debug form.
void PrintTo(const CoreError& error, std::ostream* os);
}  // namespace jov::core

namespace jov::test {

// For ASSERT_TRUE/EXPECT_TRUE: success when the result holds a value; otherwise a failure that names the error.
template <class T>
::testing::AssertionResult is_ok(const core::Result<T>& result) {
  if (result.has_value()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "unexpected error: " << result.error().message();
}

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

// "kind table is a string" -> "KindTableIsAString": a case's own description as its test name.
std::string case_name(std::string_view what);

// The name generator of suites whose cases carry a `what` text.
struct NameFromWhat {
  template <class P>
  std::string operator()(const ::testing::TestParamInfo<P>& info) const {
    return case_name(info.param.what);
  }
};

}  // namespace jov::test
