#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/resolve/license.hpp"
#include "core/base/log.hpp"
#include "support/temp_env.hpp"
#include "support/expect.hpp"

using namespace jov::core;
using jov::test::slurp;
using jov::test::TempDir;
namespace fs = std::filesystem;

using jov::test::is_ok;

namespace {

LockfileRecord record_with(std::optional<std::string> spdx, AssetKind kind = AssetKind::Skill) {
  LockfileRecord r;
  r.name = "foo";
  r.kind = kind;
  if (spdx) r.license = LicenseInfo{*spdx, std::nullopt, true};
  return r;
}

// Allowed entries are passed raw, so the cases can show that blanks and letter case in the list
// are ignored: " mit " still allows MIT.
Settings policy(LicensePolicy p, std::vector<std::string> allowed = {}) {
  Settings s;
  s.license_policy = p;
  s.allowed_licenses = std::move(allowed);
  return s;
}

}  // namespace

// Only the first ten lines are searched for a marker. A marker's value is the rest of its line
// with the trailing CR dropped, and its flag is true. When no marker is found, title phrases
// decide and the flag is false. The blank lowercase marker in the second case yields nothing, so
// the marker on the next line wins.
TEST(LicenseDetect, MarkersAndPhrases) {
  struct Case {
    std::string text;
    DetectedSpdx want;
  };
  const std::vector<Case> cases = {
      {"line1\nline2\n// SPDX-License-Identifier: MIT OR Apache-2.0\n", {"MIT OR Apache-2.0", true}},
      {"spdx-license-identifier:   \nSPDX-License-Identifier: BSD-3-Clause\r\n", {"BSD-3-Clause", true}},
      {"/* SPDX-License-Identifier: MIT */", {"MIT */", true}},
      // A marker on the eleventh line is not seen; the title phrase decides.
      {"1\n2\n3\n4\n5\n6\n7\n8\n9\n10\nSPDX-License-Identifier: ISC\nThe MIT License", {"MIT", false}},
      {"We permit license holders", {"MIT", false}},
      {"Apache License\nVersion 2.0, January 2004", {"Apache-2.0", false}},
      {"GNU AFFERO GENERAL PUBLIC LICENSE Version 3", {"AGPL-3.0-only", false}},
      {"GNU Lesser General Public License version 3", {"LGPL-3.0-only", false}},
      {"GNU Lesser General Public License version 2.1", {"LGPL-2.1-only", false}},
      {"GNU General Public License\nVersion 3 or Version 2", {"GPL-3.0-only", false}},
      {"GNU General Public License version 2", {"GPL-2.0-only", false}},
      {"Mozilla Public License 2.0", {"MPL-2.0", false}},
      {"All rights reserved.", {"UNKNOWN", false}},
      {"", {"UNKNOWN", false}},
  };
  // Each case streams its own text, so a failing row names its input instead of only its position
  // in the table.
  for (const auto& c : cases) EXPECT_EQ(detect_spdx_from_text(c.text), c.want) << c.text;
}

// Normalization trims surrounding blanks but keeps letter case ("apache-2.0" stays lowercase).
// Blank input and NoAssertion, written here in mixed case, give nullopt.
TEST(LicenseDetect, NormalizeSpdxId) {
  EXPECT_EQ(normalize_spdx_id("  MIT "), "MIT");
  EXPECT_EQ(normalize_spdx_id("NoAssertion"), std::nullopt);
  EXPECT_EQ(normalize_spdx_id("   "), std::nullopt);
  EXPECT_EQ(normalize_spdx_id("apache-2.0"), "apache-2.0");
}

TEST(LicenseExpression, TokensAndCopyleft) {
  // Tokens come out upper-cased and split at parentheses, OR/AND in any case, and commas. A
  // trailing + is stripped, and WITH itself is dropped while the exception name after it stays. So
  // this expression gives five tokens, with GPL-2.0+ becoming GPL-2.0 and x becoming X.
  EXPECT_EQ(spdx_expression_tokens("(MIT or GPL-2.0+) AND Apache-2.0,bsd WITH x"),
            (std::vector<std::string>{"MIT", "GPL-2.0", "APACHE-2.0", "BSD", "X"}));
  // Parentheses and blanks alone leave no token at all.
  EXPECT_TRUE(spdx_expression_tokens(" ( ) ").empty());
  struct Case {
    std::string spdx;
    bool copyleft;
  };
  // An expression counts as copyleft when any alternative is copyleft, so MIT OR CDDL-1.0 does.
  // Weak copyleft such as LGPL and MPL counts, ids match in any case (epl-2.0), and a LicenseRef-
  // id counts. UNKNOWN does not count.
  const std::vector<Case> cases = {{"LGPL-2.1-only", true}, {"MPL-2.0", true},       {"MIT", false},
                                   {"UNKNOWN", false},      {"LicenseRef-Replaced", true}, {"epl-2.0", true},
                                   {"MIT OR CDDL-1.0", true}, {"Apache-2.0", false}};
  for (const auto& c : cases) EXPECT_EQ(is_copyleft_expression(c.spdx), c.copyleft) << c.spdx;
}

