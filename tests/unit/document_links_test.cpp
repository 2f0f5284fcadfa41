// Where a project's documents may be reached through symbolic links: only where every link of the project leads
// inside the project directory. Real links on disk, with a decoy outside the project that must stay as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/base/fs.hpp"
#include "support/expect.hpp"
#include "support/temp_env.hpp"

namespace jov::test {
namespace {

using core::project_document_destination;
using core::write_project_document;

// <root>/project is the project; <root>/home holds the decoy.
class DocumentLinks : public ::testing::Test {
 protected:
  TempDir dir_;
  fs::path root_ = fs::canonical(dir_.path());
  fs::path project_ = root_ / "project";
  fs::path home_ = root_ / "home";
  void SetUp() override {
    fs::create_directories(project_ / "shared");
    fs::create_directories(home_);
    spill(home_ / ".profile", "decoy\n");
  }
  void link(const fs::path& at, const fs::path& target) {
    fs::create_directories((project_ / at).parent_path());
    fs::create_directory_symlink(target, project_ / at);  // the same call makes file links on POSIX
  }
};

TEST_F(DocumentLinks, DestinationFollowsOnlyLinksThatStayInside) {
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> links;  // path in the project, link text
    std::string document;
    std::string landing;  // relative to the project; empty when refused
    std::string refused;  // the link named in the refusal
  } cases[] = {
      {"plain file", {}, "jov.lock", "jov.lock", ""},
      {"missing directory and file", {}, ".vscode/mcp.json", ".vscode/mcp.json", ""},
      {"file link inside", {{".vscode/mcp.json", "../shared/mcp.json"}}, ".vscode/mcp.json", "shared/mcp.json", ""},
      {"directory link inside", {{".vscode", "shared"}}, ".vscode/mcp.json", "shared/mcp.json", ""},
      {"chain ending inside", {{"jov.lock", "a"}, {"a", "shared/b"}}, "jov.lock", "shared/b", ""},
      {"absolute link inside", {{"jov.lock", "@/shared/lock"}}, "jov.lock", "shared/lock", ""},
      {"link to what does not exist yet", {{"jov.lock", "../home/.bash_login"}}, "jov.lock", "", "jov.lock"},
      {"link to an existing file", {{"jov.toml", "../home/.profile"}}, "jov.toml", "", "jov.toml"},
      {"absolute link outside", {{"jov.lock", "@/../home/.profile"}}, "jov.lock", "", "jov.lock"},
      {"directory link outside", {{".vscode", "../home"}}, ".vscode/mcp.json", "", ".vscode"},
      {"file link outside in a real directory", {{".vscode/mcp.json", "../../home/tool.json"}}, ".vscode/mcp.json",
       "", ".vscode/mcp.json"},
      {"chain leaving at its last step", {{"jov.lock", "shared/next"}, {"shared/next", "../../home/x"}}, "jov.lock",
       "", "jov.lock"},
      {"the project's own parent", {{"jov.lock", ".."}}, "jov.lock", "", "jov.lock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(project_);
    fs::create_directories(project_ / "shared");
    for (const auto& [at, text] : c.links) link(at, text.starts_with("@") ? (project_.string() + text.substr(1)) : text);

    auto got = project_document_destination(project_, c.document);
    if (c.refused.empty()) {
      ASSERT_TRUE(is_ok(got));
      EXPECT_EQ(*got, project_ / c.landing);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_NE(got.error().message().find("refusing to use " + (project_ / c.refused).string() +
                                           ": it is a symbolic link that leads outside the project directory"),
                std::string::npos)
          << got.error().message();
      // The same refusal stops a write, and the decoy stays as it was.
      auto written = write_project_document(project_, c.document, "hijacked\n");
      EXPECT_FALSE(written.has_value());
      EXPECT_EQ(slurp(home_ / ".profile"), "decoy\n");
      EXPECT_FALSE(fs::exists(home_ / ".bash_login"));
      EXPECT_FALSE(fs::exists(home_ / "tool.json"));
      EXPECT_FALSE(fs::exists(home_ / "mcp.json"));
      EXPECT_FALSE(fs::exists(root_ / "jov.lock"));
    }
  }
}

TEST_F(DocumentLinks, RefusalNamesTheLinkAsTheUserNamesIt) {
  link("jov.lock", "../home/.bash_login");
  const fs::path before = fs::current_path();
  fs::current_path(root_);
  auto from_above = project_document_destination(fs::path("project") / "jov.lock");
  fs::current_path(project_);
  auto from_inside = project_document_destination(fs::path("jov.lock"));
  fs::current_path(before);
  ASSERT_FALSE(from_above.has_value());
  EXPECT_EQ(from_above.error().message(),
            "io: refusing to use project/jov.lock: it is a symbolic link that leads outside the project directory (to " +
                (home_ / ".bash_login").string() + ")");
  ASSERT_FALSE(from_inside.has_value());
  EXPECT_TRUE(from_inside.error().message().starts_with("io: refusing to use jov.lock: ")) << from_inside.error().message();
}

TEST_F(DocumentLinks, WritesLandAtTheLinkDestinationInside) {
  link(".vscode/mcp.json", "../shared/mcp.json");
  link("jov.lock", "state/jov.lock");  // its directory does not exist yet
  spill(project_ / "shared/mcp.json", "{}");
  fs::permissions(project_ / "shared/mcp.json", fs::perms(0600));
  ok(write_project_document(project_, ".vscode/mcp.json", "{\"servers\": {}}"));
  ok(write_project_document(project_, "jov.lock", "version = 1\n"));
  EXPECT_TRUE(fs::is_symlink(project_ / ".vscode/mcp.json"));
  EXPECT_TRUE(fs::is_symlink(project_ / "jov.lock"));
  EXPECT_EQ(slurp(project_ / "shared/mcp.json"), "{\"servers\": {}}");
  EXPECT_EQ(fs::status(project_ / "shared/mcp.json").permissions(), fs::perms(0600));
  EXPECT_EQ(slurp(project_ / "state/jov.lock"), "version = 1\n");
}

// A loop leads nowhere: it is no way out of the project, and the loader reports the loop as it reads.
TEST_F(DocumentLinks, LinkLoopStaysInTheProject) {
  link("jov.lock", "a");
  link("a", "jov.lock");
  auto got = project_document_destination(project_, "jov.lock");
  ASSERT_TRUE(is_ok(got));
  EXPECT_EQ(got->parent_path(), project_);
}

}  // namespace
}  // namespace jov::test
