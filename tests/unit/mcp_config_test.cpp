/*
 * Tests the MCP server configuration helpers against real files in a temporary project directory
 * and home directory. It covers where each scope's file lives, how upsert_mcp_server merges one
 * entry into existing JSON, how remove_mcp_server and list_mcp_server_names treat odd or broken
 * files, and what read_mcp_config returns for a missing file. Every test runs in the
 * McpConfigFiles fixture, which points HOME at the temporary home so that global writes stay
 * inside the tree. The expected texts pin the exact output: two-space indent, keys in sorted order
 * and numbers in shortest form.
 */
#include <gtest/gtest.h>

#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/host/mcp_config.hpp"
#include "support/temp_env.hpp"
#include "support/expect.hpp"

using namespace jov::core;
namespace fs = std::filesystem;
using Json = nlohmann::json;

using jov::test::is_ok;

namespace {

// A project directory and a home directory under a fresh temporary directory, with HOME pointing at the latter.
class McpConfigFiles : public ::testing::Test {
 protected:
  // Global-scope paths are expected under HOME, so HOME is set only after home_ exists and before
  // any test body runs.
  void SetUp() override {
    project_ = root_ / "project";
    home_ = root_ / "home";
    fs::create_directories(project_);
    fs::create_directories(home_);
    env_.set("HOME", home_.string());
  }
  // Places inputs and reads outputs for each scope on its own, without going through
  // mcp_config_path, so a wrong path from the module shows up as a mismatch.
  fs::path config(Scope scope) const {
    return scope == Scope::Local ? project_ / ".vscode" / "mcp.json" : home_ / ".vestrel" / "mcp-config.json";
  }
  static void put(const fs::path& path, const std::string& text) { jov::test::spill(path, text); }
  static std::string get(const fs::path& path) { return jov::test::slurp(path); }
  // Every upsert writes this same entry, so the expected texts differ only by the starting file.
  static Json http_entry() { return Json::parse(R"({"type": "http", "url": "https://mcp.example"})"); }

  jov::test::TempDir tmp_;
  jov::test::EnvGuard env_;
  // root_ is initialised from tmp_ in its member initializer, which works only because tmp_ is
  // declared first and members are built in declaration order.
  fs::path root_ = tmp_.path(), project_, home_;
};

const char* scope_name(Scope s) { return s == Scope::Local ? "local" : "global"; }

}  // namespace

// With "." as the project directory the local path stays relative, while the global one must come
// from HOME, which SetUp pointed at home_.
TEST_F(McpConfigFiles, PathsOfBothScopes) {
  EXPECT_EQ(mcp_config_path(Scope::Local, "."), fs::path("./.vscode/mcp.json"));
  EXPECT_EQ(mcp_config_path(Scope::Global, "."), home_ / ".vestrel" / "mcp-config.json");
}

TEST_F(McpConfigFiles, UpsertGivesTheWrittenFormOrLeavesTheFileAlone) {
  struct Case {
    Scope scope;
    const char* label;
    std::optional<std::string> before;  // none: no file
    std::optional<std::string> want;    // none: the call fails and the file stays as it was
    // Expected prefix of the error message, checked only when want is empty; for JSON failures
    // only the category is pinned because the parser's wording follows it.
    std::string error;
  };
  // A missing file gets the scope's own key (servers for Local, mcpServers for Global), an
  // existing file keeps whichever key it already uses, and mcpServers wins when both exist. The
  // value 1.50 comes back as 1.5 because the whole document is reparsed and written again.
  const std::vector<Case> cases = {
      {Scope::Local, "missing file", std::nullopt,
       R"({
  "servers": {
    "demo": {
      "type": "http",
      "url": "https://mcp.example"
    }
  }
})", ""},
      {Scope::Global, "missing file", std::nullopt,
       R"({
  "mcpServers": {
    "demo": {
      "type": "http",
      "url": "https://mcp.example"
    }
  }
})", ""},
      {Scope::Local, "empty file", "", std::nullopt, "json error: "},
      {Scope::Global, "empty file", "", std::nullopt, "json error: "},
      {Scope::Local, "servers is a list", R"({"servers": []})", std::nullopt,
       "io: `servers` field is not a JSON object"},
      {Scope::Global, "servers is a list", R"({"servers": []})", std::nullopt,
       "io: `servers` field is not a JSON object"},
      {Scope::Local, "root is not an object", "[1, 2]", std::nullopt, "io: MCP config root is not a JSON object"},
      {Scope::Local, "not valid JSON", R"({"servers": {"a": )", std::nullopt, "json error: "},
      // Other servers and other root members are kept; the entry of that name is replaced whole, members the
      // program never writes ("disabled") included.
      {Scope::Local, "populated file",
       R"({"servers": {"zeta": {"command": "z", "args": ["1"]},
                       "demo": {"type": "stdio", "command": "old", "args": ["x"], "disabled": true,
                                "env": {"OLD": "1"}}},
           "inputs": [{"type": "promptString", "id": "tok", "password": true}], "version": 1.50})",
       R"({
  "inputs": [
    {
      "id": "tok",
      "password": true,
      "type": "promptString"
    }
  ],
  "servers": {
    "demo": {
      "type": "http",
      "url": "https://mcp.example"
    },
    "zeta": {
      "args": [
        "1"
      ],
      "command": "z"
    }
  },
  "version": 1.5
})", ""},
      {Scope::Global, "populated file",
       R"({"theme": "dark", "mcpServers": {"other": {"url": "u", "type": "sse"}, "empty": {}}})",
       R"({
  "mcpServers": {
    "demo": {
      "type": "http",
      "url": "https://mcp.example"
    },
    "empty": {},
    "other": {
      "type": "sse",
      "url": "u"
    }
  },
  "theme": "dark"
})", ""},
      {Scope::Local, "local file using mcpServers keeps it", R"({"mcpServers": {"a": {}}})",
       R"({
  "mcpServers": {
    "a": {},
    "demo": {
      "type": "http",
      "url": "https://mcp.example"
    }
  }
})", ""},
      {Scope::Global, "global file using servers keeps it", R"({"servers": {}})",
       R"({
  "servers": {
    "demo": {
      "type": "http",
      "url": "https://mcp.example"
    }
  }
})", ""},
      {Scope::Local, "both keys: mcpServers wins", R"({"servers": {"s": {}}, "mcpServers": {}})",
       R"({
  "mcpServers": {
    "demo": {
      "type": "http",
      "url": "https://mcp.example"
    }
  },
  "servers": {
    "s": {}
  }
})", ""},
      {Scope::Local, "root without a servers member gets the scope's key", R"({"inputs": []})",
       R"({
  "inputs": [],
  "servers": {
    "demo": {
      "type": "http",
      "url": "https://mcp.example"
    }
  }
})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}: {}", scope_name(c.scope), c.label));
    fs::path file = config(c.scope);
    // Removing the parent directory, not only the file, also checks that upsert creates missing
    // directories, and it makes the directory count below start from nothing.
    fs::remove_all(file.parent_path());
    if (c.before) put(file, *c.before);
    auto result = upsert_mcp_server("demo", http_entry(), c.scope, project_);
    if (c.want) {
      ASSERT_TRUE(is_ok(result));
      EXPECT_EQ(get(file), *c.want);
      // Only the file itself: the temporary sibling was renamed into place.
      EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
      // Reading back through the module's own lister checks that the entry was written under the
      // key the lister looks for.
      auto names = list_mcp_server_names(c.scope, project_);
      ASSERT_TRUE(names);
      EXPECT_TRUE(std::ranges::find(*names, "demo") != names->end());
    } else {
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().message().starts_with(c.error)) << result.error().message();
      // Every error names the file it could not read.
      EXPECT_NE(result.error().message().find(file.lexically_normal().string()), std::string::npos)
          << result.error().message();
      // Every failing case supplies a starting file, so c.before holds a value here, and the file
      // must be byte-for-byte unchanged.
      EXPECT_EQ(get(file), *c.before);
    }
  }
}