// AllowAll and WarnCopyleft pass even GPL. DenyCopyleft refuses what is_copyleft_expression flags,
// but lets UNKNOWN and an unset licence through. AllowList matches normalized list entries against
// the expression and passes an unset licence. An empty or blank-only list refuses any set licence,
// and UNKNOWN passes only when it is listed. The + is stripped before the match, so GPL-2.0 allows
// GPL-2.0+ while the entry GPL-2.0+ matches nothing.
TEST(LicensePolicyCheck, Decisions) {
  struct Case {
    LicensePolicy policy;
    std::vector<std::string> allowed;
    std::optional<std::string> spdx;
    bool passes;
  };
  const std::vector<Case> cases = {
      {LicensePolicy::AllowAll, {}, "GPL-3.0-only", true},
      {LicensePolicy::WarnCopyleft, {}, "GPL-3.0-only", true},
      {LicensePolicy::DenyCopyleft, {}, "LGPL-2.1-only", false},
      {LicensePolicy::DenyCopyleft, {}, "MPL-2.0", false},
      {LicensePolicy::DenyCopyleft, {}, "MIT", true},
      {LicensePolicy::DenyCopyleft, {}, "UNKNOWN", true},
      {LicensePolicy::DenyCopyleft, {}, std::nullopt, true},
      {LicensePolicy::AllowList, {" mit "}, "MIT", true},
      {LicensePolicy::AllowList, {"mit"}, "Apache-2.0", false},
      // An OR passes when one alternative is listed; an AND only when every licence it names is.
      {LicensePolicy::AllowList, {"mit"}, "MIT OR Apache-2.0", true},
      {LicensePolicy::AllowList, {"apache-2.0"}, "MIT or Apache-2.0", true},
      {LicensePolicy::AllowList, {"bsd-3-clause"}, "MIT OR Apache-2.0", false},
      {LicensePolicy::AllowList, {"mit"}, "MIT AND GPL-3.0-only", false},
      {LicensePolicy::AllowList, {"gpl-3.0-only"}, "MIT AND GPL-3.0-only", false},
      {LicensePolicy::AllowList, {"mit", "gpl-3.0-only"}, "MIT AND GPL-3.0-only", true},
      // AND binds tighter than OR; parentheses group.
      {LicensePolicy::AllowList, {"mit"}, "MIT OR Apache-2.0 AND GPL-3.0-only", true},
      {LicensePolicy::AllowList, {"apache-2.0"}, "MIT OR Apache-2.0 AND GPL-3.0-only", false},
      {LicensePolicy::AllowList, {"mit"}, "(MIT OR Apache-2.0) AND GPL-3.0-only", false},
      {LicensePolicy::AllowList, {"apache-2.0", "gpl-3.0-only"}, "(MIT OR Apache-2.0) AND GPL-3.0-only", true},
      {LicensePolicy::AllowList, {"isc"}, "MIT AND (Apache-2.0 OR ISC)", false},
      {LicensePolicy::AllowList, {"mit", "isc"}, "MIT AND (Apache-2.0 OR ISC)", true},
      {LicensePolicy::AllowList, {"mit"}, "((MIT))", true},
      // Exception names after WITH are not licences, neither to allow nor to refuse.
      {LicensePolicy::AllowList, {"GPL-2.0-only"}, "GPL-2.0-only WITH Classpath-exception-2.0", true},
      {LicensePolicy::AllowList, {"Classpath-exception-2.0"}, "GPL-2.0-only WITH Classpath-exception-2.0", false},
      {LicensePolicy::AllowList, {"mit"}, "MIT OR GPL-2.0-only WITH Classpath-exception-2.0", true},
      {LicensePolicy::AllowList, {"mit"}, "MIT AND GPL-2.0-only WITH Classpath-exception-2.0", false},
      // Text that is no expression passes only when every licence it names is listed.
      {LicensePolicy::AllowList, {"mit"}, "MIT OR", true},
      {LicensePolicy::AllowList, {"mit"}, "MIT OR (Apache-2.0", false},
      {LicensePolicy::AllowList, {"mit"}, "MIT OR Apache-2.0)", false},
      // A marker inside a comment keeps the comment's closer: the closer is no licence.
      {LicensePolicy::AllowList, {"mit"}, "MIT */", true},
      {LicensePolicy::AllowList, {"apache-2.0"}, "MIT OR Apache-2.0 -->", true},
      {LicensePolicy::AllowList, {"mit"}, "MIT AND GPL-3.0-only */", false},
      {LicensePolicy::AllowList, {"mit"}, "GPL-3.0-only */", false},
      {LicensePolicy::AllowList, {"mit"}, "*/", false},
      {LicensePolicy::AllowList, {"mit"}, std::string(100000, '(') + "MIT", true},
      {LicensePolicy::AllowList, {"mit"}, std::string(100000, '(') + "GPL-3.0-only OR MIT", false},
      {LicensePolicy::AllowList, {}, "MIT", false},
      {LicensePolicy::AllowList, {"", "  "}, "MIT", false},
      {LicensePolicy::AllowList, {}, std::nullopt, true},
      {LicensePolicy::AllowList, {"MIT"}, "UNKNOWN", false},
      {LicensePolicy::AllowList, {"unknown"}, "UNKNOWN", true},
      {LicensePolicy::AllowList, {"GPL-2.0"}, "GPL-2.0+", true},
      {LicensePolicy::AllowList, {"GPL-2.0+"}, "GPL-2.0+", false},
      {LicensePolicy::AllowList, {"MIT"}, "()", false},
  };
  // The 100000 unmatched parentheses make these cases unbalanced text, so the every-named-licence
  // rule applies: after ((…MIT only MIT is named and the case passes, while ((…GPL-3.0-only OR MIT
  // also names GPL and fails.
  for (const auto& c : cases) {
    auto r = check_license_policy(record_with(c.spdx), policy(c.policy, c.allowed));
    // The input is cut to 80 characters so the two 100000-character cases don't flood the failure
    // output; the allow list is shown only by its size.
    EXPECT_EQ(r.has_value(), c.passes) << c.spdx.value_or("<none>").substr(0, 80) << " allowed=" << c.allowed.size();
  }
}

