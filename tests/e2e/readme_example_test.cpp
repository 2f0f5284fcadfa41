// The README's example jov.toml is what this build reads: the first `toml` block of its "Using jov" section, put in
// a project of its own, loads and lists without an error, and its docker server is started as the README says.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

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

// The example's `notes` tables (the last of its block), synced alone: the launch line written for the host is the
// one the README shows.
TEST(ReadmeExample, TheDockerServerStartsAsDescribed) {
  const std::string manifest = readme_example();
  const size_t notes = manifest.find("[mcps.notes]");
  ASSERT_NE(notes, std::string::npos) << manifest;
  jov::test::JovSandbox sandbox;
  sandbox.write_file("jov.toml", manifest.substr(notes));
  const jov::test::ProcessResult sync = sandbox.run({"sync"});
  ASSERT_EQ(sync.status, 0) << sync.err;
  const nlohmann::json server = nlohmann::json::parse(sandbox.read_file(".vscode/mcp.json"))["servers"]["notes"];
  EXPECT_EQ(server["args"], (nlohmann::json{"run", "--rm", "-i", "-e", "NOTES_TOKEN", "ghcr.io/acme/notes:1.4"}));
  EXPECT_EQ(server["env"], (nlohmann::json{{"NOTES_TOKEN", "${env:NOTES_TOKEN}"}}));
  std::string line = server["command"].get<std::string>();
  for (const auto& word : server["args"]) line += " " + word.get<std::string>();
  const std::string readme = jov::test::slurp(std::filesystem::path(JOV_SOURCE_DIR) / "README.md");
  EXPECT_NE(readme.find("`" + line + "`"), std::string::npos) << line;
}

}  // namespace
