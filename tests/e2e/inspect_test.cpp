// jov list, show and tree over a project holding assets of every kind in both scopes, sub-assets, and claims of
// other projects in the machine-wide claims file: the exact text and JSON of each, filters, orders and escapes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/project/claims.hpp"
#include "core/project/lockfile.hpp"
#include "support/expect.hpp"
#include "support/process.hpp"

namespace jov::test {
namespace {

using core::AssetKind;
using core::Scope;

// Returns 64 copies of `c`, the length of a sha256 hex digest, so "sha256:" + hex_of('2') is the
// 71-character hash that kShowReview prints for the agent.
std::string hex_of(char c) { return std::string(64, c); }

// Builds a record with the scope set both on the record and on its entry. Every record starts with
// the all-'0' hash, which search and style keep and which their show outputs print.
core::LockfileRecord record(std::string name, AssetKind kind, Scope scope) {
  core::LockfileRecord r;
  r.name = std::move(name);
  r.kind = kind;
  r.scope = scope;
  r.entry.scope = scope;
  // The resolution time changes on every run, and none of the expected texts below print it, so
  // the whole-output comparisons stay exact.
  r.resolved = core::utc_now();
  r.hash = "sha256:" + hex_of('0');
  return r;
}

// A null `sha` leaves the entry without a digest, as ci.md has. `executable` is set only for the
// hook script.
core::LockfileFileEntry file(std::string path, std::optional<std::string> sha, bool executable = false) {
  return core::LockfileFileEntry{std::move(path), std::move(sha), executable};
}

// The project's jov.lock: one asset of every kind, in both scopes, a delegated plug-in that records local scope,
// a skill with sub-assets and an instruction whose name holds an escape sequence.
core::LockfileDocument project_lock() {
  // Each kind has its own record vector, reached through of(kind). Records are appended in kind
  // order here, but the expected output orders rows itself and does not rely on this order.
  core::LockfileDocument doc = core::new_lockfile_document();

  auto deploy = record("deploy", AssetKind::Plugin, Scope::Local);
  deploy.rev = "1.2.0";
  // The first field, "market", becomes the directory between installed-plugins and the plug-in
  // name in the installed path: $HOME/.vestrel/installed-plugins/market/deploy.
  deploy.plugin = core::LockedPluginInfo{"market", "1.2.0", std::nullopt, std::nullopt};
  doc.of(AssetKind::Plugin).push_back(deploy);

  auto review = record("review", AssetKind::Skill, Scope::Local);
  review.entry.url = "https://tarnel.com/o/r/tree/main/skills/review";
  // "default" never shows: list, tree and show print "groups: ci", and the JSON sets both "group"
  // and "groups" to ci alone.
  review.entry.groups = {"default", "ci"};
  review.rev = "0123456789abcdef0123456789abcdef01234567";
  review.hash = "sha256:" + hex_of('1');
  // The install target joins both files, each prefixed with ./.tarnel/skills/ and separated by ",
  // ", in list, tree and show alike.
  review.files = {file("review/SKILL.md", hex_of('a')), file("review/notes.md", hex_of('b'))};
  // The order given here is reversed in the output. Agent helper comes first because "agent" sorts
  // before "skill". The two b entries are ordered by path components, so a/b precedes a-b, even
  // though '-' (0x2D) is below '/' (0x2F) as a byte and a plain string order would put a-b first.
  review.sub_assets = {{"b", AssetKind::Skill, "a-b", core::SubAssetOwnership::Standalone},
                       {"b", AssetKind::Skill, "a/b", core::SubAssetOwnership::Parent},
                       {"helper", AssetKind::Agent, "agents/helper.md", core::SubAssetOwnership::Parent}};
  doc.of(AssetKind::Skill).push_back(review);

  // A second record named review, of another kind and scope. `show review` prints both, agent
  // first. Its groups reduce to "ci, docs" with default dropped, and its JSON "group" is null
  // because two groups remain.
  auto agent = record("review", AssetKind::Agent, Scope::Global);
  agent.entry.path = "agents/review.md";
  agent.entry.groups = {"default", "ci", "docs"};
  agent.hash = "sha256:" + hex_of('2');
  agent.files = {file("review.md", hex_of('c'))};
  doc.of(AssetKind::Agent).push_back(agent);

  auto search = record("search", AssetKind::Mcp, Scope::Local);
  // The npx transport keeps its own args apart from entry.args. Its unset optional field is absent
  // from the JSON transport object, which holds only package and args.
  search.entry.transport = core::McpNpx{"@acme/search", std::nullopt, {"--port", "1"}};
  search.entry.args = {"--port", "1"};
  // The env entries print in the order given here, TOKEN before MODE, each as an object keyed by
  // its type: from_env or literal.
  search.entry.env = {{"TOKEN", {core::EnvValue::Type::FromEnv, "SEARCH_TOKEN"}},
                      {"MODE", {core::EnvValue::Type::Literal, "fast"}}};
  search.rev = "1.4.0";
  search.license = core::LicenseInfo{"MIT", std::nullopt, true};
  doc.of(AssetKind::Mcp).push_back(search);

  // This hook is also claimed in the claims file by this project and by another project. The list
  // shows it twice: once as the project's own, without claimed-by, and once for /work/other at rev
  // 9.9.9.
  auto fmt_hook = record("fmt", AssetKind::Hook, Scope::Global);
  fmt_hook.entry.path = "hooks/fmt.sh";
  fmt_hook.hash = "sha256:" + hex_of('3');
  fmt_hook.files = {file("fmt/fmt.sh", hex_of('d'), true)};
  doc.of(AssetKind::Hook).push_back(fmt_hook);

  auto ci = record("ci", AssetKind::Workflow, Scope::Local);
  ci.entry.url = "https://tarnel.com/o/r/blob/main/ci.md";
  // No sha is recorded, and ci.md still gives the installed path ./.tarnel/workflows/ci.md.
  ci.files = {file("ci.md", std::nullopt)};
  doc.of(AssetKind::Workflow).push_back(ci);

  auto style = record("style\x1b[31m", AssetKind::Instruction, Scope::Local);
  style.entry.path = "style.md";
  style.license = core::LicenseInfo{"Apache-2.0", "https://example.test/LICENSE", false};
  style.files = {file("style.instructions.md", hex_of('e'))};
  doc.of(AssetKind::Instruction).push_back(style);
  return doc;
}

// The claims file: this project's own claims of its global assets (repeats, never listed twice), another
// project's claim of the same hook at another revision, and two projects claiming one skill alike.
core::GlobalLockfileDocument claims_for(const core::LockfileDocument& lock, const std::string& me) {
  // Claims pair a claimant path with a full record copy. The file is written to the sandbox home's
  // .vestrel directory in SetUp.
  core::GlobalLockfileDocument doc = core::global_lockfile_document_default();
  // The project's own claim of the agent and of the hook (next line) do not add rows to the list:
  // the agent appears once, without claimed-by.
  doc.claims.push_back({me, lock.of(AssetKind::Agent)[0]});
  doc.claims.push_back({me, lock.of(AssetKind::Hook)[0]});
  // A copy of the project's hook that differs only in rev and claimant, so it lists as a second
  // fmt row rather than merging with the project's own.
  auto other_hook = lock.of(AssetKind::Hook)[0];
  other_hook.rev = "9.9.9";
  doc.claims.push_back({"/work/other", other_hook});
  // A skill this project never locked. Only other projects' claims bring it into list, tree and
  // show.
  auto lint = record("lint", AssetKind::Skill, Scope::Global);
  lint.entry.url = "https://tarnel.com/o/lint/tree/main";
  lint.rev = "fedcba";
  // Both claims carry the same record. Output shows one lint row naming /work/b/y, the claim
  // appended first, and /work/b/x appears nowhere, as the claims-alone test checks.
  doc.claims.push_back({"/work/b/y", lint});
  doc.claims.push_back({"/work/b/x", lint});
  return doc;
}

// Each test gets a fresh sandbox holding both the project lockfile and the claims file that SetUp
// writes.
class Inspect : public ::testing::Test {
 protected:
  void SetUp() override {
    lock_ = project_lock();
    // ASSERT inside SetUp ends the test before any command runs if a file cannot be saved.
    ASSERT_TRUE(is_ok(core::save_lockfile(box_.project() / "jov.lock", lock_)));
    // The claimant must be the canonical project path for these claims to count as the project's
    // own. The claims-alone test looks for this same string after the lockfile is removed.
    const std::string me = fs::canonical(box_.project()).string();
    ASSERT_TRUE(is_ok(core::save_global_lockfile_at(box_.home() / ".vestrel" / "jov.lock", claims_for(lock_, me))));
  }