TEST_F(McpConfigFiles, UpsertReplacesTheOldEntryWhole) {
  // The old values run from a bare string to objects with members the new entry lacks, and each
  // must disappear rather than be merged.
  const char* olds[] = {R"("stale")", R"({"command": "old", "extra": 1})", R"({"type": "stdio", "keep": [1]})"};
  for (const char* old : olds) {
    SCOPED_TRACE(old);
    // Doubled braces are fmt escapes, so the file reads {"servers": {"demo": <old>}}.
    put(config(Scope::Local), fmt::format(R"({{"servers": {{"demo": {}}}}})", old));
    ASSERT_TRUE(upsert_mcp_server("demo", http_entry(), Scope::Local, project_));
    EXPECT_EQ(Json::parse(get(config(Scope::Local)))["servers"]["demo"], http_entry());
  }
}

TEST_F(McpConfigFiles, UpsertRefusesUnreadableText) {
  struct Case { const char* label; std::string text; std::string error; };
  const std::vector<Case> cases = {
      {"not UTF-8", "{\"servers\": {\"a\xff\": {}}}", "io: "},
      {"nested too deeply", "{\"servers\": {}, \"x\": " + std::string(200, '[') + std::string(200, ']') + "}",
       "json error: {}: recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    put(config(Scope::Local), c.text);
    auto result = upsert_mcp_server("demo", http_entry(), Scope::Local, project_);
    ASSERT_FALSE(result);
    // fmt::runtime is needed because the pattern comes from the table, not a literal; its {}
    // becomes the config path, so the message must start with the file name.
    EXPECT_TRUE(result.error().message().starts_with(fmt::format(fmt::runtime(c.error), config(Scope::Local).string())))
        << result.error().message();
    EXPECT_EQ(get(config(Scope::Local)), c.text);
  }
}

TEST_F(McpConfigFiles, RemoveLeavesTheOtherEntriesUntouched) {
  for (Scope scope : {Scope::Local, Scope::Global}) {
    SCOPED_TRACE(scope_name(scope));
    // The key is taken from the module for each scope, so one template covers both scopes.
    std::string key(mcp_servers_key(scope));
    put(config(scope), fmt::format(R"({{"{}": {{"a": {{"command": "x", "extra": [1]}}, "demo": {{"url": "u"}},
                                       "b": {{}}}}, "inputs": []}})", key));
    // In the expected text "inputs" sorts before both "mcpServers" and "servers", so the same
    // layout holds whichever key is substituted.
    ASSERT_TRUE(remove_mcp_server("demo", scope, project_));
    EXPECT_EQ(get(config(scope)), fmt::format(R"({{
  "inputs": [],
  "{}": {{
    "a": {{
      "command": "x",
      "extra": [
        1
      ]
    }},
    "b": {{}}
  }}
}})", key));
  }
}

