// The unit tests write what jov writes into its state directory (the kept place, run records, the record of what jov
// installed) into a directory of their own, never into the state directory of the user who runs them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "support/temp_env.hpp"

namespace {

class PrivateStateHome : public ::testing::Environment {
 public:
  void SetUp() override {
    // A death test's process runs its test again from the start, in the environment the test gave it: it keeps it.
    if (std::getenv("JOV_TEST_PRIVATE_STATE") != nullptr) return;
    dir_ = std::make_unique<jov::test::TempDir>();
    ::setenv("XDG_STATE_HOME", (dir_->path() / "state").c_str(), 1);
    ::setenv("JOV_TEST_PRIVATE_STATE", "1", 1);
  }
  void TearDown() override { dir_.reset(); }

 private:
  std::unique_ptr<jov::test::TempDir> dir_;
};

[[maybe_unused]] ::testing::Environment* const kPrivateStateHome =
    ::testing::AddGlobalTestEnvironment(new PrivateStateHome);

}  // namespace