  // Runs jov and gives standard output with the sandbox's home shown as $HOME.
  ProcessResult run(const std::vector<std::string>& args) {
    // Only stdout is rewritten, so comparisons on stderr see the real home path.
    ProcessResult r = box_.run(args);
    const std::string home = box_.home().string();
    // The search resumes where "$HOME" was just written. That spot begins with '$' while the
    // absolute home path begins with '/', so it cannot match again, and the loop moves on to later
    // occurrences.
    for (size_t at = r.out.find(home); at != std::string::npos; at = r.out.find(home, at))
      r.out.replace(at, home.size(), "$HOME");
    return r;
  }

  JovSandbox box_;
  core::LockfileDocument lock_;
};

// The whole output of each command on the fixture. Lists sort by kind position, then name, then effective scope,
// then claimant; show by kind text; tree by kind sections, then name; sub-assets by kind text, name, and path
// components (a/b before a-b). The delegated plug-in that records local scope shows as global except in show.
constexpr std::string_view kList = R"__(plugin [global] deploy
  installed: $HOME/.vestrel/installed-plugins/market/deploy
  source: -
  rev: 1.2.0

skill [global] lint
  installed: $HOME/.vestrel/skills
  source-url: https://tarnel.com/o/lint/tree/main
  claimed-by: /work/b/y
  rev: fedcba

skill [local] review
  installed: ./.tarnel/skills/review/SKILL.md, ./.tarnel/skills/review/notes.md
  source-url: https://tarnel.com/o/r/tree/main/skills/review
  groups: ci
  rev: 0123456789abcdef0123456789abcdef01234567
  sub-assets: 3
    ↳ agent helper [parent] path=agents/helper.md
    ↳ skill b [parent] path=a/b
    ↳ skill b [standalone] path=a-b

agent [global] review
  installed: $HOME/.vestrel/agents/review.md
  source-path: agents/review.md
  groups: ci, docs

mcp [local] search
  installed: ./.vscode/mcp.json
  source: -
  rev: 1.4.0

hook [global] fmt
  installed: $HOME/.vestrel/hooks/fmt/fmt.sh
  source-path: hooks/fmt.sh

hook [global] fmt
  installed: $HOME/.vestrel/hooks/fmt/fmt.sh
  source-path: hooks/fmt.sh
  claimed-by: /work/other
  rev: 9.9.9

workflow [local] ci
  installed: ./.tarnel/workflows/ci.md
  source-url: https://tarnel.com/o/r/blob/main/ci.md

instruction [local] style\u{1b}[31m
  installed: ./.tarnel/instructions/style.instructions.md
  source-path: style.md
)__";

// Same rows and order as kList. "group" holds a string only when one non-default group remains
// (review's "ci"), and is null for the agent's two groups and for records with only the default.
// "groups" is null when no non-default group remains.
constexpr std::string_view kListJson = R"__([
  {
    "name": "deploy",
    "kind": "plugin",
    "scope": "global",
    "group": null,
    "groups": null,
    "claimed_by": null,
    "rev": "1.2.0",
    "install_target": "$HOME/.vestrel/installed-plugins/market/deploy",
    "source_url": null,
    "source_path": null,
    "sub_assets": []
  },
  {
    "name": "lint",
    "kind": "skill",
    "scope": "global",
    "group": null,
    "groups": null,
    "claimed_by": "/work/b/y",
    "rev": "fedcba",
    "install_target": "$HOME/.vestrel/skills",
    "source_url": "https://tarnel.com/o/lint/tree/main",
    "source_path": null,
    "sub_assets": []
  },
  {
    "name": "review",
    "kind": "skill",
    "scope": "local",
    "group": "ci",
    "groups": [
      "ci"
    ],
    "claimed_by": null,
    "rev": "0123456789abcdef0123456789abcdef01234567",
    "install_target": "./.tarnel/skills/review/SKILL.md, ./.tarnel/skills/review/notes.md",
    "source_url": "https://tarnel.com/o/r/tree/main/skills/review",
    "source_path": null,
    "sub_assets": [
      {
        "kind": "agent",
        "name": "helper",
        "path": "agents/helper.md",
        "ownership": "parent"
      },
      {
        "kind": "skill",
        "name": "b",
        "path": "a/b",
        "ownership": "parent"
      },
      {
        "kind": "skill",
        "name": "b",
        "path": "a-b",
        "ownership": "standalone"
      }
    ]
  },
  {
    "name": "review",
    "kind": "agent",
    "scope": "global",
    "group": null,
    "groups": [
      "ci",
      "docs"
    ],
    "claimed_by": null,
    "rev": null,
    "install_target": "$HOME/.vestrel/agents/review.md",
    "source_url": null,
    "source_path": "agents/review.md",
    "sub_assets": []
  },
  {
    "name": "search",
    "kind": "mcp",
    "scope": "local",
    "group": null,
    "groups": null,
    "claimed_by": null,
    "rev": "1.4.0",
    "install_target": "./.vscode/mcp.json",
    "source_url": null,
    "source_path": null,
    "sub_assets": []
  },
  {
    "name": "fmt",
    "kind": "hook",
    "scope": "global",
    "group": null,
    "groups": null,
    "claimed_by": null,
    "rev": null,
    "install_target": "$HOME/.vestrel/hooks/fmt/fmt.sh",
    "source_url": null,
    "source_path": "hooks/fmt.sh",
    "sub_assets": []
  },
  {
    "name": "fmt",
    "kind": "hook",
    "scope": "global",
    "group": null,
    "groups": null,
    "claimed_by": "/work/other",
    "rev": "9.9.9",
    "install_target": "$HOME/.vestrel/hooks/fmt/fmt.sh",
    "source_url": null,
    "source_path": "hooks/fmt.sh",
    "sub_assets": []
  },
  {
    "name": "ci",
    "kind": "workflow",
    "scope": "local",
    "group": null,
    "groups": null,
    "claimed_by": null,
    "rev": null,
    "install_target": "./.tarnel/workflows/ci.md",
    "source_url": "https://tarnel.com/o/r/blob/main/ci.md",
    "source_path": null,
    "sub_assets": []
  },
  {
    "name": "style\u001b[31m",
    "kind": "instruction",
    "scope": "local",
    "group": null,
    "groups": null,
    "claimed_by": null,
    "rev": null,
    "install_target": "./.tarnel/instructions/style.instructions.md",
    "source_url": null,
    "source_path": "style.md",
    "sub_assets": []
  }
]
)__";