// The message holds the record name, the kind in parentheses, the licence text verbatim in
// backticks, and the policy in kebab-case. record_with defaults the kind to skill.
TEST(LicensePolicyCheck, ViolationMessage) {
  auto deny = check_license_policy(record_with("GPL-3.0-only", AssetKind::Plugin), policy(LicensePolicy::DenyCopyleft));
  ASSERT_FALSE(deny);
  EXPECT_EQ(deny.error().message(),
            "license policy violation for foo (plugin): `GPL-3.0-only` is not allowed by `deny-copyleft`");
  auto list = check_license_policy(record_with("MIT AND GPL-3.0-only"), policy(LicensePolicy::AllowList, {"mit"}));
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(),
            "license policy violation for foo (skill): `MIT AND GPL-3.0-only` is not allowed by `allow-list`");
}

// The asset path is relative to the project root passed second. Nothing sits in skills/a at first,
// so the LICENSE.txt at the root is found by its phrase, with the flag false.
TEST(LicenseLocal, WalksUpToTheProjectRoot) {
  TempDir t;
  jov::test::spill(t / "skills/a/SKILL.md", "# a");
  jov::test::spill(t / "LICENSE.txt", "Permission... MIT License");
  auto found = discover_local_license("skills/a/SKILL.md", t.path());
  ASSERT_TRUE(is_ok(found));
  EXPECT_EQ(*found, (LicenseInfo{"MIT", std::nullopt, false}));

  // The nearest directory wins, and the candidate order decides inside one directory.
  jov::test::spill(t / "skills/a/COPYING", "SPDX-License-Identifier: GPL-3.0-or-later");
  jov::test::spill(t / "skills/a/LICENSE.md", "SPDX-License-Identifier: Apache-2.0");
  // Passing the directory skills/a searches that directory first. Both COPYING and LICENSE.md are
  // there, and LICENSE.md wins, so it comes before COPYING in the candidate order.
  auto nearest = discover_local_license("skills/a", t.path());
  ASSERT_TRUE(nearest);
  EXPECT_EQ(*nearest, (LicenseInfo{"Apache-2.0", std::nullopt, true}));
}

