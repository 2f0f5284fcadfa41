#include <gtest/gtest.h>

#include <toml++/toml.h>

#include "core/formats/forms.hpp"

using namespace jov::core;

namespace {

constexpr TomlPath D = TomlPath::Document;
constexpr TomlPath B = TomlPath::Buffered;

// Reads `v = <value>` from a document, on the document path or as its buffered copy (as the claims file does).
template <class T>
TomlRead<T> read_as(const TomlReader<T>& reader, const std::string& value, TomlPath path) {
  auto doc = parse_toml_document("v = " + value + "\n");
  if (!doc) return std::unexpected(doc.error());
  const TomlValue& v = *doc->find("v");
  if (path == B) return reader(buffer_toml_value(v), B);
  return reader(v, D);
}

template <class T>
std::string message(const TomlReader<T>& reader, const std::string& value, TomlPath path) {
  auto r = read_as(reader, value, path);
  return r ? "ok" : r.error().message;
}

// --- Group lists -----------------------------------------------------------------------------------------------

TEST(FormsGroups, GroupsFieldIsNormalized) {
  struct Case { std::string value; GroupList want; };
  const Case cases[] = {
      {R"("dev")", {"dev"}},
      {R"(" dev ")", {"dev"}},
      {R"("")", {"default"}},
      {R"("   ")", {"default"}},
      {R"([])", {"default"}},
      {R"(["b", "default", "a", "b"])", {"default", "a", "b"}},
      {R"(["b", "a"])", {"a", "b"}},
      {R"(["a", "B"])", {"B", "a"}},
      {R"(["Default", "x"])", {"Default", "x"}},
      {R"([" a", "a "])", {"a"}},
      {"[\"dev\u00a0\", \"in side\"]", {"dev", "in side"}},
  };
  for (TomlPath path : {D, B})
    for (const auto& c : cases) {
      auto r = read_as<GroupList>(read_groups_field, c.value, path);
      ASSERT_TRUE(r) << c.value << ": " << r.error().message;
      EXPECT_EQ(*r, c.want) << c.value;
    }
}

TEST(FormsGroups, OtherShapesAreRefused) {
  for (TomlPath path : {D, B})
    for (std::string bad : {R"(["a", 1])", "5", "{ a = 1 }", "1979-05-27"})
      EXPECT_EQ(message<GroupList>(read_groups_field, bad, path),
                "data did not match any variant of untagged enum GroupsField")
          << bad;
  auto doc = parse_toml_document("groups = 5\n");
  auto r = read_groups_field(*doc->find("groups"), D);
  EXPECT_EQ(r.error().span, (TomlSpan{9, 10}));
}

TEST(FormsGroups, PushEntryGroup) {
  struct Case { GroupList start; std::string add; GroupList want; };
  const Case cases[] = {
      {{"default"}, "dev", {"default", "dev"}},
      {{"dev"}, "default", {"default", "dev"}},
      {{"dev"}, "", {"dev"}},
  };
  for (const auto& c : cases) {
    ManifestEntry e;
    e.groups = c.start;
    push_entry_group(e, c.add);
    EXPECT_EQ(e.groups, c.want);
  }
}

// --- Environment entries ---------------------------------------------------------------------------------------

TEST(FormsEnv, EntryMessagesPerPath) {
  struct Case { std::string value; std::string doc; std::string buffered; };
  const Case cases[] = {
      {R"({ key = "K", value = { literal = "x" } })", "ok", "ok"},
      {R"({ key = "K", value = { from_env = "H" }, note = [1] })", "ok", "ok"},
      {R"(["K", { from_env = "H" }])", "ok", "ok"},
      {R"(["K", { literal = "x" }, 5])", "ok", "invalid length 3, expected 2 elements in sequence"},
      {R"([])", "invalid length 0, expected struct EnvSpec with 2 elements",
       "invalid length 0, expected struct EnvSpec with 2 elements"},
      {R"(["K"])", "invalid length 1, expected struct EnvSpec with 2 elements",
       "invalid length 1, expected struct EnvSpec with 2 elements"},
      {R"({ key = "K", value = "literal" })", "invalid type: unit variant, expected newtype variant",
       "invalid type: unit variant, expected newtype variant"},
      {R"({ key = "K", value = "zzz" })", "unknown variant `zzz`, expected `literal` or `from_env`",
       "unknown variant `zzz`, expected `literal` or `from_env`"},
      {R"({ key = "K", value = { literal = "a", from_env = "b" } })", "wanted exactly 1 element, more than 1 element",
       "invalid value: map, expected map with a single key"},
      {R"({ key = "K", value = {} })", "wanted exactly 1 element, found 0 elements",
       "invalid value: map, expected map with a single key"},
      {R"({ key = "K", value = { other = "x" } })", "unknown variant `other`, expected `literal` or `from_env`",
       "unknown variant `other`, expected `literal` or `from_env`"},
      {R"({ key = "K", value = { literal = 5 } })", "invalid type: integer `5`, expected a string",
       "invalid type: integer `5`, expected a string"},
      {R"({ key = "K", value = 5 })", "wanted string or table", "invalid type: integer `5`, expected string or map"},
      {R"({ key = "K", value = [] })", "wanted string or table", "invalid type: sequence, expected string or map"},
      {R"({ key = 1, value = { literal = "x" } })", "invalid type: integer `1`, expected a string",
       "invalid type: integer `1`, expected a string"},
      {R"({ value = { literal = "x" } })", "missing field `key`", "missing field `key`"},
      {R"({ key = "K" })", "missing field `value`", "missing field `value`"},
      {R"("x")", "invalid type: string \"x\", expected struct EnvSpec",
       "invalid type: string \"x\", expected struct EnvSpec"},
      {R"(1979-05-27T07:32:00Z)", "missing field `key`", "missing field `key`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message<EnvSpec>(read_env_spec, c.value, D), c.doc) << c.value;
    EXPECT_EQ(message<EnvSpec>(read_env_spec, c.value, B), c.buffered) << c.value;
  }
  EXPECT_EQ(message<std::vector<EnvSpec>>(read_env_specs, R"({ key = "K", value = { literal = "x" } })", D),
            "invalid type: map, expected a sequence");
  EXPECT_EQ(message<std::vector<EnvSpec>>(read_env_specs, R"([{ key = "K", value = { literal = "x" } }, 3])", B),
            "invalid type: integer `3`, expected struct EnvSpec");
}

TEST(FormsEnv, FromPairAndEquality) {
  using T = EnvValue::Type;
  struct Case { std::string text; T type; std::string carried; };
  const Case cases[] = {
      {"$HOME", T::FromEnv, "HOME"}, {"$", T::FromEnv, ""},        {"$$X", T::FromEnv, "$X"},
      {"", T::Literal, ""},          {"a$b", T::Literal, "a$b"},   {" $X", T::Literal, " $X"},
  };
  for (const auto& c : cases) EXPECT_EQ(env_spec_from_pair("K", c.text), (EnvSpec{"K", {c.type, c.carried}})) << c.text;

  EnvSpec a{"A", {T::Literal, "1"}}, b{"B", {T::FromEnv, "X"}};
  EXPECT_TRUE(env_specs_eq({}, {}));
  EXPECT_TRUE(env_specs_eq({a, b}, {a, b}));
  EXPECT_FALSE(env_specs_eq({a, b}, {b, a}));
  EXPECT_FALSE(env_specs_eq({EnvSpec{"A", {T::Literal, "x"}}}, {EnvSpec{"A", {T::FromEnv, "x"}}}));
  EXPECT_FALSE(env_specs_eq({a}, {a, a}));
}

// --- Sub-assets and licences -----------------------------------------------------------------------------------

TEST(FormsSubAsset, Messages) {
  struct Case { std::string value; std::string doc; std::string buffered; };
  const std::string len = "expected struct SubAsset with 4 elements";
  const Case cases[] = {
      {R"({ name = "n", kind = "skill", path = "p", extra = { x = 1 } })", "ok", "ok"},
      {R"(["n", "skill", "p"])", "ok", "ok"},
      {R"(["n", "skill", "p", "standalone", 9])", "ok", "invalid length 5, expected 4 elements in sequence"},
      {R"(["n", "skill"])", "invalid length 2, " + len, "invalid length 2, " + len},
      {R"(["n"])", "invalid length 1, " + len, "invalid length 1, " + len},
      {R"({ name = "n" })", "missing field `kind`", "missing field `kind`"},
      {R"({ ownership = "parent" })", "missing field `name`", "missing field `name`"},
      {R"({ name = "n", kind = "skill", path = 5 })", "invalid type: integer `5`, expected a UTF-8 path string",
       "invalid type: integer `5`, expected a UTF-8 path string"},
      {R"({ name = "n", kind = "Skill", path = "p" })",
       "unknown variant `Skill`, expected one of `plugin`, `skill`, `agent`, `mcp`, `hook`, `workflow`, `instruction`",
       "unknown variant `Skill`, expected one of `plugin`, `skill`, `agent`, `mcp`, `hook`, `workflow`, "
       "`instruction`"},
      {R"({ name = "n", kind = { skill = [] }, path = "p" })", "ok", "invalid type: sequence, expected unit"},
      {R"({ name = "n", kind = "skill", path = "p", ownership = "own" })",
       "unknown variant `own`, expected `parent` or `standalone`",
       "unknown variant `own`, expected `parent` or `standalone`"},
      {R"("n")", "invalid type: string \"n\", expected struct SubAsset",
       "invalid type: string \"n\", expected struct SubAsset"},
      {R"(1979-05-27)", "missing field `name`", "missing field `name`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message<SubAsset>(read_sub_asset, c.value, D), c.doc) << c.value;
    EXPECT_EQ(message<SubAsset>(read_sub_asset, c.value, B), c.buffered) << c.value;
  }
}

TEST(FormsSubAsset, OwnershipDefaultsToParentAndIsWrittenOnlyWhenStandalone) {
  struct Case { std::string value; SubAssetOwnership want; bool written; };
  const Case cases[] = {
      {R"({ name = "n", kind = "agent", path = "a.md" })", SubAssetOwnership::Parent, false},
      {R"({ name = "n", kind = "agent", path = "a.md", ownership = "parent" })", SubAssetOwnership::Parent, false},
      {R"({ name = "n", kind = "agent", path = "a.md", ownership = "standalone" })", SubAssetOwnership::Standalone,
       true},
  };
  for (const auto& c : cases) {
    auto r = read_as<SubAsset>(read_sub_asset, c.value, D);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ownership, c.want);
    EXPECT_EQ(sub_asset_to_toml(*r).get("ownership") != nullptr, c.written);
  }
}

TEST(FormsLicense, Messages) {
  struct Case { std::string value; std::string doc; std::string buffered; };
  const std::string len = "expected struct LicenseInfo with 3 elements";
  const Case cases[] = {
      {R"({ spdx = "MIT", verified = true })", "ok", "ok"},
      {R"({ spdx = "MIT", url = "u", verified = false, x = 1 })", "ok", "ok"},
      {R"({ spdx = "MIT" })", "missing field `verified`", "missing field `verified`"},
      {R"({ verified = true })", "missing field `spdx`", "missing field `spdx`"},
      {R"({ spdx = "MIT", verified = "yes" })", "invalid type: string \"yes\", expected a boolean",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({ spdx = "MIT", url = 1, verified = true })", "invalid type: integer `1`, expected a string",
       "invalid type: integer `1`, expected a string"},
      {R"(["MIT", true])", "invalid type: boolean `true`, expected a string",
       "invalid type: boolean `true`, expected a string"},
      {R"(["MIT"])", "invalid length 2, " + len, "invalid length 2, " + len},
      {R"([])", "invalid length 0, " + len, "invalid length 0, " + len},
      {R"(["MIT", "u", true, 1])", "ok", "invalid length 4, expected 3 elements in sequence"},
      {R"("MIT")", "invalid type: string \"MIT\", expected struct LicenseInfo",
       "invalid type: string \"MIT\", expected struct LicenseInfo"},
      {R"(1979-05-27)", "missing field `spdx`", "missing field `spdx`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message<LicenseInfo>(read_license_info, c.value, D), c.doc) << c.value;
    EXPECT_EQ(message<LicenseInfo>(read_license_info, c.value, B), c.buffered) << c.value;
  }
  auto no_url = read_as<LicenseInfo>(read_license_info, R"({ spdx = "MIT", verified = true })", D);
  ASSERT_TRUE(no_url);
  EXPECT_EQ(*no_url, (LicenseInfo{"MIT", std::nullopt, true}));
  EXPECT_EQ(license_info_to_toml(*no_url).get("url"), nullptr);
}

// --- Transports ------------------------------------------------------------------------------------------------

TEST(FormsTransport, StoredFormIsAWordOrATaggedTable) {
  auto word = read_as<StoredTransport>(read_stored_transport, R"("npx")", D);
  ASSERT_TRUE(word);
  EXPECT_EQ(std::get<std::string>(*word), "npx");
  EXPECT_EQ(std::get<std::string>(*read_as<StoredTransport>(read_stored_transport, R"("anything")", B)), "anything");

  struct Case { std::string value; std::optional<McpTransport> want; };
  const Case cases[] = {
      {R"({ npx = { package = "p", args = [] } })", McpNpx{"p", std::nullopt, {}}},
      {R"({ npx = { package = "p", entrypoint = "e", args = ["a"], other = 1 } })", McpNpx{"p", "e", {"a"}}},
      {R"({ script = { command = "c" } })", McpScript{"c", {}}},
      {R"({ docker = ["img", ["--rm"]] })", McpDocker{"img", {"--rm"}}},
      {R"({ script = ["c"] })", McpScript{"c", {}}},
      {R"({ path = { path = "./bin/s", args = [] } })", McpPath{"./bin/s", {}}},
      {R"({ npx = { package = "p" } })", std::nullopt},
      {R"({ http = { url = "u" }, sse = { url = "u" } })", std::nullopt},
      {R"({ http = "u" })", std::nullopt},
      {R"(7)", std::nullopt},
  };
  for (TomlPath path : {D, B})
    for (const auto& c : cases) {
      auto r = read_as<StoredTransport>(read_stored_transport, c.value, path);
      if (c.want) {
        ASSERT_TRUE(r) << c.value << ": " << r.error().message;
        EXPECT_EQ(std::get<McpTransport>(*r), *c.want) << c.value;
      } else {
        ASSERT_FALSE(r) << c.value;
        EXPECT_EQ(r.error().message, "data did not match any variant of untagged enum LockfileTransport");
      }
    }
  auto doc = parse_toml_document("transport = 7\n");
  EXPECT_EQ(read_stored_transport(*doc->find("transport"), D).error().span, (TomlSpan{12, 13}));
}

TEST(FormsTransport, ReasonsOfTheTaggedTable) {
  struct Case { std::string value; std::string want; };
  const Case cases[] = {
      {R"("npx")", "invalid type: unit variant, expected struct variant"},
      {R"("zzz")", "unknown variant `zzz`, expected one of `http`, `sse`, `npx`, `uvx`, `docker`, `binary`, `path`, "
                   "`script`"},
      {R"({ zzz = {} })", "unknown variant `zzz`, expected one of `http`, `sse`, `npx`, `uvx`, `docker`, `binary`, "
                          "`path`, `script`"},
      {R"(5)", "invalid type: integer `5`, expected string or map"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({ http = "u" })", "invalid type: string \"u\", expected struct variant"},
      {R"({ http = [] })", "invalid length 0, expected struct variant McpTransport::Http with 1 element"},
      {R"({ http = ["u", "x"] })", "invalid length 2, expected 1 element in sequence"},
      {R"({ npx = ["p"] })", "invalid length 2, expected struct variant McpTransport::Npx with 3 elements"},
      {R"({ npx = ["p", "e"] })", "invalid length 2, expected struct variant McpTransport::Npx with 3 elements"},
      {R"({ uvx = [] })", "invalid length 0, expected struct variant McpTransport::Uvx with 3 elements"},
      {R"({ docker = ["i"] })", "invalid length 1, expected struct variant McpTransport::Docker with 2 elements"},
      {R"({ binary = ["u", "b"] })", "invalid length 2, expected struct variant McpTransport::Binary with 3 elements"},
      {R"({ path = ["p"] })", "invalid length 1, expected struct variant McpTransport::Path with 2 elements"},
      {R"({ script = [] })", "invalid length 0, expected struct variant McpTransport::Script with 2 elements"},
      {R"({ script = ["c", [], 1] })", "invalid length 3, expected 2 elements in sequence"},
      {R"({ npx = { args = [] } })", "missing field `package`"},
      {R"({ binary = { url = "u", args = [] } })", "missing field `bin`"},
      {R"({ path = { path = 5, args = [] } })", "invalid type: integer `5`, expected path string"},
      {R"({ docker = { image = "i", args = "x" } })", "invalid type: string \"x\", expected a sequence"},
      {R"({ docker = { image = "i", args = ["x", 1] } })", "invalid type: integer `1`, expected a string"},
      {R"({ sse = { url = 1979-05-27 } })", "invalid type: map, expected a string"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(message<McpTransport>([](const TomlValue& v, TomlPath) { return read_mcp_transport_buffered(v); },
                                    c.value, B),
              c.want)
        << c.value;
}

TEST(FormsTransport, WritingOmissionsAndInvalidPaths) {
  auto script = mcp_transport_to_toml(McpScript{"run.sh", {}});
  ASSERT_TRUE(script);
  EXPECT_EQ(script->get("script")->get("args"), nullptr);
  auto npx = mcp_transport_to_toml(McpNpx{"p", std::nullopt, {}});
  ASSERT_TRUE(npx);
  EXPECT_EQ(*toml_inline_text(*npx), R"({ npx = { package = "p", args = [] } })");
  auto bad = mcp_transport_to_toml(McpPath{"bin/\xff", {}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "toml serialisation error: path contains invalid UTF-8 characters");
}

TEST(FormsTransport, Equality) {
  EXPECT_TRUE(mcp_transport_eq(McpPath{"a/b", {}}, McpPath{"a//b", {}}));
  EXPECT_TRUE(mcp_transport_eq(McpPath{"a/b", {}}, McpPath{"a/./b/", {}}));
  EXPECT_FALSE(mcp_transport_eq(McpPath{"./a", {}}, McpPath{"a", {}}));
  EXPECT_FALSE(mcp_transport_eq(McpPath{"/a", {}}, McpPath{"a", {}}));
  EXPECT_FALSE(mcp_transport_eq(McpPath{"a/../b", {}}, McpPath{"b", {}}));
  EXPECT_FALSE(mcp_transport_eq(McpDocker{"i", {"a", "b"}}, McpDocker{"i", {"b", "a"}}));
  EXPECT_FALSE(mcp_transport_eq(McpNpx{"p", std::nullopt, {}}, McpNpx{"p", "e", {}}));
  EXPECT_FALSE(mcp_transport_eq(McpHttp{"u"}, McpSse{"u"}));
  EXPECT_TRUE(mcp_transport_eq(McpUvx{"p", "e", {"x"}}, McpUvx{"p", "e", {"x"}}));
}

// --- File lists ------------------------------------------------------------------------------------------------

TEST(FormsFiles, ItemsAreABarePathOrAnEntry) {
  struct Case { std::string value; std::optional<StoredFileRecord> want; };
  const Case cases[] = {
      {R"("a.txt")", StoredFileRecord{"a.txt"}},
      {R"({ path = "a.txt" })", StoredFileRecord{LockfileFileEntry{"a.txt", std::nullopt, false}}},
      {R"(["a.txt"])", StoredFileRecord{LockfileFileEntry{"a.txt", std::nullopt, false}}},
      {R"(["a.txt", "sha256:ab", true])", StoredFileRecord{LockfileFileEntry{"a.txt", "sha256:ab", true}}},
      {R"({ path = "a", extra = 1 })", StoredFileRecord{LockfileFileEntry{"a", std::nullopt, false}}},
      {R"({ path = "a", executable = "yes" })", std::nullopt},
      {R"({ sha256 = "x" })", std::nullopt},
      {R"([])", std::nullopt},
      {R"(["a", "b", true, 4])", std::nullopt},
      {R"(3)", std::nullopt},
  };
  for (TomlPath path : {D, B})
    for (const auto& c : cases) {
      auto r = read_as<StoredFileRecord>(read_file_record, c.value, path);
      if (c.want) {
        ASSERT_TRUE(r) << c.value;
        EXPECT_EQ(*r, *c.want) << c.value;
      } else {
        ASSERT_FALSE(r) << c.value;
        EXPECT_EQ(r.error().message, "data did not match any variant of untagged enum LockfileFileRecord");
      }
    }
}

TEST(FormsFiles, ListsAndLegacyKeys) {
  auto doc = parse_toml_document(
      "files = [\"a\", { sha256 = \"x\" }]\nok = [\"a\"]\nbad = \"x\"\n"
      "[file_hashes]\n\"b.txt\" = \"1\"\n\"a.txt\" = \"2\"\n[bad_hashes]\nx = 1\n");
  ASSERT_TRUE(doc);
  auto files = read_file_records(*doc->find("files"), D);
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().message, "data did not match any variant of untagged enum LockfileFileRecord");
  EXPECT_EQ(files.error().span, (TomlSpan{8, 31}));  // the whole `files` value
  EXPECT_EQ(read_file_records(*doc->find("ok"), D)->size(), 1u);
  EXPECT_EQ(read_file_records(*doc->find("bad"), D).error().message, "invalid type: string \"x\", expected a sequence");
  EXPECT_EQ(read_file_records(TomlValue::array(), B)->size(), 0u);

  auto hashes = read_file_hashes(*doc->find("file_hashes"), D);
  ASSERT_TRUE(hashes);
  EXPECT_EQ(hashes->begin()->first, "b.txt");
  EXPECT_EQ(read_file_hashes(*doc->find("bad_hashes"), D).error().message,
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(read_file_hashes(*doc->find("ok"), D).error().message, "invalid type: sequence, expected a map");
  EXPECT_EQ(read_toml_path_list(*doc->find("bad"), B).error().message,
            "invalid type: string \"x\", expected a sequence");
  EXPECT_EQ(read_as<std::vector<std::string>>(read_toml_path_list, "[\"a\", 2]", B).error().message,
            "invalid type: integer `2`, expected a UTF-8 path string");
}

// --- Written forms read back -----------------------------------------------------------------------------------

struct Sample {
  std::vector<EnvSpec> env;
  std::vector<SubAsset> subs;
  LicenseInfo license;
  std::vector<McpTransport> transports;
};

Sample sample() {
  using T = EnvValue::Type;
  return Sample{
      {{"DATA_DIR", {T::FromEnv, "HOME"}}, {"LOG \"LEVEL\"", {T::Literal, "debug\n\ttab caf\xc3\xa9"}}, {"", {T::Literal, ""}}},
      {{"review", AssetKind::Skill, "skills/review", SubAssetOwnership::Parent},
       {"triage", AssetKind::Agent, "agents/triage.md", SubAssetOwnership::Standalone}},
      {"MIT", std::nullopt, true},
      {McpHttp{"https://h"}, McpSse{"https://s"}, McpNpx{"p", std::nullopt, {}}, McpUvx{"u", "main", {"-x", ""}},
       McpDocker{"img", {"--rm"}}, McpBinary{"https://b", "tool", {}}, McpPath{"./bin/srv", {"a"}},
       McpScript{"run.sh", {}}},
  };
}

TEST(FormsRoundTrip, WrittenFormsReadBackByTheEngineAndByTomlpp) {
  Sample s = sample();
  TomlOut root = TomlOut::table();
  TomlOut rec = TomlOut::table();
  rec.set("sub_asset", sub_assets_to_toml(s.subs));
  rec.set("license", license_info_to_toml(s.license));
  rec.set("env", env_specs_to_toml(s.env));
  TomlOut ts = TomlOut::array();
  for (const auto& t : s.transports) ts.push(*mcp_transport_to_toml(t));
  rec.set("transports", std::move(ts));
  TomlOut recs = TomlOut::array();
  recs.push(std::move(rec));
  root.set("plugin", std::move(recs));
  auto text = write_toml_document(root);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("[[plugin.env]]\nkey = \"DATA_DIR\"\n\n[plugin.env.value]\nfrom_env = \"HOME\"\n"),
            std::string::npos)
      << *text;

  auto doc = parse_toml_document(*text);
  ASSERT_TRUE(doc) << doc.error().text();
  const TomlValue& r = doc->find("plugin")->items().front();
  for (TomlPath path : {D, B}) {
    auto read = [&](const char* key) { return path == B ? buffer_toml_value(*r.find(key)) : *r.find(key); };
    EXPECT_EQ(*read_env_specs(read("env"), path), s.env);
    EXPECT_EQ(*read_sub_assets(read("sub_asset"), path), s.subs);
    EXPECT_EQ(*read_license_info(read("license"), path), s.license);
    std::vector<McpTransport> back;
    TomlValue transports = read("transports");
    for (const auto& item : transports.items()) {
      auto t = read_stored_transport(item, path);
      ASSERT_TRUE(t) << t.error().message;
      back.push_back(std::get<McpTransport>(*t));
    }
    EXPECT_EQ(back, s.transports);
  }

  toml::table t = toml::parse(*text);
  auto* p = t["plugin"][0].as_table();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ((*p)["env"][1]["key"].value<std::string>(), s.env[1].key);
  EXPECT_EQ((*p)["env"][1]["value"]["literal"].value<std::string>(), s.env[1].value.text);
  EXPECT_EQ((*p)["env"][0]["value"]["from_env"].value<std::string>(), "HOME");
  EXPECT_EQ((*p)["sub_asset"][1]["ownership"].value<std::string>(), "standalone");
  EXPECT_FALSE((*p)["sub_asset"][0]["ownership"]);
  EXPECT_EQ((*p)["license"]["spdx"].value<std::string>(), "MIT");
  EXPECT_FALSE((*p)["license"]["url"]);
  EXPECT_EQ((*p)["transports"][3]["uvx"]["entrypoint"].value<std::string>(), "main");
  EXPECT_EQ((*p)["transports"][3]["uvx"]["args"][1].value<std::string>(), "");
  EXPECT_FALSE((*p)["transports"][7]["script"]["args"]);
  EXPECT_TRUE((*p)["transports"][2]["npx"]["args"].is_array());
}

TEST(FormsRoundTrip, EveryWordReadsBack) {
  auto check = [](auto value) {
    using E = decltype(value);
    TomlOut root = TomlOut::table();
    root.set("w", word_to_toml(value));
    auto doc = parse_toml_document(*write_toml_document(root));
    ASSERT_TRUE(doc);
    EXPECT_EQ(*read_toml_word<E>(*doc->find("w"), D), value);
    EXPECT_EQ(*read_toml_word<E>(buffer_toml_value(*doc->find("w")), B), value);
    EXPECT_EQ(toml::parse(*write_toml_document(root))["w"].value<std::string>(), std::string(word_text(value)));
  };
  for (AssetKind k : kAllKinds) check(k);
  for (Scope v : {Scope::Local, Scope::Global}) check(v);
  for (AssetOwnership v : {AssetOwnership::Upstream, AssetOwnership::Generated, AssetOwnership::User}) check(v);
  for (SubAssetOwnership v : {SubAssetOwnership::Parent, SubAssetOwnership::Standalone}) check(v);
  for (GitSourceKind v : {GitSourceKind::Blob, GitSourceKind::Tree}) check(v);
  for (WorkflowEngine v : {WorkflowEngine::Vestrel, WorkflowEngine::Claude, WorkflowEngine::Codex}) check(v);
}

}  // namespace