// Sections are headed by plural kind names, each row drawn with └──. Field order differs from
// list: groups, claimed-by and rev come before the source, and a source line reading "-" is
// omitted, as for deploy and search. Sub-assets use ├── and a closing └──.
constexpr std::string_view kTree = R"__(Plugins
└── plugin [global] deploy
    installed: $HOME/.vestrel/installed-plugins/market/deploy
    rev: 1.2.0

Skills
└── skill [global] lint
    installed: $HOME/.vestrel/skills
    claimed-by: /work/b/y
    rev: fedcba
    source-url: https://tarnel.com/o/lint/tree/main
└── skill [local] review
    installed: ./.tarnel/skills/review/SKILL.md, ./.tarnel/skills/review/notes.md
    groups: ci
    rev: 0123456789abcdef0123456789abcdef01234567
    source-url: https://tarnel.com/o/r/tree/main/skills/review
    sub-assets:
        ├── agent helper [parent] path=agents/helper.md
        ├── skill b [parent] path=a/b
        └── skill b [standalone] path=a-b

Agents
└── agent [global] review
    installed: $HOME/.vestrel/agents/review.md
    groups: ci, docs
    source-path: agents/review.md

MCPs
└── mcp [local] search
    installed: ./.vscode/mcp.json
    rev: 1.4.0