// The walk upward ends at the project root, so a licence one directory above the root leaves
// UNKNOWN. A candidate that can't be read as text is an Io error rather than a reason to keep
// searching.
TEST(LicenseLocal, StopsAtTheRootAndReportsUnreadableFiles) {
  TempDir outer;
  jov::test::spill(outer / "LICENSE", "MIT License");  // above the project root: never seen
  fs::path root = outer.path() / "proj";
  fs::create_directories(root / "agents");
  std::ofstream(root / "agents/x.md") << "x";
  auto none = discover_local_license("agents/x.md", root);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, (LicenseInfo{"UNKNOWN", std::nullopt, false}));

  // The explicit length writes exactly these six bytes. The test expects an Io error from them,
  // not a fallback to UNKNOWN.
  std::ofstream(root / "agents/LICENSE", std::ios::binary) << std::string("\xff\xfe bad", 6);
  auto bad = discover_local_license("agents/x.md", root);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is<err::Io>());

  // A directory named like a candidate is not a licence file.
  fs::remove(root / "agents/LICENSE");
  // A directory with a candidate's name is skipped instead of failing the read, and with nothing
  // else found the result is UNKNOWN.
  fs::create_directories(root / "agents/LICENSE");
  auto dir = discover_local_license("agents/x.md", root);
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->spdx, "UNKNOWN");
}

// A long licence file is judged by its first MiB: a sequence cut at that point is no encoding error, an invalid
// byte before it still is, and what lies past it is neither read nor judged.
TEST(LicenseLocal, ALongFileIsJudgedByItsStart) {
  constexpr size_t kMiB = size_t{1} << 20;
  struct Case {
    std::string what;
    std::string text;
    std::optional<LicenseInfo> found;  // none: Io
  };
  std::string cut = "SPDX-License-Identifier: MIT\n";
  // Padding to kMiB - 1 bytes puts the first byte of the three-byte sequence at index kMiB - 1,
  // the last byte read, and its other two bytes just past the limit.
  cut.resize(kMiB - 1, ' ');
  cut += "\xE2\x82\xAC and more";  // a euro sign across the end of the first MiB
  // "MIT License\n" is 12 bytes, so the bad byte sits at index 12, well inside the first MiB; the
  // padding to 2 MiB shows that length alone doesn't excuse it.
  std::string bad_early = "MIT License\n\xff";
  bad_early.resize(2 * kMiB, ' ');
  std::string bad_late = "MIT License\n";
  // Padding to exactly kMiB puts the bad byte at index kMiB, the first byte past the limit. The
  // GPL phrase after it is never seen, so the title phrase gives MIT with the flag false.
  bad_late.resize(kMiB, ' ');
  bad_late += "\xff GNU General Public License version 3";
  const std::vector<Case> cases = {
      {"a sequence cut at the end of the first MiB", cut, LicenseInfo{"MIT", std::nullopt, true}},
      {"an invalid byte in the first MiB", bad_early, std::nullopt},
      {"an invalid byte and other words past it", bad_late, LicenseInfo{"MIT", std::nullopt, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new TempDir for each case keeps licence files from earlier cases out of the search.
    TempDir t;
    jov::test::spill(t / "skills/a/SKILL.md", "# a");
    jov::test::spill(t / "LICENSE", c.text);
    auto found = discover_local_license("skills/a", t.path());
    if (!c.found) {
      ASSERT_FALSE(found);
      EXPECT_TRUE(found.error().is<err::Io>());
      continue;
    }
    ASSERT_TRUE(is_ok(found));
    EXPECT_EQ(*found, *c.found);
  }
}

TEST(LicensePolicyCheck, WarnCopyleftLogsAWarning) {
  // std::tmpfile gives an anonymous file that is removed when closed. The rewind before reading is
  // needed because the logger's writes leave the position at the end.
  std::FILE* out = std::tmpfile();
  jov::core::log::install(*jov::core::log::Filter::parse("warn"), false, out);
  EXPECT_TRUE(check_license_policy(record_with("MIT"), policy(LicensePolicy::WarnCopyleft)));
  // Only this copyleft call should log; the hook kind shows the message names the record's own
  // kind.
  EXPECT_TRUE(check_license_policy(record_with("GPL-2.0-or-later", AssetKind::Hook), policy(LicensePolicy::WarnCopyleft)));
  jov::core::log::uninstall();
  std::rewind(out);
  std::string text;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, out)) text.append(buf, n);
  std::fclose(out);
  // A "foo (skill)" warning could only come from the MIT check, so its absence shows that a
  // non-copyleft licence stays silent under WarnCopyleft.
  EXPECT_EQ(text.find("copyleft license detected for foo (skill)"), std::string::npos);
  EXPECT_NE(text.find("copyleft license detected for foo (hook): GPL-2.0-or-later"), std::string::npos) << text;
  // The warning must carry this log target as well as the text.
  EXPECT_NE(text.find("jov_core::license"), std::string::npos) << text;
}
