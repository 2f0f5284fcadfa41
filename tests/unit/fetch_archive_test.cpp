/*
 * Tests reading a gzip tar archive of a repository into the regular files under one source
 * directory, and the fallback that fetches such an archive when the contents listing is refused.
 * The helpers build archives in memory, and files are read through a staging place. A fake code
 * host scripts a status per request path and records each request, so the tests can check the URLs
 * and headers that were used. The first path component of every entry is taken as the archive's
 * top directory and dropped; the source path then picks a subtree whose files keep their relative
 * paths.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "core/sources/archive.hpp"
#include "core/sources/code_host.hpp"
#include "support/expect.hpp"
#include "support/temp_env.hpp"
#include "support/fake_code_host.hpp"
#include "support/staged.hpp"

namespace jov::core {
namespace {

using test::FakeCodeHost;
using test::ScriptedAnswer;
using test::TarEntry;
using test::TarFormat;
using Type = TarEntry::Type;

// A 40-digit hex commit id, used as the revision for the listings and archives below.
const std::string kSha = "fedcba9876543210fedcba9876543210fedcba98";

// Builds a source in acme/tools at path, with main as the default ref; the mode is left at its
// default.
GitSource source_at(std::string path, std::string ref = "main") {
  GitSource s;
  s.owner = "acme";
  s.repo = "tools";
  s.ref = std::move(ref);
  s.path = std::move(path);
  return s;
}

// Pairs each file's relative path with its staged contents, so one comparison checks names, order
// and data.
std::vector<std::pair<std::string, std::string>> listing(const std::vector<AssetFile>& files) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : files) out.emplace_back(f.path, test::staged_text(f));
  return out;
}

TEST(Archive, TakesTheRegularFilesUnderTheSourceDirectory) {
  test::StagingPlace staging;
  // plugins/xy shares a prefix with x but must not match it, the ./ segment is collapsed, and the
  // hard link still points inside the repository.
  std::string tgz = test::make_tar_gz({
      {"repo-abc/", "", Type::Dir, ""},
      {"repo-abc/README.md", "top", Type::File, ""},
      {"repo-abc/plugins/x/", "", Type::Dir, ""},
      {"repo-abc/plugins/x/sub/b.md", "B", Type::File, ""},
      {"repo-abc/plugins/x/a.md", "A", Type::File, ""},
      {"repo-abc/plugins/x/./c.md", "C", Type::File, ""},
      {"repo-abc/plugins/xy/c.md", "no", Type::File, ""},
      {"repo-abc/plugins/x/link", "", Type::Symlink, "/etc/passwd"},
      {"repo-abc/plugins/x/hard", "", Type::Hardlink, "repo-abc/README.md"},
  });
  using V = std::vector<std::pair<std::string, std::string>>;
  // "/plugins//x/" names the same directory as "plugins/x". Links are skipped, not followed.
  for (std::string path : {"plugins/x", "/plugins//x/"}) {
    SCOPED_TRACE(path);
    auto files = test::ok(read_archive_directory(test::memory_file(tgz).get(), source_at(path), "abc", staging));
    // The result is sorted by path, not kept in archive order: sub/b.md was stored before a.md.
    EXPECT_EQ(listing(files), (V{{"a.md", "A"}, {"c.md", "C"}, {"sub/b.md", "B"}}));
  }
}

TEST(Archive, LongNamesAreApplied) {
  test::StagingPlace staging;
  // The path runs past 200 characters; each format stores such a name its own way, and both must
  // give the same result. substr(10) drops the leading plugins/x/.
  std::string deep = "plugins/x/" + std::string(120, 'd') + "/" + std::string(80, 'f') + ".md";
  for (auto format : {TarFormat::Pax, TarFormat::Gnu}) {
    std::string tgz = test::make_tar_gz({{"top/" + deep, "long", Type::File, ""}}, format);
    auto files = test::ok(read_archive_directory(test::memory_file(tgz).get(), source_at("plugins/x"), "abc", staging));
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].path, deep.substr(10));
  }
}

TEST(Archive, UnsafeEntriesAreRefusedByName) {
  test::StagingPlace staging;
  // Each such entry fails the whole read even though a valid file comes before it. An entry that
  // would resolve back inside the directory is still refused by its name alone, and the message
  // quotes the entry exactly as stored.
  for (std::string entry : {"../x", "/etc/x", "repo-abc/plugins/x/../../../outside.md", "repo-abc/../plugins/x/a.md"}) {
    SCOPED_TRACE(entry);
    std::string tgz = test::make_tar_gz({{"repo-abc/plugins/x/ok.md", "ok", Type::File, ""}, {entry, "evil", Type::File, ""}});
    auto r = read_archive_directory(test::memory_file(tgz).get(), source_at("plugins/x"), "abc", staging);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              fmt::format("invalid asset source `{}`: refusing an archive entry whose path is absolute or holds `..`", entry));
    EXPECT_TRUE(is_archive_refusal(r.error()));
  }
}

TEST(Archive, BrokenOrEmptyArchives) {
  test::StagingPlace staging;
  // Input that is not gzip fails as a parse error whose file names the repository and the
  // revision.
  auto broken = read_archive_directory(test::memory_file("not a gzip stream").get(), source_at("plugins/x"), "abc", staging);
  ASSERT_FALSE(broken.has_value());
  ASSERT_TRUE(broken.error().is<err::Parse>());
  EXPECT_EQ(broken.error().get<err::Parse>()->file, "tarnel archive tools:abc");

  std::string tgz = test::make_tar_gz({{"repo-abc/plugins/xy/c.md", "no", Type::File, ""}});
  // An archive with nothing under the directory fails instead of giving an empty list.
  auto none = read_archive_directory(test::memory_file(tgz).get(), source_at("plugins/x", "v1"), "abc", staging);
  ASSERT_FALSE(none.has_value());
  // The URL names the source's own ref, not the revision.
  EXPECT_EQ(none.error().message(),
            "invalid asset source `https://tarnel.com/acme/tools/tree/v1/plugins/x`: Tarnel asset directory could not "
            "be fetched");
}

// Fixture for list_tarnel_tree_files. client_ is built in SetUp. listing_ is the API path whose
// status each test scripts. list() asks for plugins/x in tree mode at kSha with the token tok.
class FallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = *HttpClient::build("jov-cli/0.2.2", 30);
    listing_ = fmt::format("/api/repos/acme/tools/contents/plugins/x?ref={}", kSha);
  }
  Result<std::vector<AssetFile>> list() {
    GitSource s = source_at("plugins/x");
    s.mode = GitSourceKind::Tree;
    return list_tarnel_tree_files(*client_, host_.rules(), std::string("tok"), staging, nullptr, s, kSha);
  }
  FakeCodeHost host_;
  std::optional<HttpClient> client_;
  test::StagingPlace staging;
  std::string listing_;
};

TEST_F(FallbackTest, ARefusedListingFallsBackToTheArchive) {
  // Both 401 and 403 on the listing switch to the archive; a fresh host for each status keeps the
  // recorded requests apart.
  for (int status : {401, 403}) {
    SCOPED_TRACE(status);
    FakeCodeHost host;
    host.add_tree("acme", "tools", kSha, {{"plugins/x/README.md", "r"}, {"plugins/x/sub/a.md", "a"}, {"other", "o"}});
    host.script(listing_, ScriptedAnswer(status, ""));
    auto client = *HttpClient::build("jov-cli/0.2.2", 30);
    GitSource s = source_at("plugins/x");
    auto files = test::ok(list_tarnel_tree_files(client, host.rules(), std::string("tok"), staging, nullptr, s, kSha));
    // other lies outside plugins/x and is left out.
    EXPECT_EQ(listing(files), (std::vector<std::pair<std::string, std::string>>{{"README.md", "r"}, {"sub/a.md", "a"}}));
    auto archive = host.requests_with_prefix("/web/");
    ASSERT_EQ(archive.size(), 1u);
    // The archive is fetched by commit id with the same bearer token, and no file is fetched one
    // by one.
    EXPECT_EQ(archive[0].target, fmt::format("/web/acme/tools/archive/{}.tar.gz", kSha));
    EXPECT_EQ(archive[0].header("authorization"), "Bearer tok");
    EXPECT_TRUE(host.requests_with_prefix("/raw/").empty());
  }
}

TEST_F(FallbackTest, AFailedFallbackNamesTheRefusedListing) {
  // When the archive fails as well, whether by status here or by content below, the error reports
  // the refused listing and not the archive's own failure.
  host_.script(listing_, ScriptedAnswer(403, ""));
  host_.script(fmt::format("/web/acme/tools/archive/{}.tar.gz", kSha), ScriptedAnswer(404, ""));
  auto r = list();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Tarnel authentication required for " + host_.base() + listing_);

  host_.script(fmt::format("/web/acme/tools/archive/{}.tar.gz", kSha), ScriptedAnswer(200, "garbage"));
  r = list();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Tarnel authentication required for " + host_.base() + listing_);
}

TEST_F(FallbackTest, AnArchiveWithUnsafeEntriesInstallsNothingAndReportsTheRefusal) {
  host_.script(listing_, ScriptedAnswer(403, ""));
  host_.set_archive("acme", "tools", kSha,
                    test::make_tar_gz({{"tools-x/plugins/x/README.md", "r", Type::File, ""},
                                       {"tools-x/plugins/x/link", "", Type::Symlink, "../../../../etc/passwd"},
                                       {"../x", "evil", Type::File, ""}}));
  // A refused entry fails the whole listing, so no file is returned even though README.md could be
  // read.
  auto r = list();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "invalid asset source `../x`: refusing an archive entry whose path is absolute or holds `..`");

  // Without the escaping entry the symbolic link is simply skipped.
  host_.set_archive("acme", "tools", kSha,
                    test::make_tar_gz({{"tools-x/plugins/x/README.md", "r", Type::File, ""},
                                       {"tools-x/plugins/x/link", "", Type::Symlink, "../../../../etc/passwd"}}));
  auto files = test::ok(list());
  EXPECT_EQ(listing(files), (std::vector<std::pair<std::string, std::string>>{{"README.md", "r"}}));
}

}  // namespace
}  // namespace jov::core