Hooks
└── hook [global] fmt
    installed: $HOME/.vestrel/hooks/fmt/fmt.sh
    source-path: hooks/fmt.sh
└── hook [global] fmt
    installed: $HOME/.vestrel/hooks/fmt/fmt.sh
    claimed-by: /work/other
    rev: 9.9.9
    source-path: hooks/fmt.sh

Workflows
└── workflow [local] ci
    installed: ./.tarnel/workflows/ci.md
    source-url: https://tarnel.com/o/r/blob/main/ci.md

Instructions
└── instruction [local] style\u{1b}[31m
    installed: ./.tarnel/instructions/style.instructions.md
    source-path: style.md
)__";

// The same per-asset objects as kListJson, grouped under the section heading text as "kind" with
// their rows in "assets".
constexpr std::string_view kTreeJson = R"__([
  {
    "kind": "Plugins",
    "assets": [
      {
        "name": "deploy",
        "kind": "plugin",
        "scope": "global",
        "group": null,
        "groups": null,
        "claimed_by": null,
        "rev": "1.2.0",
        "install_target": "$HOME/.vestrel/installed-plugins/market/deploy",
        "source_url": null,
        "source_path": null,
        "sub_assets": []
      }
    ]
  },
  {
    "kind": "Skills",
    "assets": [
      {
        "name": "lint",
        "kind": "skill",
        "scope": "global",
        "group": null,
        "groups": null,
        "claimed_by": "/work/b/y",
        "rev": "fedcba",
        "install_target": "$HOME/.vestrel/skills",
        "source_url": "https://tarnel.com/o/lint/tree/main",
        "source_path": null,
        "sub_assets": []
      },
      {
        "name": "review",
        "kind": "skill",
        "scope": "local",
        "group": "ci",
        "groups": [
          "ci"
        ],
        "claimed_by": null,
        "rev": "0123456789abcdef0123456789abcdef01234567",
        "install_target": "./.tarnel/skills/review/SKILL.md, ./.tarnel/skills/review/notes.md",
        "source_url": "https://tarnel.com/o/r/tree/main/skills/review",
        "source_path": null,
        "sub_assets": [
          {
            "kind": "agent",
            "name": "helper",
            "path": "agents/helper.md",
            "ownership": "parent"
          },
          {
            "kind": "skill",
            "name": "b",
            "path": "a/b",
            "ownership": "parent"
          },
          {
            "kind": "skill",
            "name": "b",
            "path": "a-b",
            "ownership": "standalone"
          }
        ]
      }
    ]
  },
  {
    "kind": "Agents",
    "assets": [
      {
        "name": "review",
        "kind": "agent",
        "scope": "global",
        "group": null,
        "groups": [
          "ci",
          "docs"
        ],
        "claimed_by": null,
        "rev": null,
        "install_target": "$HOME/.vestrel/agents/review.md",
        "source_url": null,
        "source_path": "agents/review.md",
        "sub_assets": []
      }
    ]
  },
  {
    "kind": "MCPs",
    "assets": [
      {
        "name": "search",
        "kind": "mcp",
        "scope": "local",
        "group": null,
        "groups": null,
        "claimed_by": null,
        "rev": "1.4.0",
        "install_target": "./.vscode/mcp.json",
        "source_url": null,
        "source_path": null,
        "sub_assets": []
      }
    ]
  },
  {
    "kind": "Hooks",
    "assets": [
      {
        "name": "fmt",
        "kind": "hook",
        "scope": "global",
        "group": null,
        "groups": null,
        "claimed_by": null,
        "rev": null,
        "install_target": "$HOME/.vestrel/hooks/fmt/fmt.sh",
        "source_url": null,
        "source_path": "hooks/fmt.sh",
        "sub_assets": []
      },
      {
        "name": "fmt",
        "kind": "hook",
        "scope": "global",
        "group": null,
        "groups": null,
        "claimed_by": "/work/other",
        "rev": "9.9.9",
        "install_target": "$HOME/.vestrel/hooks/fmt/fmt.sh",
        "source_url": null,
        "source_path": "hooks/fmt.sh",
        "sub_assets": []
      }
    ]
  },
  {
    "kind": "Workflows",
    "assets": [
      {
        "name": "ci",
        "kind": "workflow",
        "scope": "local",
        "group": null,
        "groups": null,
        "claimed_by": null,
        "rev": null,
        "install_target": "./.tarnel/workflows/ci.md",
        "source_url": "https://tarnel.com/o/r/blob/main/ci.md",
        "source_path": null,
        "sub_assets": []
      }
    ]
  },
  {
    "kind": "Instructions",
    "assets": [
      {
        "name": "style\u001b[31m",
        "kind": "instruction",
        "scope": "local",
        "group": null,
        "groups": null,
        "claimed_by": null,
        "rev": null,
        "install_target": "./.tarnel/instructions/style.instructions.md",
        "source_url": null,
        "source_path": "style.md",
        "sub_assets": []
      }
    ]
  }
]
)__";

