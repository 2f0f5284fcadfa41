/*
 * Checks how manifest TOML is read into a Manifest, both from text with parse_manifest_text and
 * from disk with load_manifest. The MalformedManifest cases feed bad TOML to the parser and expect
 * a Parse error whose message names the bad value by key path. When several values are bad, the
 * error names the first one in the order the reader visits them. McpTransportForms maps each
 * accepted MCP transport spelling to the McpTransport variant it should produce. The plain tests
 * cover empty input, byte-ordered tables, short forms, group membership, scope and engine folding,
 * and env forms. The ManifestFile fixture gives each test its own temp directory for the
 * file-based cases.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/project/manifest.hpp"
#include "support/expect.hpp"

namespace jov::core {
using jov::test::is_ok;
using jov::test::NameFromWhat;

namespace {

// Adds a non-fatal failure when parsing fails, yet still returns a default Manifest so the calling
// test carries on; its later comparisons then fail instead of dereferencing an empty result.
Manifest load_ok(std::string_view text) {
  auto m = parse_manifest_text(text);
  EXPECT_TRUE(is_ok(m));
  return m ? *m : Manifest{};
}

// Keys come out in the table's own iteration order, so comparing the result with a literal vector
// checks the ordering as well as membership.
std::vector<std::string> names(const EntryTable& t) {
  std::vector<std::string> out;
  for (const auto& [k, v] : t) out.push_back(k);
  return out;
}

// ------------------------------------------------------------------------------------------------------------
// Every shape error names its value by key path, in reading order.

struct BadCase {
  // Case label, streamed into failure messages and handed to NameFromWhat when the suites are
  // instantiated.
  const char* what;
  const char* toml;
  const char* message;  // after "parse error in jov.toml: "
};

// Each BadCase in the two tables below becomes one instance of this fixture.
class MalformedManifest : public ::testing::TestWithParam<BadCase> {};

TEST_P(MalformedManifest, FailsWithKeyPathMessage) {
  const auto& c = GetParam();
  auto m = parse_manifest_text(c.toml);
  // An assertion rather than an expectation, so m.error() is never read if the text unexpectedly
  // parses.
  ASSERT_FALSE(m.has_value()) << c.what;
  // Only a Parse error is accepted; any other error kind fails here and prints its debug form.
  ASSERT_TRUE(m.error().is<err::Parse>()) << m.error().debug();
  // Compares the whole message, so the wording, the dotted key path and the backtick quoting must
  // all match exactly.
  EXPECT_EQ(m.error().message(), std::string("parse error in jov.toml: ") + c.message) << c.what;
}

// Cases that show the reporting order: rev is reported before url, "Alpha" before "zeta" (byte
// 0x41 sorts before 0x7A), and plugins before skills. Scope values are trimmed and lowercased ("
// Project " is reported as `project`), while engine values are only lowercased, so " Codex" keeps
// its leading blank. Names containing dots or spaces are joined into the path unquoted. Env array
// elements are indexed from zero.
const BadCase kBadEntries[] = {
    {"kind table is an array of tables", "[[plugins]]\nx = 1\n", "plugins must be a TOML table"},
    {"kind table is a string", "skills = \"x\"\n", "skills must be a TOML table"},
    {"entry is a number", "[plugins]\nfoo = 1\n", "plugins.foo must be a TOML table"},
    {"entry is an array", "[plugins]\nfoo = [\"a\"]\n", "plugins.foo must be a TOML table"},
    {"rev is a number", "[plugins]\nfoo = { rev = 1 }\n", "plugins.foo.rev must be a string"},
    {"path is a bool", "[skills]\nfoo = { path = true }\n", "skills.foo.path must be a string"},
    {"groups is a string", "[skills]\nfoo = { groups = \"dev\" }\n", "skills.foo.groups must be an array of strings"},
    {"groups holds a number", "[skills]\nfoo = { groups = [\"a\", 2] }\n", "skills.foo.groups must be a string"},
    {"group is an array", "[skills]\nfoo = { group = [\"a\"] }\n", "skills.foo.group must be a string"},
    {"scope is unknown", "[skills]\nfoo = { scope = \" Project \" }\n",
     "skills.foo.scope: unsupported scope `project`"},
    {"scope is a number", "[skills]\nfoo = { scope = 1 }\n", "skills.foo.scope must be a string"},
    {"args is a table", "[agents]\nfoo = { args = {} }\n", "agents.foo.args must be an array of strings"},
    {"url is a number", "[hooks]\nfoo = { url = 3 }\n", "hooks.foo.url must be a string"},
    {"rev reported before url", "[hooks]\nfoo = { url = 3, rev = 4 }\n", "hooks.foo.rev must be a string"},
    {"engine unknown, lowered with its blank", "[workflows]\nw = { engine = \" Codex\" }\n",
     "workflows.w.engine has unsupported value ` codex`"},
    {"engine not a string", "[workflows]\nw = { engine = 1 }\n", "workflows.w.engine must be a string"},
    {"env is a string", "[skills]\nfoo = { env = \"A=1\" }\n", "skills.foo.env must be a table or array"},
    {"env element not a table", "[skills]\nfoo = { env = [\"A\"] }\n", "skills.foo.env[0] must be a TOML table"},
    {"env element without key", "[skills]\nfoo = { env = [{ value = \"x\" }] }\n",
     "skills.foo.env[0] is missing `key`"},
    {"env element without value", "[skills]\nfoo = { env = [{ key = \"A\" }, { key = \"B\" }] }\n",
     "skills.foo.env[0] is missing `value`"},
    {"env element key not a string", "[skills]\nfoo = { env = [{ key = 1, value = \"x\" }] }\n",
     "skills.foo.env[0].key must be a string"},
    {"env element value a number", "[skills]\nfoo = { env = [{ key = \"A\", value = 1 }] }\n",
     "skills.foo.env[0].value must be a TOML table"},
    {"env value empty table", "[skills]\nfoo = { env = { A = {} } }\n",
     "skills.foo.env.A must be a string or env value table"},
    {"env value a number", "[skills]\nfoo = { env = { A = 1 } }\n", "skills.foo.env.A must be a TOML table"},
    {"env literal not a string", "[skills]\nfoo = { env = { A = { literal = 1 } } }\n",
     "skills.foo.env.A must be a string"},
    {"env from_env not a string", "[skills]\nfoo = { env = { A = { from_env = [] } } }\n",
     "skills.foo.env.A must be a string"},
    {"groups root not a table", "groups = 1\n", "groups must be a TOML table"},
    {"group not a table", "[groups]\nteam = 1\n", "groups.team must be a TOML table"},
    {"group description", "[groups.team]\ndescription = 1\n", "groups.team.description must be a string"},
    {"group kind table", "[groups.team]\nskills = 1\n", "groups.team.skills must be a TOML table"},
    {"group entry field", "[groups.team.skills.bar]\nenv = [{ key = \"A\", value = \"x\" }, 5]\n",
     "groups.team.skills.bar.env[1] must be a TOML table"},
    {"names keep dots and spaces", "[plugins]\n\"a.b c\" = { rev = 1 }\n", "plugins.a.b c.rev must be a string"},
    {"first key in byte order wins", "[plugins]\nzeta = 1\nAlpha = 2\n", "plugins.Alpha must be a TOML table"},
    {"kinds in kind order", "[skills]\na = 1\n[plugins]\nb = 1\n", "plugins.b must be a TOML table"},
};
// Registers the entry-shape cases under the Entries prefix.
INSTANTIATE_TEST_SUITE_P(Entries, MalformedManifest, ::testing::ValuesIn(kBadEntries), NameFromWhat{});

// Transport cases. type is checked before anything else, and runner is type-checked even when type
// is http. Type words are case-sensitive, so "STDIO" is rejected. A non-string package does not
// count towards runner inference, which leaves `runner` missing. The flat transport word rejects
// "local" although type accepts it, and args is checked before that word. Errors inside a nested
// transport table carry the variant name in their path. A url of the wrong type goes unreported
// when the transport error comes first.
const BadCase kBadTransports[] = {
    {"type not a string", "[mcps.m]\ntype = 1\n", "mcps.m.type must be a string"},
    {"runner not a string even with http", "[mcps.m]\ntype = \"http\"\nrunner = 2\nurl = \"u\"\n",
     "mcps.m.runner must be a string"},
    {"type in capitals", "[mcps.m]\ntype = \"STDIO\"\n", "mcps.m has unsupported type `STDIO`"},
    {"http without url", "[mcps.m]\ntype = \"http\"\n", "mcps.m is missing `url`"},
    {"stdio without anything", "[mcps.m]\ntype = \"stdio\"\n", "mcps.m is missing `runner`"},
    {"package not a string", "[mcps.m]\ntype = \"local\"\npackage = 5\n", "mcps.m is missing `runner`"},
    {"unknown runner", "[mcps.m]\nrunner = \"pip\"\n", "mcps.m has unsupported runner `pip`"},
    {"npx without package", "[mcps.m]\nrunner = \"npx\"\n", "mcps.m is missing `package`"},
    {"entrypoint not a string", "[mcps.m]\nrunner = \"uvx\"\npackage = \"p\"\nentrypoint = 1\n",
     "mcps.m.entrypoint must be a string"},
    {"docker without image", "[mcps.m]\nrunner = \"docker\"\n", "mcps.m is missing `image`"},
    {"binary without url", "[mcps.m]\nrunner = \"binary\"\nbin = \"b\"\n", "mcps.m is missing `url`"},
    {"binary without bin", "[mcps.m]\nrunner = \"binary\"\nurl = \"u\"\n", "mcps.m is missing `bin`"},
    {"local without path", "[mcps.m]\nrunner = \"local\"\n", "mcps.m is missing `path`"},
    {"command without command", "[mcps.m]\nrunner = \"command\"\n", "mcps.m is missing `command`"},
    {"script value read at .command", "[mcps.m]\nrunner = \"script\"\nscript = 1\n",
     "mcps.m.command must be a string"},
    {"args not an array", "[mcps.m]\nrunner = \"npx\"\npackage = \"p\"\nargs = \"x\"\n",
     "mcps.m.args must be an array of strings"},
    {"flat word local", "[mcps.m]\ntransport = \"local\"\n", "mcps.m has unsupported transport `local`"},
    {"flat args before word", "[mcps.m]\ntransport = \"nope\"\nargs = 1\n",
     "mcps.m.args must be an array of strings"},
    {"flat sse without url", "[mcps.m]\ntransport = \"sse\"\n", "mcps.m is missing `url`"},
    {"transport a number", "[mcps.m]\ntransport = 1\n", "mcps.m.transport must be a TOML table"},
    {"transport empty table", "[mcps.m]\ntransport = {}\n", "mcps.m.transport has no supported variant"},
    {"nested variant not a table", "[mcps.m]\ntransport = { npx = \"p\" }\n",
     "mcps.m.transport.npx must be a TOML table"},
    {"nested missing package", "[mcps.m]\ntransport = { uvx = {} }\n", "mcps.m.transport.uvx is missing `package`"},
    {"nested missing bin", "[mcps.m]\ntransport = { binary = { url = \"u\" } }\n",
     "mcps.m.transport.binary is missing `bin`"},
    {"nested missing command", "[mcps.m]\ntransport = { script = {} }\n",
     "mcps.m.transport.script is missing `command`"},
    {"nested path value", "[mcps.m]\ntransport = { path = { path = 1 } }\n",
     "mcps.m.transport.path.path must be a string"},
    {"nested args", "[mcps.m]\ntransport = { docker = { image = \"i\", args = [1] } }\n",
     "mcps.m.transport.docker.args must be a string"},
    {"in a group", "[groups.g.mcps.m]\nrunner = \"npx\"\n", "groups.g.mcps.m is missing `package`"},
    {"transport read before url", "[mcps.m]\nurl = 1\nrunner = \"npx\"\n", "mcps.m is missing `package`"},
};
// Shares the same fixture and test body as the entry cases, under the Transports prefix.
INSTANTIATE_TEST_SUITE_P(Transports, MalformedManifest, ::testing::ValuesIn(kBadTransports), NameFromWhat{});

// ------------------------------------------------------------------------------------------------------------

TEST(ManifestRead, EmptyAndCommentOnlyTextsGiveTheEmptyManifest) {
  // Empty text gives the default Manifest.
  EXPECT_EQ(load_ok(""), Manifest{});
  // Comments and blank lines alone also give the default Manifest.
  EXPECT_EQ(load_ok("# nothing here\n\n# at all\n"), Manifest{});
  // Unknown top-level keys and tables raise no error and leave nothing behind.
  EXPECT_EQ(load_ok("version = 3\n[other]\nx = 1\n"), Manifest{});
}

// Plugins are declared zeta, Alpha, beta and groups b before a; both come back in byte order, with
// uppercase before lowercase.
TEST(ManifestRead, TablesLoadInAscendingByteOrder) {
  auto m = load_ok("[plugins]\nzeta = \"z\"\nAlpha = \"a\"\nbeta = \"b\"\n[groups.b]\n[groups.a]\n");
  EXPECT_EQ(names(m.table(AssetKind::Plugin)), (std::vector<std::string>{"Alpha", "beta", "zeta"}));
  std::vector<std::string> groups;
  for (const auto& [k, v] : m.groups) groups.push_back(k);
  EXPECT_EQ(groups, (std::vector<std::string>{"a", "b"}));
}

// A bare string is the short form for an entry that has only a url. Entries inside [groups.x] gain
// x as a group.
TEST(ManifestRead, ShortFormAndGroupMembership) {
  auto m = load_ok(
      "[skills]\n"
      "bare = \"https://x/y\"\n"
      "solo = { group = \"team\" }\n"
      "none = { groups = [] }\n"
      "padded = { groups = [\" b \", \"default\", \"a\", \"a\", \"\"], group = 7 }\n"
      "[groups.x.skills]\n"
      "bare = \"https://x/z\"\n"
      "solo = { group = \"team\" }\n");
  const auto& top = m.table(AssetKind::Skill);
  ManifestEntry bare;
  bare.url = "https://x/y";
  // Comparing the whole entry shows the short form sets only url and leaves every other field at
  // its default.
  EXPECT_EQ(*top.get("bare"), bare);
  EXPECT_EQ(top.get("solo")->groups, (GroupList{"team"}));
  // An empty groups array turns into the single group "default".
  EXPECT_EQ(top.get("none")->groups, (GroupList{"default"}));
  // Names are trimmed, the empty name is dropped and duplicates collapse, giving "default"
  // followed by a and b. The non-string group key raises no error here because groups is present.
  EXPECT_EQ(top.get("padded")->groups, (GroupList{"default", "a", "b"}));
  const auto& grp = m.groups.get("x")->entries.of(AssetKind::Skill);
  // A group-table entry with no group of its own belongs only to the enclosing group x.
  EXPECT_EQ(grp.get("bare")->groups, (GroupList{"x"}));
  // An explicit group is kept and the enclosing group x is appended after it.
  EXPECT_EQ(grp.get("solo")->groups, (GroupList{"team", "x"}));
}

// Scope " GLOBAL " is trimmed and case-folded to Global. An unsupported engine on a skill is
// dropped without error, whereas on a workflow it fails to parse. Unknown keys such as other are
// ignored.
TEST(ManifestRead, ScopeEngineAndIgnoredKeys) {
  auto m = load_ok(
      "[skills]\n"
      "s = { scope = \" GLOBAL \", engine = \"nope\", other = [1] }\n"
      "t = { url = \"u\" }\n"
      "[workflows]\n"
      "w = { engine = \"Claude\" }\n");
  EXPECT_EQ(m.table(AssetKind::Skill).get("s")->scope, Scope::Global);
  // The engine is read only for workflows, so a skill's engine stays empty.
  EXPECT_FALSE(m.table(AssetKind::Skill).get("s")->engine);
  // An entry with no scope key reads as Scope::Local.
  EXPECT_EQ(m.table(AssetKind::Skill).get("t")->scope, Scope::Local);
  EXPECT_EQ(m.table(AssetKind::Workflow).get("w")->engine, WorkflowEngine::Claude);
}

// The table form of env is returned sorted by key. A "$NAME" string becomes FromEnv NAME, a lone
// "$" becomes FromEnv with an empty name, and "" stays Literal. The array form keeps its order,
// keeps duplicates and ignores extra keys. In a value table, literal takes precedence over
// from_env.
TEST(ManifestRead, EnvironmentForms) {
  auto m = load_ok(
      "[skills]\n"
      "tbl = { env = { B = \"$HOME\", A = \"x\", C = \"$\", D = \"\" } }\n"
      "arr = { env = [{ key = \"B\", value = \"1\" }, { key = \"A\", value = { from_env = \"T\" } },"
      " { key = \"B\", value = \"2\", extra = 1 }] }\n"
      "vals = { env = { L = { literal = \"$X\" }, BOTH = { literal = \"a\", from_env = \"B\" },"
      " F = { from_env = \"V\" } } }\n");
  using T = EnvValue::Type;
  const auto& s = m.table(AssetKind::Skill);
  // B, A, C, D were written out of order and come back as A, B, C, D.
  EXPECT_EQ(s.get("tbl")->env, (std::vector<EnvSpec>{{"A", {T::Literal, "x"}},
                                                     {"B", {T::FromEnv, "HOME"}},
                                                     {"C", {T::FromEnv, ""}},
                                                     {"D", {T::Literal, ""}}}));
  // Both B elements survive, in their written order, and the element's extra key is ignored.
  EXPECT_EQ(s.get("arr")->env, (std::vector<EnvSpec>{{"B", {T::Literal, "1"}},
                                                     {"A", {T::FromEnv, "T"}},
                                                     {"B", {T::Literal, "2"}}}));
  // BOTH carries literal and from_env at once and reads as Literal "a".
  EXPECT_EQ(s.get("vals")->env, (std::vector<EnvSpec>{{"BOTH", {T::Literal, "a"}},
                                                      {"F", {T::FromEnv, "V"}},
                                                      {"L", {T::Literal, "$X"}}}));
}

// ------------------------------------------------------------------------------------------------------------
// MCP transports: every input form, runner inference, args sharing.

struct TransportCase {
  // Case label, used for failure context and the instance name.
  const char* what;
  const char* body;  // keys of [mcps.m]
  // The variant the parser must produce, compared with McpTransport equality.
  McpTransport expected;
};

class McpTransportForms : public ::testing::TestWithParam<TransportCase> {};

TEST_P(McpTransportForms, Reads) {
  const auto& c = GetParam();
  // The [mcps.m] header is added here, so each case body lists only the entry's keys.
  auto m = parse_manifest_text(std::string("[mcps.m]\n") + c.body);
  ASSERT_TRUE(m.has_value()) << c.what << ": " << m.error().message();
  const auto* e = m->table(AssetKind::Mcp).get("m");
  // Checked before dereferencing, so a case that parses without a transport fails cleanly.
  ASSERT_TRUE(e->transport.has_value()) << c.what;
  EXPECT_EQ(*e->transport, c.expected) << c.what;
}

// Inference rules for stdio. A package containing '@' or '/' means npx, and any other package,
// empty included, means uvx. package takes precedence over image, image means docker, bin means
// binary, path means a local path, and script means a command. For explicit choices, http ignores
// runner, command beats script, http wins over npx in a nested table, nested args come from the
// sub-table, and type wins over transport.
const TransportCase kTransportCases[] = {
    {"http ignores runner", "type = \"http\"\nrunner = \"npx\"\nurl = \"https://h\"\n", McpHttp{"https://h"}},
    {"sse", "type = \"sse\"\nurl = \"https://s\"\n", McpSse{"https://s"}},
    {"runner alone is stdio", "runner = \"npx\"\npackage = \"p\"\nargs = [\"a\"]\n", McpNpx{"p", {}, {"a"}}},
    {"infer @ is npx", "type = \"stdio\"\npackage = \"@s/p\"\n", McpNpx{"@s/p", {}, {}}},
    {"infer slash is npx", "type = \"local\"\npackage = \"a/b\"\n", McpNpx{"a/b", {}, {}}},
    {"infer plain is uvx", "type = \"stdio\"\npackage = \"tool\"\nentrypoint = \"e\"\n", McpUvx{"tool", "e", {}}},
    {"infer empty is uvx", "type = \"stdio\"\npackage = \"\"\n", McpUvx{"", {}, {}}},
    {"package wins over image", "type = \"stdio\"\npackage = \"x\"\nimage = \"i\"\n", McpUvx{"x", {}, {}}},
    {"infer docker", "type = \"stdio\"\nimage = \"img\"\n", McpDocker{"img", {}}},
    {"infer binary", "type = \"stdio\"\nbin = \"b\"\nurl = \"u\"\n", McpBinary{"u", "b", {}}},
    {"infer local", "type = \"stdio\"\npath = \"./s\"\n", McpPath{"./s", {}}},
    {"infer command from script", "type = \"stdio\"\nscript = \"run.sh\"\n", McpScript{"run.sh", {}}},
    {"command wins over script", "runner = \"command\"\ncommand = \"c\"\nscript = \"s\"\n", McpScript{"c", {}}},
    {"runner path", "runner = \"path\"\npath = \"p\"\n", McpPath{"p", {}}},
    {"flat npx", "transport = \"npx\"\npackage = \"p\"\nargs = [\"x\"]\n", McpNpx{"p", {}, {"x"}}},
    {"flat binary", "transport = \"binary\"\nurl = \"u\"\nbin = \"b\"\n", McpBinary{"u", "b", {}}},
    {"nested http wins over npx", "transport = { npx = { package = \"p\" }, http = { url = \"h\" } }\n",
     McpHttp{"h"}},
    {"nested args from the sub-table", "args = [\"own\"]\ntransport = { docker = { image = \"i\", args = [\"t\"] } }\n",
     McpDocker{"i", {"t"}}},
    {"type wins over transport", "type = \"sse\"\nurl = \"s\"\ntransport = { http = { url = \"h\" } }\n", McpSse{"s"}},
};
// Each transport case becomes one instance of McpTransportForms.
INSTANTIATE_TEST_SUITE_P(Forms, McpTransportForms, ::testing::ValuesIn(kTransportCases), NameFromWhat{});

// Even in the mcps table, a bare string and a url-only table produce no transport. When the entry
// has no args of its own, the transport's args are copied to it. Args the entry already has are
// kept. An http entry keeps both its own args and its url.
TEST(ManifestRead, McpEntryArgsAndUrls) {
  auto m = load_ok(
      "[mcps]\n"
      "bare = \"https://mcp\"\n"
      "plain = { url = \"u\" }\n"
      "copied = { transport = { npx = { package = \"p\", args = [\"--port\", \"1\"] } } }\n"
      "own = { args = [\"x\"], transport = { npx = { package = \"p\", args = [\"--port\", \"1\"] } } }\n"
      "remote = { type = \"http\", url = \"h\", args = [\"a\"] }\n");
  const auto& t = m.table(AssetKind::Mcp);
  EXPECT_FALSE(t.get("bare")->transport);
  EXPECT_EQ(t.get("bare")->url, "https://mcp");
  EXPECT_FALSE(t.get("plain")->transport);
  EXPECT_EQ(t.get("copied")->args, (std::vector<std::string>{"--port", "1"}));
  EXPECT_EQ(t.get("own")->args, (std::vector<std::string>{"x"}));
  EXPECT_EQ(t.get("remote")->args, (std::vector<std::string>{"a"}));
  EXPECT_EQ(t.get("remote")->url, "h");
}

// ------------------------------------------------------------------------------------------------------------

class ManifestFile : public ::testing::Test {
 protected:
  // The directory name joins the process id and the test name, so parallel processes and sibling
  // tests never share a directory. remove_all first clears anything left by an earlier run that
  // had the same pid.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("jov-manifest-read-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  // Deletes the whole per-test tree, including the jov.toml directory that one test creates.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

// A path that does not exist loads as the default Manifest and counts as success.
TEST_F(ManifestFile, MissingFileIsEmptyAndDirectoryIsIo) {
  auto missing = load_manifest(dir_ / "jov.toml");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, Manifest{});
  // The same path is now a directory, and loading it must give an Io error instead of an empty
  // manifest.
  std::filesystem::create_directory(dir_ / "jov.toml");
  auto dir = load_manifest(dir_ / "jov.toml");
  ASSERT_FALSE(dir.has_value());
  EXPECT_TRUE(dir.error().is<err::Io>()) << dir.error().debug();
}

// A 0xFF byte is not valid UTF-8 and is reported as Io, not Parse. A TOML syntax error is reported
// as Parse and records the path it came from.
TEST_F(ManifestFile, InvalidUtf8IsIoAndSyntaxErrorIsParseNamingThePath) {
  auto path = dir_ / "jov.toml";
  // The temporary ofstream is flushed and closed at the end of this statement, before
  // load_manifest reads the file.
  std::ofstream(path) << "[plugins]\nx = \"\xff\"\n";
  auto bad = load_manifest(path);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().is<err::Io>()) << bad.error().debug();
  // trunc replaces the invalid bytes, so only the unclosed table header is left to fail.
  std::ofstream(path, std::ios::trunc) << "[plugins\n";
  auto syntax = load_manifest(path);
  ASSERT_FALSE(syntax.has_value());
  ASSERT_TRUE(syntax.error().is<err::Parse>()) << syntax.error().debug();
  // The recorded file must be the path string exactly as given, not a rewritten form of it.
  EXPECT_EQ(syntax.error().get<err::Parse>()->file, path.string());
}

}  // namespace
}  // namespace jov::core
