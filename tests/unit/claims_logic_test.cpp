// Claim checks and the refresh of the machine-wide claims after a project's lock changed.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "core/project/claims.hpp"
#include "core/project/lockfile.hpp"
#include "core/base/paths.hpp"
#include "support/temp_env.hpp"

using namespace jov::core;
namespace fs = std::filesystem;

namespace {

// Each test gets its own temporary directory as project root. tmp_ must stay declared before
// root_, since root_ is initialised from tmp_.path() in declaration order.
class ClaimsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // fs::canonical resolves symlinks and needs the directory to exist, so me_ equals what
    // project_claim_id yields; expected issue texts and refreshed claimants are compared against
    // it.
    me_ = to_portable_path_string(fs::canonical(root_));
  }

  // Fixed default revision, hash and resolved time make two calls with the same arguments give
  // records that match and compare equal; passing another rev or hash forces a mismatch.
  static LockfileRecord rec(std::string name, AssetKind kind, Scope scope, std::string rev = "r1",
                            std::string hash = "sha256:h1") {
    LockfileRecord r;
    r.name = std::move(name);
    r.kind = kind;
    r.scope = scope;
    r.entry.scope = scope;
    r.rev = std::move(rev);
    r.hash = std::move(hash);
    r.resolved = UtcTime{1700000000, 0};
    return r;
  }
  static GlobalClaimRecord claim(std::string by, LockfileRecord r) { return {std::move(by), std::move(r)}; }

  jov::test::TempDir tmp_;
  fs::path root_ = tmp_.path();
  std::string me_;
};

// Joins each issue as "name: text" so a whole ordered list of issues can be compared in one
// assertion.
std::vector<std::string> issue_texts(const std::vector<ClaimIssue>& issues) {
  std::vector<std::string> out;
  for (const auto& i : issues) out.push_back(claim_issue_record(i).name + ": " + claim_issue_text(i));
  return out;
}

}  // namespace

// A trailing "." and an empty component still resolve to the canonical root; a directory that does
// not exist gives an Io error instead of a lexical path.
TEST_F(ClaimsFixture, ProjectIdentityIsTheCanonicalRoot) {
  auto id = project_claim_id(root_ / "." / "");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, me_);
  auto missing = project_claim_id(root_ / "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<err::Io>());
}

// One case per lock record. "mine" is claimed by this project with equal revision and hash, so it
// yields nothing; a trailing slash on the claimant still counts as this project. "theirs" belongs
// to another project. "differs" and "stale-own" record another revision, and that is reported even
// for this project's own claim. "missing", and "a" whose claim has another kind, have no claim.
// "local" is skipped as Local scope. Issues come in lock order and quote the claim's revision and
// hash.
TEST_F(ClaimsFixture, CheckReportsOneIssuePerGlobalRecord) {
  LockfileDocument lock;
  lock.of(AssetKind::Skill) = {rec("mine", AssetKind::Skill, Scope::Global),
                               rec("theirs", AssetKind::Skill, Scope::Global),
                               rec("differs", AssetKind::Skill, Scope::Global),
                               rec("stale-own", AssetKind::Skill, Scope::Global, "r2"),
                               rec("missing", AssetKind::Skill, Scope::Global),
                               rec("local", AssetKind::Skill, Scope::Local)};
  lock.of(AssetKind::Agent) = {rec("a", AssetKind::Agent, Scope::Global)};
  GlobalLockfileDocument claims;
  claims.claims = {claim(me_ + "/", rec("mine", AssetKind::Skill, Scope::Global)),
                   claim("/other/B", rec("theirs", AssetKind::Skill, Scope::Global)),
                   claim("/other/B", rec("differs", AssetKind::Skill, Scope::Global, "r9", "sha256:h9")),
                   claim(me_, rec("stale-own", AssetKind::Skill, Scope::Global, "r1")),
                   claim("/other/B", rec("a", AssetKind::Skill, Scope::Global))};  // another kind: no match
  auto issues = check_global_claims(lock, claims, root_);
  ASSERT_TRUE(issues);
  std::vector<std::string> want = {
      "theirs: machine-local claim currently belongs to /other/B",
      "differs: machine-local claim from /other/B records revision r9 with hash sha256:h9",
      "stale-own: machine-local claim from " + me_ + " records revision r1 with hash sha256:h1",
      "missing: missing machine-local claim in ~/.vestrel/jov.lock",
      "a: missing machine-local claim in ~/.vestrel/jov.lock",
  };
  EXPECT_EQ(issue_texts(*issues), want);

  // With only Local records nothing is checked, so an empty claims document gives no issues; a
  // root that does not exist makes the whole check fail.
  GlobalLockfileDocument empty;
  LockfileDocument locals;
  locals.of(AssetKind::Hook) = {rec("h", AssetKind::Hook, Scope::Local)};
  EXPECT_TRUE(check_global_claims(locals, empty, root_)->empty());
  EXPECT_FALSE(check_global_claims(lock, claims, root_ / "nope"));
}