// show prints every field, with "-" where a value is absent, for both records named review. The
// agent comes first because "agent" sorts before "skill". The plug-in is not shown here, so its
// recorded local scope is not checked.
constexpr std::string_view kShowReview = R"__(agent [global] review
groups: ci, docs
rev: -
hash: sha256:2222222222222222222222222222222222222222222222222222222222222222
source-url: -
source-path: agents/review.md
transport: -
args: -
env: -
files: review.md (sha256:cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc)
installed: $HOME/.vestrel/agents/review.md
bin-path: -

skill [local] review
groups: ci
rev: 0123456789abcdef0123456789abcdef01234567
hash: sha256:1111111111111111111111111111111111111111111111111111111111111111
source-url: https://tarnel.com/o/r/tree/main/skills/review
source-path: -
transport: -
args: -
env: -
files: review/SKILL.md (sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa), review/notes.md (sha256:bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb)
installed: ./.tarnel/skills/review/SKILL.md, ./.tarnel/skills/review/notes.md
sub-assets: 3
  agent helper [parent] path=agents/helper.md
  skill b [parent] path=a/b
  skill b [standalone] path=a-b
bin-path: -
)__";

// Unlike list JSON, show JSON adds hash, transport, args, env, files, license and bin_path. Empty
// args and env become [] rather than null, and each file carries its digest without the "sha256:"
// prefix.
constexpr std::string_view kShowReviewJson = R"__([
  {
    "name": "review",
    "kind": "agent",
    "scope": "global",
    "group": null,
    "groups": [
      "ci",
      "docs"
    ],
    "claimed_by": null,
    "rev": null,
    "hash": "sha256:2222222222222222222222222222222222222222222222222222222222222222",
    "source_url": null,
    "source_path": "agents/review.md",
    "transport": null,
    "args": [],
    "env": [],
    "files": [
      {
        "path": "review.md",
        "sha256": "cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc"
      }
    ],
    "install_target": "$HOME/.vestrel/agents/review.md",
    "sub_assets": [],
    "license": null,
    "bin_path": null
  },
  {
    "name": "review",
    "kind": "skill",
    "scope": "local",
    "group": "ci",
    "groups": [
      "ci"
    ],
    "claimed_by": null,
    "rev": "0123456789abcdef0123456789abcdef01234567",
    "hash": "sha256:1111111111111111111111111111111111111111111111111111111111111111",
    "source_url": "https://tarnel.com/o/r/tree/main/skills/review",
    "source_path": null,
    "transport": null,
    "args": [],
    "env": [],
    "files": [
      {
        "path": "review/SKILL.md",
        "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
      },
      {
        "path": "review/notes.md",
        "sha256": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"
      }
    ],
    "install_target": "./.tarnel/skills/review/SKILL.md, ./.tarnel/skills/review/notes.md",
    "sub_assets": [
      {
        "kind": "agent",
        "name": "helper",
        "path": "agents/helper.md",
        "ownership": "parent"
      },
      {
        "kind": "skill",
        "name": "b",
        "path": "a/b",
        "ownership": "parent"
      },
      {
        "kind": "skill",
        "name": "b",
        "path": "a-b",
        "ownership": "standalone"
      }
    ],
    "license": null,
    "bin_path": null
  }
]
)__";

