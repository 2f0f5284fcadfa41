// The README's example jov.toml is what this build reads: the first `toml` block of its "Using jov" section, put in
// a project of its own, loads and lists without an error.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/expect.hpp"
#include "support/process.hpp"

namespace {

std::string readme_example() {
  const std::string readme = jov::test::slurp(std::filesystem::path(JOV_SOURCE_DIR) / "README.md");
  const size_t section = readme.find("## Using jov");
  if (section == std::string::npos) return {};
  const size_t open = readme.find("```toml\n", section);
  if (open == std::string::npos) return {};
  const size_t start = open + 8;
  const size_t close = readme.find("```", start);
  return close == std::string::npos ? std::string() : readme.substr(start, close - start);
}

TEST(ReadmeExample, TheExampleManifestLoads) {
  const std::string manifest = readme_example();
  ASSERT_FALSE(manifest.empty()) << "no toml block in the README's \"Using jov\" section";
  jov::test::JovSandbox sandbox;
  sandbox.write_file("jov.toml", manifest);
  jov::test::ProcessResult list = sandbox.run({"list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.err.find("Error"), std::string::npos) << list.err;
  jov::test::ProcessResult check = sandbox.run({"lock", "--check"});
  EXPECT_EQ(check.err.find("jov.toml"), std::string::npos) << check.err;
}

}  // namespace