// claim_matches_record ignores files and resolved time, while scope, revision, hash and kind must
// all agree; an empty revision differs from "r1".
TEST_F(ClaimsFixture, ClaimMatchingUsesNameKindScopeRevHash) {
  GlobalClaimRecord c = claim("/x", rec("s", AssetKind::Skill, Scope::Global));
  struct Case { const char* label; std::function<void(LockfileRecord&)> change; bool match; };
  const Case cases[] = {
      {"same", [](auto&) {}, true},
      {"other files and time", [](auto& r) { r.files = {{"f", "1", false}}; r.resolved = UtcTime{1, 1}; }, true},
      {"scope", [](auto& r) { r.scope = Scope::Local; }, false},
      {"rev", [](auto& r) { r.rev = ""; }, false},
      {"hash", [](auto& r) { r.hash = "sha256:h2"; }, false},
      {"kind", [](auto& r) { r.kind = AssetKind::Agent; }, false},
  };
  for (const auto& cs : cases) {
    LockfileRecord r = rec("s", AssetKind::Skill, Scope::Global);
    cs.change(r);
    EXPECT_EQ(claim_matches_record(c, r), cs.match) << cs.label;
  }
  GlobalLockfileDocument doc;
  doc.claims = {claim("/a", rec("s", AssetKind::Agent, Scope::Global)), claim("/b", rec("s", AssetKind::Skill, Scope::Local)),
                claim("/c", rec("s", AssetKind::Skill, Scope::Global))};
  // Three claims share the name "s", and the test expects "/b": the Local claim listed before
  // "/c". So find_claim looks up by name and kind without the scope and takes the first hit,
  // unlike claim_matches_record.
  const GlobalClaimRecord* found = find_claim(doc, rec("s", AssetKind::Skill, Scope::Global));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->claimed_by, "/b");
  EXPECT_EQ(find_claim(doc, rec("t", AssetKind::Skill, Scope::Global)), nullptr);
}

// The foreign Skill claim on "s" passes to this project, and this project's old Agent claim "gone"
// (claimant with "//") is dropped since the lock lacks it. The Local record "l" gets no claim,
// while foreign claims on other records stay. Output is sorted by kind name (agent, mcp, skill,
// workflow), then record name, then claimant, so /z/A precedes /z/C.
TEST_F(ClaimsFixture, RefreshTakesOverAndSorts) {
  LockfileDocument lock;
  lock.of(AssetKind::Skill) = {rec("s", AssetKind::Skill, Scope::Global), rec("l", AssetKind::Skill, Scope::Local)};
  lock.of(AssetKind::Workflow) = {rec("w", AssetKind::Workflow, Scope::Global)};
  GlobalLockfileDocument old;
  old.version = 7;
  old.generated = UtcTime{100, 0};
  old.claims = {claim("/z/B", rec("s", AssetKind::Skill, Scope::Global)),        // taken over
                claim(me_ + "//", rec("gone", AssetKind::Agent, Scope::Global)),  // this project's old claim
                claim("/z/C", rec("x", AssetKind::Mcp, Scope::Global)),
                claim("/z/A", rec("x", AssetKind::Mcp, Scope::Global)),
                claim("/z/B", rec("s", AssetKind::Agent, Scope::Global))};
  auto out = refresh_global_claims(lock, old, root_);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->version, 7);
  EXPECT_NE(out->generated, old.generated);
  std::vector<std::string> got;
  for (const auto& c : out->claims) got.push_back(std::string(fmt_asset_kind(c.record.kind)) + " " + c.record.name + " " + c.claimed_by);
  std::vector<std::string> want = {"agent s /z/B", "mcp x /z/A", "mcp x /z/C", "skill s " + me_, "workflow w " + me_};
  EXPECT_EQ(got, want);

  // A second refresh changes nothing, the generated time included.
  auto again = refresh_global_claims(lock, *out, root_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->generated, out->generated);
  EXPECT_TRUE(claim_lists_equal(again->claims, out->claims));
  // Identical documents do not differ, but the refreshed one differs from the original because its
  // claims changed.
  EXPECT_FALSE(global_lockfile_differs(*again, *out));
  EXPECT_TRUE(global_lockfile_differs(*out, old));
}

// The lock's only record is Local, so this project's Global claim on "l" is dropped and nothing is
// added; the two foreign claims stay, re-sorted by name so "a" precedes "b".
TEST_F(ClaimsFixture, RefreshWithoutGlobalRecordsDropsOnlyOwnClaims) {
  LockfileDocument lock;
  lock.of(AssetKind::Skill) = {rec("l", AssetKind::Skill, Scope::Local)};
  GlobalLockfileDocument old;
  old.claims = {claim("/p/B", rec("b", AssetKind::Skill, Scope::Global)),
                claim(me_, rec("l", AssetKind::Skill, Scope::Global)),
                claim("/p/A", rec("a", AssetKind::Skill, Scope::Global))};
  auto out = refresh_global_claims(lock, old, root_);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->claims.size(), 2u);
  EXPECT_EQ(out->claims[0].record.name, "a");
  EXPECT_EQ(out->claims[1].record.name, "b");
}

// Comparison is element by element in order: a trailing slash on the claimant is ignored, but a
// single nanosecond of resolved time, the order of env entries, the order of claims or the list
// length each make the lists unequal.
TEST(ClaimListsEqual, FieldByFieldInOrder) {
  LockfileRecord r;
  r.name = "s";
  r.kind = AssetKind::Skill;
  r.resolved = UtcTime{5, 0};
  r.entry.env = {{"A", {}}, {"B", {}}};
  std::vector<GlobalClaimRecord> a = {{"/p/x", r}, {"/p/y", r}};
  struct Case { const char* label; std::function<void(std::vector<GlobalClaimRecord>&)> change; bool equal; };
  const Case cases[] = {
      {"same", [](auto&) {}, true},
      {"claimant with trailing slash", [](auto& v) { v[0].claimed_by = "/p/x/"; }, true},
      {"one nanosecond", [](auto& v) { v[1].record.resolved.nanos = 1; }, false},
      {"env order", [](auto& v) { std::swap(v[0].record.entry.env[0], v[0].record.entry.env[1]); }, false},
      {"order of claims", [](auto& v) { std::swap(v[0], v[1]); }, false},
      {"length", [](auto& v) { v.pop_back(); }, false},
  };
  for (const auto& c : cases) {
    auto b = a;
    c.change(b);
    EXPECT_EQ(claim_lists_equal(a, b), c.equal) << c.label;
  }
}