// An MCP record with no files gives "files": []. Its hash is the default all-'0' digest from
// record().
constexpr std::string_view kShowSearchJson = R"__([
  {
    "name": "search",
    "kind": "mcp",
    "scope": "local",
    "group": null,
    "groups": null,
    "claimed_by": null,
    "rev": "1.4.0",
    "hash": "sha256:0000000000000000000000000000000000000000000000000000000000000000",
    "source_url": null,
    "source_path": null,
    "transport": {
      "npx": {
        "package": "@acme/search",
        "args": [
          "--port",
          "1"
        ]
      }
    },
    "args": [
      "--port",
      "1"
    ],
    "env": [
      {
        "key": "TOKEN",
        "value": {
          "from_env": "SEARCH_TOKEN"
        }
      },
      {
        "key": "MODE",
        "value": {
          "literal": "fast"
        }
      }
    ],
    "files": [],
    "install_target": "./.vscode/mcp.json",
    "sub_assets": [],
    "license": {
      "spdx": "MIT",
      "verified": true
    },
    "bin_path": null
  }
]
)__";

// groups reads "default" here although style sets no groups, while review's "default" is dropped
// everywhere. The license lines appear between installed and bin-path.
constexpr std::string_view kShowStyle = R"__(instruction [local] style\u{1b}[31m
groups: default
rev: -
hash: sha256:0000000000000000000000000000000000000000000000000000000000000000
source-url: -
source-path: style.md
transport: -
args: -
env: -
files: style.instructions.md (sha256:eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee)
installed: ./.tarnel/instructions/style.instructions.md
license.spdx: Apache-2.0
license.verified: false
license.url: https://example.test/LICENSE
bin-path: -
)__";

