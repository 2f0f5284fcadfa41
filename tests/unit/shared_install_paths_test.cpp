// Which recorded paths of two assets meet on disk: the separators and "." pieces the install ignores, a file where
// another asset needs a directory, and what never meets (another scope, another kind, one asset's own paths).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/resolve/shared_install_paths.hpp"
#include "support/expect.hpp"

using namespace jov::core;
using jov::test::NameFromWhat;

namespace {

// Builds one lockfile record for the table. The entry's scope is copied from the record's scope,
// and its path is "src/" plus the name. Each given file becomes a LockfileFileEntry holding its
// path, an empty optional and false. The file strings are moved out of the by-value vector, so the
// caller's list is left untouched.
LockfileRecord record(AssetKind kind, std::string name, Scope scope, std::vector<std::string> files) {
  LockfileRecord r;
  r.name = std::move(name);
  r.kind = kind;
  r.scope = scope;
  r.entry.scope = scope;
  r.entry.path = "src/" + r.name;
  for (auto& f : files) r.files.push_back(LockfileFileEntry{std::move(f), std::nullopt, false});
  return r;
}

// what becomes the test's name through NameFromWhat. An empty error means the check must succeed;
// any other value is the exact message expected.
struct Case {
  std::string what;
  std::vector<LockfileRecord> records;
  std::string error;  // empty: no clash
};

class SharedInstallPaths : public ::testing::TestWithParam<Case> {};

TEST_P(SharedInstallPaths, RefusesExactlyThePathsThatMeetOnDisk) {
  const Case& c = GetParam();
  LockfileDocument document;
  // Each record is filed under its own kind, so within one kind the document keeps the Case's
  // order. That order decides which asset the message names as the source.
  for (const LockfileRecord& r : c.records) document.of(r.kind).push_back(r);
  // "p" is the root that starts every expected install path, as in p/.tarnel/agents/x.md.
  auto checked = check_shared_install_paths(document, "p");
  if (c.error.empty()) {
    EXPECT_TRUE(jov::test::is_ok(checked));
  } else {
    // ASSERT stops the test here, so error() is never read from a successful result.
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), c.error);
  }
}

constexpr auto A = AssetKind::Agent;
constexpr auto L = Scope::Local;

// The messages show "d//x.md", "./d/./x.md" and "d\\x.md" all meeting at d/x.md. x.md and
// x.md.d/y.md do not meet, because paths are compared piece by piece and not as text prefixes. The
// last rows clash in nothing: different scopes, different kinds, one asset's own two spellings,
// and MCP records with equal file names.
INSTANTIATE_TEST_SUITE_P(
    Paths, SharedInstallPaths,
    ::testing::Values(
        Case{"one file name", {record(A, "a", L, {"x.md"}), record(A, "b", L, {"x.md"})},
             "invalid asset source `b`: agent `a` and agent `b` would both be installed at p/.tarnel/agents/x.md"},
        Case{"a dot piece and doubled separators",
             {record(A, "a", L, {"d//x.md"}), record(A, "b", L, {"./d/./x.md"})},
             "invalid asset source `b`: agent `a` and agent `b` would both be installed at p/.tarnel/agents/d/x.md"},
        Case{"a backslash separates as a slash does",
             {record(A, "a", L, {"d\\x.md"}), record(A, "b", L, {"d/x.md"})},
             "invalid asset source `b`: agent `a` and agent `b` would both be installed at p/.tarnel/agents/d/x.md"},
        Case{"a file where the other needs a directory",
             {record(A, "a", L, {"y.md", "d/x.md/z.md"}), record(A, "b", L, {"d/x.md"})},
             "invalid asset source `a`: agent `b` and agent `a` would be installed at p/.tarnel/agents/d/x.md and "
             "p/.tarnel/agents/d/x.md/z.md: p/.tarnel/agents/d/x.md can't be a file and a directory at once"},
        Case{"names that only share a prefix", {record(A, "a", L, {"x.md"}), record(A, "b", L, {"x.md.d/y.md"})}, ""},
        Case{"two scopes", {record(A, "a", L, {"x.md"}), record(A, "b", Scope::Global, {"x.md"})}, ""},
        Case{"two kinds", {record(A, "a", L, {"x.md"}), record(AssetKind::Workflow, "b", L, {"x.md"})}, ""},
        Case{"one asset's own paths", {record(A, "a", L, {"x.md", "./x.md"})}, ""},
        Case{"MCP servers install no files",
             {record(AssetKind::Mcp, "a", L, {"x.json"}), record(AssetKind::Mcp, "b", L, {"x.json"})}, ""}),
    NameFromWhat{});

// The check of one asset being added: its clashes with the others, never two others that meet already.
TEST(SharedInstallPathsOf, OnlyTheNamedAssetsClashesCount) {
  LockfileDocument document;
  document.of(A).push_back(record(A, "new", L, {"n/x.md"}));
  document.of(A).push_back(record(A, "old1", L, {"o.md"}));
  document.of(A).push_back(record(A, "old2", L, {"o.md"}));
  // old1 and old2 both install o.md, yet the check of "new" passes, because a clash between two
  // other assets is not counted.
  EXPECT_TRUE(jov::test::is_ok(check_shared_install_paths_of(document, A, "new", L, "p")));

  // old3 installs a file at n, where new needs n to be a directory for n/x.md.
  document.of(A).push_back(record(A, "old3", L, {"n"}));
  auto clash = check_shared_install_paths_of(document, A, "new", L, "p");
  ASSERT_FALSE(clash);
  // The asset being added is named second, though it comes first in the document.
  EXPECT_EQ(clash.error().message(),
            "invalid asset source `new`: agent `old3` and agent `new` would be installed at p/.tarnel/agents/n and "
            "p/.tarnel/agents/n/x.md: p/.tarnel/agents/n can't be a file and a directory at once");
  // Asking under Global finds no clash; every record here is Local.
  EXPECT_TRUE(jov::test::is_ok(check_shared_install_paths_of(document, A, "new", Scope::Global, "p")));
}

}  // namespace
