// Lock records in memory: the conversions to and from the stored form, equality, expected hashes and the
// environment values handed to the host.
#include <gtest/gtest.h>

#include "core/project/lockfile.hpp"

using namespace jov::core;

namespace {

// Builds the base stored record that each test changes one key at a time: a "sha256:"-prefixed
// hash, local scope, and a resolved time of 1700000000 s plus 5 ns.
StoredLockRecord stored(std::string name = "x") {
  StoredLockRecord s;
  s.name = std::move(name);
  s.hash = "sha256:abc";
  s.scope = Scope::Local;
  s.resolved = UtcTime{1700000000, 5};
  return s;
}

// The kind is passed in by the caller rather than read from the stored form, and defaults to Skill
// here. Tests that check transports must pass Mcp.
LockfileRecord record_of(const StoredLockRecord& s, AssetKind kind = AssetKind::Skill) {
  return read_lockfile_record(s, kind);
}

}  // namespace

TEST(LockRecordRead, ResolutionTimeTakesResolvedThenLegacyThenNow) {
  auto s = stored();
  // Both time keys are set, so the first expectation shows resolved taking priority. The legacy
  // date is used only after resolved is reset.
  s.legacy_date = UtcTime{1600000000, 0};
  EXPECT_EQ(record_of(s).resolved, (UtcTime{1700000000, 5}));
  s.resolved.reset();
  EXPECT_EQ(record_of(s).resolved, (UtcTime{1600000000, 0}));
  s.legacy_date.reset();
  // With neither key present the read falls back to the current time. No exact value can be
  // expected, so the test only checks the result is not earlier than a time taken just before the
  // read.
  UtcTime before = utc_now();
  LockfileRecord r = record_of(s);
  EXPECT_GE(r.resolved, before);
  // Written back, the time is `resolved` and the legacy key is gone.
  StoredLockRecord w = write_lockfile_record(r);
  EXPECT_EQ(w.resolved, r.resolved);
  EXPECT_FALSE(w.legacy_date);
}

TEST(LockRecordRead, KindScopeRevAndGroups) {
  auto s = stored();
  s.scope = Scope::Global;
  // Groups are normalized on read: trimmed, blanks dropped, duplicates removed, "default" first
  // and the rest sorted. So {" b ","default","a","a",""} becomes {"default","a","b"}.
  s.groups = {" b ", "default", "a", "a", ""};
  LockfileRecord r = record_of(s, AssetKind::Hook);
  EXPECT_EQ(r.kind, AssetKind::Hook);
  EXPECT_EQ(r.scope, Scope::Global);
  EXPECT_EQ(r.entry.scope, Scope::Global);
  // With no stored rev, the record's rev is an empty string while entry.rev stays absent. Once a
  // rev is stored, both carry the same value.
  EXPECT_EQ(r.rev, "");
  EXPECT_FALSE(r.entry.rev);
  EXPECT_EQ(r.entry.groups, (GroupList{"default", "a", "b"}));
  s.rev = "abc";
  r = record_of(s);
  EXPECT_EQ(r.rev, "abc");
  EXPECT_EQ(r.entry.rev, "abc");
}