// Runs each command once on the shared fixture and requires exit 0, the exact expected stdout and
// an empty stderr.
TEST_F(Inspect, WholeOutputOfEachCommand) {
  struct Case {
    std::vector<std::string> args;
    std::string_view out;
  };
  const Case cases[] = {
      {{"list"}, kList},
      {{"list", "--json"}, kListJson},
      {{"tree"}, kTree},
      {{"tree", "--json"}, kTreeJson},
      {{"show", "review"}, kShowReview},
      {{"show", "review", "--json"}, kShowReviewJson},
      {{"show", "search", "--json"}, kShowSearchJson},
      {{"show", "style\x1b[31m"}, kShowStyle},
  };
  for (const Case& c : cases) {
    // Labels failures with the first two arguments, for example "show review" or "list --json", so
    // a failing case can be identified.
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    ProcessResult r = run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(Inspect, FiltersNarrowByKindAndEffectiveScope) {
  struct Case {
    std::vector<std::string> args;
    std::string_view out;
  };
  const Case cases[] = {
      // The delegated plug-in records local scope but is installed for the user.
      {{"list", "--plugin", "--scope", "local"}, "No assets matched the current filters.\n"},
      {{"list", "--plugin", "--scope", "local", "--json"}, "[]\n"},
      {{"list", "--plugin", "--scope", "global"},
       "plugin [global] deploy\n  installed: $HOME/.vestrel/installed-plugins/market/deploy\n  source: -\n"
       "  rev: 1.2.0\n"},
      // Another project's claim and the project's own skill both pass a kind filter.
      {{"list", "--skill", "--scope", "global"},
       "skill [global] lint\n  installed: $HOME/.vestrel/skills\n"
       "  source-url: https://tarnel.com/o/lint/tree/main\n  claimed-by: /work/b/y\n  rev: fedcba\n"},
  };
  for (const Case& c : cases) {
    ProcessResult r = run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[1];
  }
  // Without a scope filter, both the claimed global skill and the local project skill appear.
  ProcessResult skills = run({"list", "--skill"});
  EXPECT_NE(skills.out.find("skill [global] lint"), std::string::npos);
  EXPECT_NE(skills.out.find("skill [local] review"), std::string::npos);
  // The first "agent" in the output must be the sub-asset line "agent helper", so no agent row is
  // listed under --skill.
  EXPECT_EQ(skills.out.find("agent"), skills.out.find("agent helper"));

  // Two kind flags at once are rejected with status 2 and nothing on stdout.
  ProcessResult two_kinds = run({"list", "--plugin", "--skill"});
  EXPECT_EQ(two_kinds.status, 2);
  EXPECT_EQ(two_kinds.out, "");
}

// The lookup is case-sensitive: "Review" misses "review". The error goes to stderr with status 1,
// and --json does not change its text.
TEST_F(Inspect, ShowOfAnUnknownNameFailsInTextAndJson) {
  for (auto json : {false, true}) {
    std::vector<std::string> args{"show", "Review"};
    if (json) args.push_back("--json");
    ProcessResult r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: asset `Review` was not found in jov.lock\n");
  }
}

// With the lockfile gone, list and show fall back on the claims file alone.
TEST_F(Inspect, ClaimsAloneWhenTheProjectHasNoLockfile) {
  fs::remove(box_.project() / "jov.lock");
  ProcessResult r = run({"tree"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Only other projects' claims remain; this project's own claims now list with their claimant.
  EXPECT_NE(r.out.find("claimed-by: /work/other"), std::string::npos);
  // The project's own claims are no longer folded into its rows, so they show the canonical
  // project path as claimant.
  EXPECT_NE(r.out.find("claimed-by: " + fs::canonical(box_.project()).string()), std::string::npos);
  ProcessResult show = run({"show", "lint"});
  EXPECT_EQ(show.status, 0) << show.err;
  // show accepts a claimed asset the project never locked, and names only the first claimant.
  EXPECT_NE(show.out.find("claimed-by: /work/b/y\n"), std::string::npos);
  EXPECT_EQ(show.out.find("/work/b/x"), std::string::npos);
}

// A bare sandbox without the fixture has no lockfile and no claims file. list and tree report
// emptiness with different messages, and show fails exactly as for an unknown name.
TEST(InspectEmpty, NothingLockedAndNoClaimsFile) {
  JovSandbox box;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string_view out;
    std::string_view err;
  };
  const Case cases[] = {
      {{"list"}, 0, "No assets matched the current filters.\n", ""},
      {{"list", "--json"}, 0, "[]\n", ""},
      {{"tree"}, 0, "No visible assets found.\n", ""},
      {{"tree", "--json"}, 0, "[]\n", ""},
      {{"show", "x"}, 1, "", "Error: asset `x` was not found in jov.lock\n"},
  };
  for (const Case& c : cases) {
    ProcessResult r = box.run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
}

// A lockfile that does not parse makes list and tree exit 1 with nothing on stdout and a parse
// error naming jov.lock on stderr.
TEST(InspectEmpty, AnUnreadableLockfileEndsTheCommandWithTheLoaderError) {
  JovSandbox box;
  box.write_file("jov.lock", "this is = = not toml");
  for (const char* command : {"list", "tree"}) {
    ProcessResult r = box.run({command});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("Error: parse error in jov.lock")) << r.err;
  }
}

// Removing NO_COLOR and setting CLICOLOR_FORCE turns colour on even though output goes to a pipe.
// Headings and kinds are bold cyan (1;36), scopes bold magenta (1;35), and names and field labels
// bold (1).
TEST_F(Inspect, HeadingsArePaintedWhenColourIsForced) {
  box_.unset_env("NO_COLOR");
  box_.set_env("CLICOLOR_FORCE", "1");
  ProcessResult r = run({"tree"});
  // Only the start of the output is checked: the Plugins heading, the first row and the first
  // field label.
  EXPECT_TRUE(r.out.starts_with("\x1b[1;36mPlugins\x1b[0m\n\u2514\u2500\u2500 \x1b[1;36mplugin\x1b[0m [\x1b[1;35mglobal\x1b[0m] "
                                "\x1b[1mdeploy\x1b[0m\n    \x1b[1minstalled\x1b[0m: "))
      << r.out;
  // The escape sequence in a name never reaches the terminal raw.
  EXPECT_EQ(r.out.find("style\x1b"), std::string::npos);
}

}  // namespace
}  // namespace jov::test
