/*
 * Checks render_mcp_server_entry, which turns a lockfile record's MCP transport and environment
 * list into the JSON entry stored under the server's name. Records come from mcp_record with a
 * fixed name and kind, and lit and var build environment specs whose values are literal text or a
 * reference to another variable. Entries are compared through dump(2), so the keys appear in
 * sorted order with exact indentation. A nullptr expectation means no entry at all.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/host/mcp_entry.hpp"

using namespace jov::core;

namespace {

// lit values are written as given; var values are expected to render as ${env:NAME} and never be
// expanded.
EnvSpec lit(std::string key, std::string text) { return {std::move(key), {EnvValue::Type::Literal, std::move(text)}}; }
EnvSpec var(std::string key, std::string name) { return {std::move(key), {EnvValue::Type::FromEnv, std::move(name)}}; }

// bin_path matters only for the binary transport; the other cases leave it empty.
LockfileRecord mcp_record(std::optional<McpTransport> transport, std::vector<EnvSpec> env = {},
                          std::optional<std::filesystem::path> bin_path = std::nullopt) {
  LockfileRecord record;
  record.name = "demo";
  record.kind = AssetKind::Mcp;
  record.entry.transport = std::move(transport);
  record.entry.env = std::move(env);
  record.bin_path = std::move(bin_path);
  return record;
}

struct EntryCase {
  const char* label;
  LockfileRecord record;
  const char* want;  // the entry as written into the configuration file; nullptr for no entry
};

}  // namespace

TEST(McpServerEntry, EveryTransportRendersItsExactEntry) {
  // The http and sse entries carry env only when variables are given, while every stdio entry has
  // env, even an empty one. npx uses -y, then --package, the package and the entrypoint if there
  // is one, otherwise the package alone. uvx uses --from, the package and the entrypoint, or just
  // the package. Docker names each distinct key once with -e; NOTES_TOKEN appears twice, gets one
  // -e, and its later literal value wins.
  const std::vector<EntryCase> cases = {
      {"http without env has only type and url", mcp_record(McpHttp{"https://mcp.example/api"}),
       R"({
  "type": "http",
  "url": "https://mcp.example/api"
})"},
      {"http with env", mcp_record(McpHttp{"https://mcp.example/api"}, {var("TOKEN", "MY_TOKEN")}),
       R"({
  "env": {
    "TOKEN": "${env:MY_TOKEN}"
  },
  "type": "http",
  "url": "https://mcp.example/api"
})"},
      {"sse", mcp_record(McpSse{"https://mcp.example/sse"}),
       R"({
  "type": "sse",
  "url": "https://mcp.example/sse"
})"},
      {"npx with entrypoint", mcp_record(McpNpx{"@acme/tools", "acme-mcp", {"--port", "3"}}, {lit("MODE", "fast")}),
       R"({
  "args": [
    "-y",
    "--package",
    "@acme/tools",
    "acme-mcp",
    "--port",
    "3"
  ],
  "command": "npx",
  "env": {
    "MODE": "fast"
  },
  "type": "stdio"
})"},
      {"npx without entrypoint or env keeps an empty env", mcp_record(McpNpx{"P", std::nullopt, {"A"}}),
       R"({
  "args": [
    "-y",
    "P",
    "A"
  ],
  "command": "npx",
  "env": {},
  "type": "stdio"
})"},
      {"uvx with entrypoint", mcp_record(McpUvx{"mcp-git", "mcp-git-server", {}}),
       R"({
  "args": [
    "--from",
    "mcp-git",
    "mcp-git-server"
  ],
  "command": "uvx",
  "env": {},
  "type": "stdio"
})"},
      {"uvx without entrypoint", mcp_record(McpUvx{"mcp-git==1.2", std::nullopt, {"--repo", "."}}),
       R"({
  "args": [
    "mcp-git==1.2",
    "--repo",
    "."
  ],
  "command": "uvx",
  "env": {},
  "type": "stdio"
})"},
      {"docker", mcp_record(McpDocker{"ghcr.io/acme/mcp:1.0", {"--read-only"}}),
       R"({
  "args": [
    "run",
    "--rm",
    "-i",
    "ghcr.io/acme/mcp:1.0",
    "--read-only"
  ],
  "command": "docker",
  "env": {},
  "type": "stdio"
})"},
      // The container gets no variable the docker client does not pass on: each is named with -e, in the entry
      // order and once, before the image; the values stay in "env", out of the launch line.
      {"docker passes each variable into the container by name",
       mcp_record(McpDocker{"img:1", {"--read-only"}},
                  {var("NOTES_TOKEN", "NOTES_TOKEN"), lit("B_MODE", "fast"), lit("NOTES_TOKEN", "literal")}),
       R"({
  "args": [
    "run",
    "--rm",
    "-i",
    "-e",
    "NOTES_TOKEN",
    "-e",
    "B_MODE",
    "img:1",
    "--read-only"
  ],
  "command": "docker",
  "env": {
    "B_MODE": "fast",
    "NOTES_TOKEN": "literal"
  },
  "type": "stdio"
})"},
      {"binary runs the resolved bin_path, not url or bin",
       mcp_record(McpBinary{"https://example/r.tar.gz", "tool", {"serve"}}, {}, "/cache/bin/tool"),
       R"({
  "args": [
    "serve"
  ],
  "command": "/cache/bin/tool",
  "env": {},
  "type": "stdio"
})"},
      {"binary without bin_path gives nothing", mcp_record(McpBinary{"https://example/r.tar.gz", "tool", {}}),
       nullptr},
      {"path with invalid UTF-8 replaced", mcp_record(McpPath{"./bin/se\xffrver", {"-v"}}),
       R"({
  "args": [
    "-v"
  ],
  "command": "./bin/se)"
       "\xEF\xBF\xBD"
       R"(rver",
  "env": {},
  "type": "stdio"
})"},
      {"script with args runs its command directly", mcp_record(McpScript{"./run.sh", {"--stdio"}}),
       R"({
  "args": [
    "--stdio"
  ],
  "command": "./run.sh",
  "env": {},
  "type": "stdio"
})"},
      {"script without args runs through sh -c", mcp_record(McpScript{"node server.js | tee log", {}}),
       R"({
  "args": [
    "-c",
    "node server.js | tee log"
  ],
  "command": "sh",
  "env": {},
  "type": "stdio"
})"},
      {"no transport gives nothing", mcp_record(std::nullopt, {lit("A", "1")}), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // An empty optional stands for a record that cannot be launched: one with no transport, or a
    // binary transport without a resolved bin_path.
    auto entry = render_mcp_server_entry(c.record);
    if (c.want == nullptr) {
      EXPECT_FALSE(entry.has_value());
      continue;
    }
    ASSERT_TRUE(entry.has_value());
    // Comparing the dumped text, not the JSON value, also pins key order and indentation.
    EXPECT_EQ(entry->dump(2), c.want);
  }
}

TEST(McpServerEntry, EnvironmentIsSortedByKeyAndTheLaterDuplicateWins) {
  // The key "a" appears twice; the expected env holds "second", so the later spec replaces the
  // earlier one.
  auto entry = render_mcp_server_entry(
      mcp_record(McpDocker{"img", {}},
                 {lit("b", "1"), var("Z", "HOME"), lit("a", "first"), lit("a", "second"), lit("\xc3\xa9", "x")}));
  ASSERT_TRUE(entry);
  // Byte order: upper case before lower case, non-ASCII last; a variable is never expanded.
  EXPECT_EQ((*entry)["env"].dump(), R"({"Z":"${env:HOME}","a":"second","b":"1","é":"x"})");
}

TEST(McpServerEntry, TextsAreUsedExactlyAsStored) {
  // The quotes, the $HOME and the spaces must reach sh -c untouched.
  auto entry = render_mcp_server_entry(mcp_record(McpScript{"echo $HOME \"quoted\" 'x'", {}}));
  ASSERT_TRUE(entry);
  // args[0] is "-c", so index 1 is the script text.
  EXPECT_EQ((*entry)["args"][1].get<std::string>(), "echo $HOME \"quoted\" 'x'");
}