TEST_F(McpConfigFiles, RemoveEdgeCases) {
  struct Case {
    const char* label;
    std::optional<std::string> before;
    std::optional<std::string> after;  // none: no file afterwards
    bool ok;
  };
  // Unlike upsert, remove leaves a root or servers member that is not an object as it is and still
  // rewrites it in reformatted form. Only an empty file or invalid JSON fails, and then the file
  // stays as it was.
  const std::vector<Case> cases = {
      {"missing file stays missing", std::nullopt, std::nullopt, true},
      {"absent name still rewrites the file", R"({"servers":{"b":{},"a":{}}})", R"({
  "servers": {
    "a": {},
    "b": {}
  }
})", true},
      {"root that is not an object is written back", "[1,2]", "[\n  1,\n  2\n]", true},
      {"servers member that is not an object is kept", R"({"servers":[]})", "{\n  \"servers\": []\n}", true},
      {"empty file fails and stays", "", "", false},
      {"invalid JSON fails and stays", "{nope", "{nope", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Clearing .vscode lets the missing-file case check afterwards that remove created no
    // directory.
    fs::remove_all(project_ / ".vscode");
    if (c.before) put(config(Scope::Local), *c.before);
    auto result = remove_mcp_server("demo", Scope::Local, project_);
    EXPECT_EQ(result.has_value(), c.ok);
    if (!c.ok) {
      // Checking the variant with is<> pins the error category instead of its wording.
      EXPECT_TRUE(result.error().is<err::Json>());
    }
    if (c.after) {
      EXPECT_EQ(get(config(Scope::Local)), *c.after);
    } else {
      EXPECT_FALSE(fs::exists(project_ / ".vscode"));
    }
  }
}

TEST_F(McpConfigFiles, ListNames) {
  struct Case {
    const char* label;
    std::optional<std::string> text;
    std::vector<std::string> want;
    bool ok = true;
  };
  // Names come back in byte order: "B" (0x42) sorts before "a" (0x61) and the multi-byte é sorts
  // last. The member "a" is listed even though its value is 1. A servers member or root that is
  // not an object gives an empty list, not an error; only the empty file fails.
  const std::vector<Case> cases = {
      {"missing file", std::nullopt, {}},
      {"byte order", R"({"servers": {"b": {}, "B": {}, "a": 1, "é": {}}})", {"B", "a", "b", "é"}},
      {"mcpServers preferred", R"({"servers": {"s": {}}, "mcpServers": {"m": {}}})", {"m"}},
      {"servers is a list", R"({"servers": []})", {}},
      {"root is a list", R"([{"servers": {"x": {}}}])", {}},
      {"no servers member", R"({"inputs": {}})", {}},
      {"empty file", "", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(project_ / ".vscode");
    if (c.text) put(config(Scope::Local), *c.text);
    auto names = list_mcp_server_names(Scope::Local, project_);
    ASSERT_EQ(names.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*names, c.want);
    } else {
      EXPECT_TRUE(names.error().is<err::Json>());
    }
    // Listing must never create or delete the file.
    EXPECT_EQ(fs::exists(config(Scope::Local)), c.text.has_value());
  }
}

TEST_F(McpConfigFiles, ReadGivesTheFreshRootForAMissingFile) {
  // For a missing file the test expects a fresh document whose given key holds an empty object,
  // paired with that key.
  auto doc = read_mcp_config(config(Scope::Global), "mcpServers");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->first.dump(), R"({"mcpServers":{}})");
  EXPECT_EQ(doc->second, "mcpServers");
  // Reading has no side effect on disk: not even the parent directory is created.
  EXPECT_FALSE(fs::exists(home_ / ".vestrel"));
}
