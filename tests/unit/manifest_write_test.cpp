/*
 * Checks how a Manifest is rendered to TOML and written to disk. The rendered layout is fixed:
 * package, settings and sources, then all seven kind sections even when they are empty, then only
 * the groups that have content. Each entry is rendered inline, in a table or array form, or as its
 * own sub-table, depending on what its values need to read back equal. The round-trip tests
 * render, parse and render again, and both outputs must match. The file tests show that a failed
 * write leaves the existing file untouched and that a write follows a symlink.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "core/project/manifest.hpp"
#include "support/expect.hpp"

namespace jov::core {
using jov::test::is_ok;

namespace {

using T = EnvValue::Type;

// The seven kind headers, each followed by a blank line, in the order they are rendered; every
// rendering contains this block.
constexpr std::string_view kEmptyKinds =
    "[plugins]\n\n[skills]\n\n[agents]\n\n[mcps]\n\n[hooks]\n\n[workflows]\n\n[instructions]\n\n";

// Adds a non-fatal failure when rendering fails and returns an empty string, so the calling
// comparison fails instead of the test crashing.
std::string render_ok(const Manifest& m) {
  auto text = render_manifest(m);
  EXPECT_TRUE(is_ok(text));
  return text ? *text : std::string();
}

// Builds an entry with only url set, the form that renders as a bare string.
ManifestEntry with_url(std::string url) {
  ManifestEntry e;
  e.url = std::move(url);
  return e;
}

// Replaces the seven kind sections of the empty layout with the given text for one kind section.
std::string layout_with(std::string_view header, std::string_view section) {
  // Precondition: header must be one of the seven kind headers. Otherwise find returns npos and
  // replace throws std::out_of_range.
  std::string out(kEmptyKinds);
  std::string h = std::string(header) + "\n\n";
  // Matching header plus "\n\n" replaces exactly that empty section, header included. For
  // "[skills]" it swaps "[skills]\n\n" for the given section text.
  out.replace(out.find(h), h.size(), section);
  return out;
}

// An empty Manifest renders as nothing but the kind skeleton.
TEST(ManifestWrite, EmptyManifestIsTheSevenKindSections) { EXPECT_EQ(render_ok(Manifest{}), kEmptyKinds); }

// Each case puts a single entry "s" under one kind and expects exactly one rendered line. An empty
// entry renders as "{  }", with two spaces. The invalid byte in path is written as the UTF-8
// replacement character, and quotes are escaped. A literal that starts with $ needs the { literal
// = ... } form, or it would read back as FromEnv. Repeated env keys, or keys not in byte order,
// use the array form, because the table form reads back sorted.
TEST(ManifestWrite, EntryForms) {
  struct Case {
    const char* what;
    AssetKind kind;
    ManifestEntry entry;
    const char* line;
  };
  auto global_rev = with_url("u");
  global_rev.rev = "main";
  global_rev.scope = Scope::Global;
  ManifestEntry empty;
  auto env = with_url("u");
  env.env = {{"A", {T::Literal, "x"}}, {"B", {T::FromEnv, "TOKEN_VAR"}}};
  auto wf = with_url("u");
  wf.engine = WorkflowEngine::Claude;
  auto all = with_url("u");
  all.rev = "r";
  all.path = "p/\xff";
  all.groups = {"default", "dev"};
  all.args = {"a", "\"q\""};
  auto dollar = with_url("u");
  dollar.env = {{"PRICE", {T::Literal, "$5"}}};
  auto repeated = with_url("u");
  repeated.env = {{"A", {T::Literal, "1"}}, {"A", {T::FromEnv, "X"}}};
  auto unsorted = with_url("u");
  // "b" (0x62) sorts after "B" (0x42), so this pair is not ascending and cannot use the table
  // form.
  unsorted.env = {{"b", {T::Literal, "1"}}, {"B", {T::Literal, "2"}}};
  const Case cases[] = {
      {"short form", AssetKind::Skill, with_url("https://x/y"), "s = \"https://x/y\"\n"},
      {"rev and scope", AssetKind::Skill, global_rev, "s = { url = \"u\", rev = \"main\", scope = \"global\" }\n"},
      {"no parts", AssetKind::Agent, empty, "s = {  }\n"},
      {"env parts", AssetKind::Hook, env, "s = { url = \"u\", env = { A = \"x\", B = \"$TOKEN_VAR\" } }\n"},
      {"workflow engine", AssetKind::Workflow, wf, "s = { url = \"u\", engine = \"claude\" }\n"},
      {"every part", AssetKind::Plugin, all,
       "s = { url = \"u\", rev = \"r\", path = \"p/\xef\xbf\xbd\", groups = [\"default\", \"dev\"], args = [\"a\", "
       "\"\\\"q\\\"\"] }\n"},
      {"dollar literal as a table", AssetKind::Skill, dollar, "s = { url = \"u\", env = { PRICE = { literal = \"$5\" } } }\n"},
      {"repeated env keys as an array", AssetKind::Skill, repeated,
       "s = { url = \"u\", env = [{ key = \"A\", value = \"1\" }, { key = \"A\", value = \"$X\" }] }\n"},
      {"keys out of byte order as an array", AssetKind::Skill, unsorted,
       "s = { url = \"u\", env = [{ key = \"b\", value = \"1\" }, { key = \"B\", value = \"2\" }] }\n"},
  };
  for (const auto& c : cases) {
    Manifest m;
    m.table(c.kind).insert_or_assign("s", c.entry);
    // The mcp kind's header is given literally; all the others come from manifest_table_key.
    std::string header = fmt_asset_kind(c.kind) == "mcp" ? "[mcps]" : "[" + std::string(manifest_table_key(c.kind)) + "]";
    EXPECT_EQ(render_ok(m), layout_with(header, header + "\n" + c.line + "\n")) << c.what;
  }
}

// Settings are written in the order default_scope, network_timeout, auto_compile_workflows. A
// source name containing a space is quoted, and a rule with only a url writes only that key. The
// empty group "quiet" is left out, and "team x" comes after the kind sections.
TEST(ManifestWrite, PackageSettingsSourcesAndGroups) {
  Manifest m;
  m.package = PackageMetadata{"demo", "d", "0.1.0", "MIT", std::vector<std::string>{"a", "b"}, "r", "c"};
  m.settings.auto_compile_workflows = true;
  m.settings.default_scope = Scope::Global;
  m.settings.network_timeout = 45;
  m.sources.insert_or_assign("corp", SourceRule{"https://m", "TOK", "https://h"});
  m.sources.insert_or_assign("a b", SourceRule{"https://n", std::nullopt, std::nullopt});
  m.groups.insert_or_assign("quiet", ManifestGroup{});
  m.groups.insert_or_assign("team x", ManifestGroup{"Team tools", {}});
  std::string want =
      "[package]\nname = \"demo\"\ndescription = \"d\"\nversion = \"0.1.0\"\nlicense = \"MIT\"\n"
      "authors = [\"a\", \"b\"]\nrepository = \"r\"\ncreated = \"c\"\n\n"
      "[settings]\ndefault_scope = \"global\"\nnetwork_timeout = 45\nauto_compile_workflows = true\n\n"
      "[sources.corp]\nurl = \"https://m\"\ntoken_env = \"TOK\"\nreplace = \"https://h\"\n\n"
      "[sources.\"a b\"]\nurl = \"https://n\"\n\n" +
      std::string(kEmptyKinds) + "[groups.\"team x\"]\ndescription = \"Team tools\"\n\n";
  EXPECT_EQ(render_ok(m), want);
}

// Inline entries keep their insertion order (remote, nothing, s). "first" is moved after them as
// its own [mcps.first] table with an [mcps.first.env] sub-table. An http url equal to the entry
// url is written once. A script transport is written as runner "command". Entry args equal to the
// transport's args appear only once.
TEST(ManifestWrite, McpLayout) {
  Manifest m;
  auto& mcps = m.table(AssetKind::Mcp);
  auto with_env = with_url("ignored");
  with_env.url.reset();
  with_env.transport = McpNpx{"@s/p", "main", {"--x"}};
  with_env.args = {"--x"};
  with_env.env = {{"A", {T::Literal, "x"}}, {"T", {T::FromEnv, "TOKEN"}}};
  with_env.groups = {"default", "dev"};
  mcps.insert_or_assign("first", with_env);
  auto remote = with_url("https://h/mcp");
  remote.transport = McpHttp{"https://h/mcp"};
  remote.scope = Scope::Global;
  mcps.insert_or_assign("remote", remote);
  mcps.insert_or_assign("nothing", ManifestEntry{});
  auto script = ManifestEntry{};
  script.transport = McpScript{"./run.sh", {}};
  mcps.insert_or_assign("s", script);
  EXPECT_EQ(render_ok(m),
            layout_with("[mcps]",
                        "[mcps]\n"
                        "remote = { scope = \"global\", type = \"http\", url = \"https://h/mcp\" }\n"
                        "nothing = {  }\n"
                        "s = { type = \"stdio\", runner = \"command\", command = \"./run.sh\" }\n"
                        "\n"
                        "[mcps.first]\n"
                        "groups = [\"default\", \"dev\"]\n"
                        "type = \"stdio\"\n"
                        "runner = \"npx\"\n"
                        "package = \"@s/p\"\n"
                        "entrypoint = \"main\"\n"
                        "args = [\"--x\"]\n"
                        "\n"
                        "[mcps.first.env]\n"
                        "A = \"x\"\n"
                        "T = \"$TOKEN\"\n"
                        "\n"));
}

// When a transport value cannot be expressed next to the entry's own url, args or path, the nested
// transport = { variant = {...} } form is written. Each case must also read back equal to the
// entry it came from.
TEST(ManifestWrite, McpValuesTheTypeFormCannotCarryUseTheNestedForm) {
  struct Case {
    const char* what;
    ManifestEntry entry;
    const char* line;
  };
  ManifestEntry no_url;
  no_url.transport = McpHttp{"https://h"};
  auto npx_url = with_url("https://pkg");
  npx_url.transport = McpNpx{"p", std::nullopt, {}};
  ManifestEntry differing_args;
  differing_args.args = {"own"};
  differing_args.transport = McpDocker{"img", {"t"}};
  ManifestEntry other_path;
  other_path.path = "a";
  other_path.transport = McpPath{"b", {}};
  const Case cases[] = {
      {"http without entry url", no_url, "m = { transport = { http = { url = \"https://h\" } } }\n"},
      {"npx beside an entry url", npx_url, "m = { url = \"https://pkg\", transport = { npx = { package = \"p\" } } }\n"},
      {"differing args", differing_args,
       "m = { transport = { docker = { image = \"img\", args = [\"t\"] } }, args = [\"own\"] }\n"},
      {"differing path", other_path, "m = { path = \"a\", transport = { path = { path = \"b\" } } }\n"},
  };
  for (const auto& c : cases) {
    Manifest m;
    m.table(AssetKind::Mcp).insert_or_assign("m", c.entry);
    auto text = render_ok(m);
    EXPECT_EQ(text, layout_with("[mcps]", std::string("[mcps]\n") + c.line + "\n")) << c.what;
    // Reading back proves the nested form loses nothing: the parsed entry must equal the original
    // entry.
    auto back = parse_manifest_text(text);
    ASSERT_TRUE(back.has_value()) << c.what << ": " << back.error().message();
    EXPECT_EQ(*back->table(AssetKind::Mcp).get("m"), c.entry) << c.what;
  }
}

// ------------------------------------------------------------------------------------------------------------
// Round trips: what is written reads back equal, and a second rewrite changes nothing.

Manifest rich_manifest() {
  // Packs values that are hard to write into one manifest: names with dots, spaces or non-ASCII
  // bytes; env literals starting with $ or needing escapes; repeated and unsorted env keys;
  // several transport variants; and a group description containing quotes.
  Manifest m;
  m.package = PackageMetadata{"demo", std::nullopt, "1.0", std::nullopt, std::vector<std::string>{}, std::nullopt,
                              "2024-01-01"};
  m.settings = PartialSettings{Scope::Global,
                               UpdatePolicy::Tagged,
                               LicensePolicy::AllowList,
                               std::vector<std::string>{"MIT", "Apache-2.0"},
                               "~/cache dir",
                               0,
                               std::vector<std::string>{},
                               false,
                               true};
  // Rules are read back in ascending byte order of their names.
  m.sources.insert_or_assign("corp.net", SourceRule{"https://m/", "CORP_TOKEN", "https://api.tarnel.com"});
  // The rule name contains a space, so it must be written as a quoted key.
  m.sources.insert_or_assign("mirror one", SourceRule{"http://127.0.0.1:9", std::nullopt, ""});

  auto& skills = m.table(AssetKind::Skill);
  auto dotted = with_url("https://tarnel.com/o/r/tree/main/skills/x");
  // Q's literal holds a quote, a backslash and a newline, all of which must be escaped to survive.
  dotted.env = {{"HOME_DIR", {T::FromEnv, "HOME"}}, {"PRICE", {T::Literal, "$5"}}, {"Q", {T::Literal, "\"\\\n"}}};
  skills.insert_or_assign("a.b", dotted);
  auto repeated = with_url("u");
  // Z appears twice and keys are out of byte order, so only the array form can preserve this list.
  repeated.env = {{"Z", {T::Literal, "1"}}, {"A", {T::Literal, "$lit"}}, {"Z", {T::FromEnv, "V"}}};
  repeated.groups = {"dev", "qa"};
  skills.insert_or_assign("my skill", repeated);
  skills.insert_or_assign("plain", with_url("https://x"));
  auto wf = with_url("u");
  wf.engine = WorkflowEngine::Codex;
  wf.scope = Scope::Global;
  m.table(AssetKind::Workflow).insert_or_assign("w", wf);
  ManifestEntry local_plugin;
  local_plugin.path = "./plugins/mine";
  local_plugin.args = {"--flag"};
  // The plugin name is non-ASCII UTF-8 and has to round-trip byte for byte.
  m.table(AssetKind::Plugin).insert_or_assign("\xc3\xa9t\xc3\xa9", local_plugin);

  auto& mcps = m.table(AssetKind::Mcp);
  ManifestEntry bare_http;
  bare_http.transport = McpHttp{"https://h"};
  mcps.insert_or_assign("bare http", bare_http);
  auto env_repeat = ManifestEntry{};
  env_repeat.transport = McpUvx{"tool", std::nullopt, {"a"}};
  env_repeat.args = {"a"};
  // The duplicate K keys force the array form inside an MCP entry.
  env_repeat.env = {{"K", {T::Literal, "1"}}, {"K", {T::Literal, "$2"}}};
  mcps.insert_or_assign("dup.env", env_repeat);
  auto path_mcp = ManifestEntry{};
  path_mcp.path = "servers/s";
  path_mcp.transport = McpPath{"servers/s", {"-v"}};
  path_mcp.args = {"-v"};
  path_mcp.env = {{"LIT", {T::Literal, "$HOME"}}, {"REF", {T::FromEnv, "HOME"}}};
  mcps.insert_or_assign("local", path_mcp);
  auto npx_extra = with_url("https://npm");
  npx_extra.transport = McpNpx{"pkg", "bin", {"x"}};
  // These entry args differ from the transport's args, so both must be written.
  npx_extra.args = {"y"};
  npx_extra.rev = "1.2.3";
  mcps.insert_or_assign("npx", npx_extra);
  auto bin = with_url("https://dl/b.tgz");
  bin.transport = McpBinary{"https://dl/b.tgz", "b", {}};
  mcps.insert_or_assign("tool", bin);

  m.groups.insert_or_assign("team x", ManifestGroup{"Team \"x\" tools", {}});
  return m;
}

// Field-by-field checks come first so a failure points at the part that differs. Then the whole
// value is compared, and rendering the parsed result must reproduce the first text exactly.
TEST(ManifestRoundTrip, EverythingSurvivesTwoRewrites) {
  Manifest m = rich_manifest();
  std::string first = render_ok(m);
  auto back = parse_manifest_text(first);
  ASSERT_TRUE(back.has_value()) << back.error().message() << "\n" << first;
  EXPECT_EQ(back->package, m.package);
  EXPECT_EQ(back->settings, m.settings);
  EXPECT_EQ(back->sources, m.sources);
  for (AssetKind kind : kAllKinds) EXPECT_EQ(back->table(kind), m.table(kind)) << fmt_asset_kind(kind) << "\n" << first;
  EXPECT_EQ(back->groups, m.groups);
  EXPECT_EQ(*back, m);
  EXPECT_EQ(render_ok(*back), first);
}

// A top-level entry identical to a group entry is written once, with groups ["default", "dev"].
// Entries only in the group stay under it, and the empty group "silent" is not written. Effective
// entries are compared per kind and not table by table.
TEST(ManifestRoundTrip, GroupEntriesComeBackAsTheSameEffectiveEntries) {
  Manifest m;
  m.table(AssetKind::Skill).insert_or_assign("s", with_url("u"));
  ManifestGroup dev{"Dev", {}};
  dev.entries.of(AssetKind::Skill).insert_or_assign("s", with_url("u"));
  dev.entries.of(AssetKind::Skill).insert_or_assign("g.only", with_url("v"));
  auto mcp = ManifestEntry{};
  mcp.transport = McpDocker{"img", {}};
  dev.entries.of(AssetKind::Mcp).insert_or_assign("d", mcp);
  m.groups.insert_or_assign("dev", dev);
  m.groups.insert_or_assign("silent", ManifestGroup{});
  std::string text = render_ok(m);
  EXPECT_NE(text.find("s = { url = \"u\", groups = [\"default\", \"dev\"] }\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("[groups.silent]"), std::string::npos) << text;
  auto back = parse_manifest_text(text);
  ASSERT_TRUE(is_ok(back));
  // The reader gives every table in ascending byte order of the names; compare by name.
  auto sorted = [](const EntryTable& t) {
    std::map<std::string, ManifestEntry> out(t.begin(), t.end());
    return out;
  };
  for (AssetKind kind : kAllKinds)
    EXPECT_EQ(sorted(collect_entries_of_kind(*back, kind)), sorted(collect_entries_of_kind(m, kind)))
        << fmt_asset_kind(kind);
  EXPECT_EQ(back->groups.get("dev")->description, "Dev");
}

// ------------------------------------------------------------------------------------------------------------

class ManifestWriteFile : public ::testing::Test {
 protected:
  // Writes a sentinel line, so tests can tell whether a failed write touched the file.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("jov-manifest-write-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = dir_ / "jov.toml";
    std::ofstream(path_) << "# keep me\n";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Reads the whole file back as a string.
  std::string contents() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::filesystem::path dir_;
  std::filesystem::path path_;
};

// Two failures. A top-level "alpha" and a group "alpha" with different urls give InvalidConfig. A
// timeout of UINT64_MAX does not fit in TOML's signed 64-bit integer and gives TomlSer. In both
// cases the sentinel text must remain.
TEST_F(ManifestWriteFile, FailuresLeaveTheFileAlone) {
  Manifest conflict;
  conflict.table(AssetKind::Skill).insert_or_assign("alpha", with_url("a"));
  ManifestGroup dev;
  dev.entries.of(AssetKind::Skill).insert_or_assign("alpha", with_url("b"));
  conflict.groups.insert_or_assign("dev", dev);
  auto r = write_manifest(path_, conflict);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<err::InvalidConfig>());

  Manifest huge;
  huge.settings.network_timeout = UINT64_MAX;
  auto h = write_manifest(path_, huge);
  ASSERT_FALSE(h.has_value());
  EXPECT_TRUE(h.error().is<err::TomlSer>()) << h.error().debug();
  EXPECT_EQ(contents(), "# keep me\n");
}

// Replaces jov.toml with a symlink to real.toml. After the write, the link must still be a link,
// the manifest must load back equal, and no file ending in .tmp may be left in the directory.
TEST_F(ManifestWriteFile, WritesThroughASymlinkAndReadsBack) {
  auto real = dir_ / "real.toml";
  std::filesystem::rename(path_, real);
  // The relative target is resolved from the link's own directory, so it points at dir_/real.toml.
  std::filesystem::create_symlink("real.toml", path_);
  Manifest m = rich_manifest();
  ASSERT_TRUE(write_manifest(path_, m).has_value());
  EXPECT_TRUE(std::filesystem::is_symlink(path_));
  auto back = load_manifest(path_);
  ASSERT_TRUE(is_ok(back));
  EXPECT_EQ(*back, m);
  for (const auto& entry : std::filesystem::directory_iterator(dir_))
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
}

}  // namespace
}  // namespace jov::core