TEST(LockRecordRead, TransportFromWordAndFlatKeys) {
  // Each case mutates a fresh base record. want is the transport the read should build, or nullopt
  // when the word is unknown or a required flat key is missing.
  struct Case {
    const char* label;
    std::function<void(StoredLockRecord&)> setup;
    std::optional<McpTransport> want;
  };
  // Shared by the npx and docker cases, whose lambdas capture it by reference.
  const std::vector<std::string> args = {"--a", "b"};
  // Transport words match case-sensitively ("HTTP" is rejected). http and sse need url, npx needs
  // package, and binary needs both url and bin. uvx builds without an entrypoint. A tagged table
  // is taken as is and ignores the flat keys, and a url without any transport word builds nothing.
  const Case cases[] = {
      {"http", [](auto& s) { s.transport = std::string("http"); s.url = "https://h/mcp"; }, McpHttp{"https://h/mcp"}},
      {"http without url", [](auto& s) { s.transport = std::string("http"); }, std::nullopt},
      {"HTTP in capitals", [](auto& s) { s.transport = std::string("HTTP"); s.url = "u"; }, std::nullopt},
      {"sse", [](auto& s) { s.transport = std::string("sse"); s.url = "u"; }, McpSse{"u"}},
      {"npx", [&](auto& s) { s.transport = std::string("npx"); s.package = "p"; s.entrypoint = "e"; s.args = args; },
       McpNpx{"p", "e", args}},
      {"uvx without entrypoint", [](auto& s) { s.transport = std::string("uvx"); s.package = "p"; },
       McpUvx{"p", std::nullopt, {}}},
      {"npx without package", [](auto& s) { s.transport = std::string("npx"); s.entrypoint = "e"; }, std::nullopt},
      {"docker", [&](auto& s) { s.transport = std::string("docker"); s.image = "img:1"; s.args = args; },
       McpDocker{"img:1", args}},
      {"binary", [](auto& s) { s.transport = std::string("binary"); s.url = "u"; s.bin = "b"; },
       McpBinary{"u", "b", {}}},
      {"binary without bin", [](auto& s) { s.transport = std::string("binary"); s.url = "u"; }, std::nullopt},
      {"path", [](auto& s) { s.transport = std::string("path"); s.path = "bin/srv"; }, McpPath{"bin/srv", {}}},
      {"script", [](auto& s) { s.transport = std::string("script"); s.command = "run"; }, McpScript{"run", {}}},
      {"unknown word", [](auto& s) { s.transport = std::string("stdio"); s.command = "run"; }, std::nullopt},
      {"tagged table ignores flat keys",
       [](auto& s) { s.transport = McpTransport(McpNpx{"t", std::nullopt, {"x"}}); s.package = "flat"; },
       McpNpx{"t", std::nullopt, {"x"}}},
      {"no transport", [](auto& s) { s.url = "u"; }, std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = stored();
    c.setup(s);
    LockfileRecord r = record_of(s, AssetKind::Mcp);
    EXPECT_EQ(r.entry.transport, c.want) << c.label;
    // entry.args mirrors the stored args whatever transport is built, including cases where the
    // transport is rejected.
    EXPECT_EQ(r.entry.args, s.args) << c.label;
  }
}

TEST(LockRecordRead, GitNeedsAllFiveKeysAndPluginAnyOfFour) {
  auto s = stored();
  s.git_owner = "o";
  s.git_repo = "r";
  s.git_ref = "main";
  s.git_path = "skills/x";
  // Owner, repo, ref and path are set but the mode is missing, so no git source is built. Writing
  // that record back emits no git keys at all.
  EXPECT_FALSE(record_of(s).git);
  EXPECT_FALSE(write_lockfile_record(record_of(s)).git_owner);
  // The mode is the fifth key; with it the git source is built from all five fields in order.
  s.git_mode = GitSourceKind::Tree;
  ASSERT_TRUE(record_of(s).git);
  EXPECT_EQ(*record_of(s).git, (GitSource{"o", "r", "main", "skills/x", GitSourceKind::Tree}));

  // The plug-in block stays absent while none of its keys are set. A single key such as
  // plugin_version is enough to build it, and the rest read as nullopt.
  EXPECT_FALSE(record_of(s).plugin);
  s.plugin_version = "1.2";
  ASSERT_TRUE(record_of(s).plugin);
  EXPECT_EQ(*record_of(s).plugin, (LockedPluginInfo{std::nullopt, "1.2", std::nullopt, std::nullopt}));
}

TEST(LockRecordRead, FilesFromTablesAndLegacyKeys) {
  auto s = stored();
  // 64 hex characters, the length of a sha256 digest written in hex.
  const std::string hex(64, 'a');
  // Bare strings are the legacy file form, whose hash and executable bit come from the separate
  // keys. The last item is a table entry that already carries both.
  s.files = {std::string("a.md"), std::string("bin/run.sh"), std::string("short"), std::string("none"),
             LockfileFileEntry{"t.md", "sha256:" + hex, true}};
  // A "sha256:" prefix is stripped to the bare digest, and bare hex is kept as the digest. "short"
  // lacks the colon, so its value "sha256" is kept unchanged.
  s.file_hashes.insert_or_assign("a.md", "sha256:" + hex);
  s.file_hashes.insert_or_assign("bin/run.sh", hex);
  s.file_hashes.insert_or_assign("short", "sha256");
  // t.md is a table entry, so its own hash wins and this legacy value is ignored. "orphan" names
  // no file and is dropped.
  s.file_hashes.insert_or_assign("t.md", "sha256:ignored");
  s.file_hashes.insert_or_assign("orphan", "sha256:" + hex);
  // Executable paths match files by components, so "bin//run.sh/" flags bin/run.sh. "orphan"
  // matches nothing.
  s.executable = {"bin//run.sh/", "orphan"};
  LockfileRecord r = record_of(s);
  ASSERT_EQ(r.files.size(), 5u);
  EXPECT_EQ(r.files[0], (LockfileFileEntry{"a.md", hex, false}));
  EXPECT_EQ(r.files[1], (LockfileFileEntry{"bin/run.sh", hex, true}));
  EXPECT_EQ(r.files[2], (LockfileFileEntry{"short", "sha256", false}));
  EXPECT_EQ(r.files[3], (LockfileFileEntry{"none", std::nullopt, false}));
  EXPECT_EQ(r.files[4], (LockfileFileEntry{"t.md", "sha256:" + hex, true}));
  // Collects every file flagged executable, legacy or table, in file order, using the file's own
  // path text.
  EXPECT_EQ(r.executable, (std::vector<std::filesystem::path>{"bin/run.sh", "t.md"}));
  // The map is rebuilt from the files: each digest gets "sha256:" prepended as is, even one that
  // already has the prefix. So "sha256" becomes "sha256:sha256" and t.md's hash is doubled. "none"
  // has no digest and no entry.
  ASSERT_EQ(r.file_hashes.size(), 4u);
  EXPECT_EQ(*r.file_hashes.get("a.md"), "sha256:" + hex);
  EXPECT_EQ(*r.file_hashes.get("short"), "sha256:sha256");
  EXPECT_EQ(*r.file_hashes.get("t.md"), "sha256:sha256:" + hex);
  EXPECT_FALSE(r.file_hashes.contains("none"));
  EXPECT_FALSE(r.file_hashes.contains("orphan"));

  // Written back: one table per file, no legacy keys.
  StoredLockRecord w = write_lockfile_record(r);
  // Writing moves everything into per-file tables, so both legacy keys come out empty.
  EXPECT_TRUE(w.executable.empty());
  EXPECT_TRUE(w.file_hashes.empty());
  ASSERT_EQ(w.files.size(), 5u);
  EXPECT_EQ(std::get<LockfileFileEntry>(w.files[1]), (LockfileFileEntry{"bin/run.sh", hex, true}));
}

TEST(LockRecordWrite, TransportAsWordWithFlatKeys) {
  struct Case {
    const char* label;
    std::optional<McpTransport> transport;
    // Only the transport-related keys are compared, so name, hash and the rest of want stay
    // default.
    StoredLockRecord want;  // only the transport-related keys are compared
  };
  // The stored form the entry alone produces: its url, path and args. Each case starts from it.
  auto base = [] {
    StoredLockRecord s;
    s.url = "https://entry";
    s.path = "entry/path";
    s.args = {"entry-arg"};
    return s;
  };
  // Applies one case's changes to a fresh copy of the base.
  auto with = [&](auto f) {
    auto s = base();
    f(s);
    return s;
  };
  const std::vector<std::string> targs = {"t1", "t2"};
  // http keeps the entry url as its flat url because the endpoints match. uvx writes empty args
  // over the entry's. binary overwrites url with its download url. path is stored with forward
  // slashes, so "C:\\tools\\srv" becomes "C:/tools/srv".
  const Case cases[] = {
      {"none", std::nullopt, base()},
      {"http", McpHttp{"https://entry"}, with([](auto& s) { s.transport = std::string("http"); })},
      {"npx", McpNpx{"pkg", std::nullopt, targs},
       with([&](auto& s) { s.transport = std::string("npx"); s.package = "pkg"; s.args = targs; })},
      {"uvx", McpUvx{"pkg", "main", {}},
       with([&](auto& s) { s.transport = std::string("uvx"); s.package = "pkg"; s.entrypoint = "main"; s.args = {}; })},
      {"docker", McpDocker{"img", targs},
       with([&](auto& s) { s.transport = std::string("docker"); s.image = "img"; s.args = targs; })},
      {"binary", McpBinary{"https://bin", "tool", targs},
       with([&](auto& s) { s.transport = std::string("binary"); s.url = "https://bin"; s.bin = "tool"; s.args = targs; })},
      {"path", McpPath{"C:\\tools\\srv", targs},
       with([&](auto& s) { s.transport = std::string("path"); s.path = "C:/tools/srv"; s.args = targs; })},
      {"script", McpScript{"run.sh", targs},
       with([&](auto& s) { s.transport = std::string("script"); s.command = "run.sh"; s.args = targs; })},
  };
  // Every case uses the same entry fields and differs only in the transport.
  for (const auto& c : cases) {
    LockfileRecord r;
    r.name = "m";
    r.kind = AssetKind::Mcp;
    r.entry.url = "https://entry";
    r.entry.path = "entry/path";
    r.entry.args = {"entry-arg"};
    r.entry.transport = c.transport;
    StoredLockRecord s = write_lockfile_record(r);
    EXPECT_EQ(s.transport, c.want.transport) << c.label;
    EXPECT_EQ(s.url, c.want.url) << c.label;
    EXPECT_EQ(s.path, c.want.path) << c.label;
    EXPECT_EQ(s.args, c.want.args) << c.label;
    EXPECT_EQ(s.package, c.want.package) << c.label;
    EXPECT_EQ(s.entrypoint, c.want.entrypoint) << c.label;
    EXPECT_EQ(s.image, c.want.image) << c.label;
    EXPECT_EQ(s.bin, c.want.bin) << c.label;
    EXPECT_EQ(s.command, c.want.command) << c.label;
  }
}

TEST(LockRecordWrite, EndpointNotCarriedByTheEntryUrlKeepsTheTaggedForm) {
  // An http server given in the manifest's nested form has no entry url: the flat form would lose it.
  LockfileRecord r;
  r.name = "remote";
  r.kind = AssetKind::Mcp;
  r.entry.transport = McpHttp{"https://mcp.example/v1"};
  // The endpoint differs from the absent entry url, so the transport is written as the tagged
  // variant instead of a word, and no flat url is emitted.
  StoredLockRecord s = write_lockfile_record(r);
  ASSERT_TRUE(s.transport);
  EXPECT_EQ(std::get<McpTransport>(*s.transport), McpTransport(McpHttp{"https://mcp.example/v1"}));
  EXPECT_FALSE(s.url);
  LockfileRecord back = read_lockfile_record(s, AssetKind::Mcp);
  EXPECT_EQ(back.entry.transport, r.entry.transport);
  EXPECT_FALSE(back.entry.url);

  r.entry.transport = McpSse{"https://a"};
  r.entry.url = "https://b";
  back = read_lockfile_record(write_lockfile_record(r), AssetKind::Mcp);
  EXPECT_EQ(back.entry.transport, r.entry.transport);
  EXPECT_EQ(back.entry.url, "https://b");
}

TEST(LockRecordWrite, RoundTripGivesTheSameRecordUpToTheDocumentedChanges) {
  LockfileRecord r;
  r.name = "tool";
  r.kind = AssetKind::Mcp;
  r.entry.url = "https://tarnel.com/o/r/tree/main/x";
  r.entry.rev = "main";  // becomes the locked rev
  r.entry.groups = {"dev", "default"};
  r.entry.scope = Scope::Local;  // becomes the record's scope
  r.entry.args = {"ignored"};    // the transport's args win
  r.entry.env = {{"A", {EnvValue::Type::Literal, "1"}}, {"B", {EnvValue::Type::FromEnv, "HOME"}}};
  r.entry.engine = WorkflowEngine::Codex;
  r.entry.transport = McpNpx{"pkg", std::nullopt, {"--x"}};
  r.rev = "0123456789abcdef0123456789abcdef01234567";
  r.resolved = UtcTime{1710000000, 123456789};
  r.hash = "sha256:00";
  r.scope = Scope::Global;
  r.ownership = AssetOwnership::User;
  r.files = {{"a/b.md", "ff", false}, {"run.sh", std::nullopt, true}};
  r.executable = {"run.sh"};
  r.file_hashes.insert_or_assign("a/b.md", "sha256:ff");
  r.git = GitSource{"o", "r", "main", "x", GitSourceKind::Tree};
  r.sub_assets = {{"inner", AssetKind::Agent, "agents/inner.md", SubAssetOwnership::Standalone}};
  r.license = LicenseInfo{"MIT", std::nullopt, true};
  r.bin_path = "bin/tool";
  r.compiled_path = "wf.lock.yml";
  r.plugin = LockedPluginInfo{"reg", std::nullopt, std::nullopt, std::nullopt};

  // The round trip writes the record to the stored form, then reads it back as Mcp.
  LockfileRecord back = read_lockfile_record(write_lockfile_record(r), AssetKind::Mcp);
  // Adjustments a round trip is expected to make: entry.rev takes the locked rev, entry.scope
  // takes the record's scope, groups are normalized with default first, and entry args are
  // replaced by the npx transport's args.
  LockfileRecord want = r;
  want.entry.rev = r.rev;
  want.entry.scope = Scope::Global;
  want.entry.groups = {"default", "dev"};
  want.entry.args = {"--x"};
  // Checks that lock_records_equal and operator== give the same result on this pair.
  EXPECT_TRUE(lock_records_equal(back, want));
  EXPECT_EQ(back, want);

  // An all-absent plug-in block reads back as none; an empty rev is not written.
  r.plugin = LockedPluginInfo{};
  // With the rev cleared, writing emits no rev key.
  r.rev.clear();
  StoredLockRecord s = write_lockfile_record(r);
  EXPECT_FALSE(s.rev);
  EXPECT_FALSE(read_lockfile_record(s, AssetKind::Mcp).plugin);
}

TEST(LockRecordEquality, ComparesEveryFieldWithPathsByComponents) {
  LockfileRecord a;
  a.name = "s";
  a.kind = AssetKind::Skill;
  a.entry.path = "skills/s";
  a.files = {{"a/b", "1", false}};
  a.file_hashes.insert_or_assign("a/b", "sha256:1");
  a.file_hashes.insert_or_assign("c", "sha256:2");
  a.resolved = UtcTime{10, 1};

  struct Case { const char* label; std::function<void(LockfileRecord&)> change; bool equal; };
  // Paths compare by components: doubled and trailing separators and an inner "." are ignored, but
  // a leading "./" is not. file_hashes compare regardless of insertion order, env compares in
  // order, and resolved compares to the nanosecond.
  const Case cases[] = {
      {"identical", [](auto&) {}, true},
      {"entry path with doubled and trailing separators", [](auto& r) { r.entry.path = "skills//s/"; }, true},
      {"entry path with inner dot", [](auto& r) { r.entry.path = "skills/./s"; }, true},
      {"entry path with leading dot", [](auto& r) { r.entry.path = "./skills/s"; }, false},
      {"file path by components", [](auto& r) { r.files[0].path = "a//b"; }, true},
      {"file hashes in another order",
       [](auto& r) {
         r.file_hashes.clear();
         r.file_hashes.insert_or_assign("c", "sha256:2");
         r.file_hashes.insert_or_assign("a/b", "sha256:1");
       },
       true},
      {"file hash value", [](auto& r) { *r.file_hashes.get("c") = "sha256:3"; }, false},
      {"one nanosecond later", [](auto& r) { r.resolved.nanos = 2; }, false},
      {"kind", [](auto& r) { r.kind = AssetKind::Agent; }, false},
      {"env order",
       [](auto& r) { r.entry.env = {{"B", {}}, {"A", {}}}; },
       false},
      {"ownership", [](auto& r) { r.ownership = AssetOwnership::User; }, false},
      {"path transport by components",
       [](auto& r) { r.entry.transport = McpPath{"a/./b/", {}}; },
       false},
  };
  for (const auto& c : cases) {
    LockfileRecord b = a;
    c.change(b);
    EXPECT_EQ(lock_records_equal(a, b), c.equal) << c.label;
  }
  // Both records carry a path transport, and "a/b" and "a//b/" are equal by components.
  LockfileRecord p = a, q = a;
  p.entry.transport = McpPath{"a/b", {}};
  q.entry.transport = McpPath{"a//b/", {}};
  EXPECT_TRUE(lock_records_equal(p, q));
}

TEST(LockRecordHelpers, ExpectedFileHashes) {
  LockfileRecord r;
  const std::string hex(64, 'b');
  // One file has a table digest with a conflicting legacy hash, one has only a legacy hash, one
  // has neither, one has a prefixed table hash, and one has a legacy hash without a colon.
  r.files = {{"table.md", hex, false}, {"legacy.md", std::nullopt, false}, {"bare", std::nullopt, false},
             {"prefixed.md", "sha256:" + hex, false}, {"short.md", std::nullopt, false}};
  r.file_hashes.insert_or_assign("table.md", "sha256:other");
  r.file_hashes.insert_or_assign("legacy.md", "sha256:" + hex);
  r.file_hashes.insert_or_assign("short.md", "sha256");
  // Returns one row per file in order, with full_path joined onto the base directory.
  auto rows = expected_file_hashes(r, "/base/dir");
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].full_path, "/base/dir/table.md");
  // The table digest wins over the legacy "sha256:other". hash_text is the digest with the
  // "sha256:" prefix.
  EXPECT_EQ(rows[0].digest, hex);
  EXPECT_EQ(rows[0].hash_text, "sha256:" + hex);
  EXPECT_EQ(rows[1].digest, hex);
  EXPECT_EQ(rows[1].hash_text, "sha256:" + hex);
  // A file with neither a table nor a legacy hash yields no digest and no text.
  EXPECT_FALSE(rows[2].digest);
  EXPECT_FALSE(rows[2].hash_text);
  EXPECT_EQ(rows[3].digest, hex);
  EXPECT_EQ(rows[3].hash_text, "sha256:" + hex);
  // The legacy "sha256" has no colon, so it passes through unchanged as both the digest and the
  // text, with no prefix added.
  EXPECT_EQ(rows[4].digest, "sha256");
  EXPECT_EQ(rows[4].hash_text, "sha256");
}

TEST(LockRecordHelpers, HostEnvValues) {
  std::vector<EnvSpec> env = {{"TOKEN", {EnvValue::Type::FromEnv, "GH_TOKEN"}},
                              {"MODE", {EnvValue::Type::Literal, "$x"}},
                              {"TOKEN", {EnvValue::Type::Literal, ""}}};
  // A FromEnv value becomes a ${env:NAME} reference. A literal passes through untouched even when
  // it contains "$" or is empty. Duplicate names are kept, in input order.
  auto got = host_env_values(env);
  std::vector<std::pair<std::string, std::string>> want = {
      {"TOKEN", "${env:GH_TOKEN}"}, {"MODE", "$x"}, {"TOKEN", ""}};
  EXPECT_EQ(got, want);
}
