#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/base/digest.hpp"
#include "core/base/fs.hpp"
#include "support/expect.hpp"
#include "support/temp_env.hpp"

namespace jov::core {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// One hasher goes from file to file: each digest must be that file's alone, whatever came before, and a file
// larger than the read buffer is hashed across many reads.
TEST(FileHasher, ReusedAcrossFilesGivesEachFilesOwnDigest) {
  test::TempDir dir;
  const std::string big(FileHasher::kBufferSize * 2 + 17, 'x');
  struct Case {
    std::string name;
    std::string bytes;
  };
  const Case cases[] = {{"empty", ""}, {"abc", "abc"}, {"big", big}, {"abc-again", "abc"}};
  FileHasher hasher;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(dir / c.name, c.bytes);
    UniqueFd fd(::open((dir / c.name).c_str(), O_RDONLY));
    FileHash got = test::ok(hasher.hash_fd(fd.get(), dir / c.name));
    EXPECT_EQ(got.size, c.bytes.size());
    EXPECT_EQ(got.digest.prefixed(), sha256_digest(c.bytes));
    EXPECT_EQ(hasher.hash_bytes(c.bytes).hex(), sha256_hex(c.bytes));
  }
}

TEST(FileHasher, StopsOnePastTheLimitAndHandsEveryPieceToTheSink) {
  test::TempDir dir;
  const std::string bytes(FileHasher::kBufferSize + 100, 'y');
  write(dir / "f", bytes);
  FileHasher hasher;
  {
    UniqueFd fd(::open((dir / "f").c_str(), O_RDONLY));
    FileHash got = test::ok(hasher.hash_fd(fd.get(), dir / "f", 1000));
    EXPECT_EQ(got.size, 1001u);
  }
  std::string copied;
  UniqueFd fd(::open((dir / "f").c_str(), O_RDONLY));
  FileHash got = test::ok(hasher.hash_fd(fd.get(), dir / "f", bytes.size(), [&](std::string_view chunk) -> Result<void> {
    copied.append(chunk);
    return {};
  }));
  EXPECT_EQ(got.size, bytes.size());
  EXPECT_EQ(copied, bytes);
  EXPECT_EQ(got.digest.hex(), sha256_hex(bytes));
}

// A path is opened without blocking and without following a link, and only a regular file is read.
TEST(FileHasher, HashPathReadsOnlyRegularFiles) {
  test::TempDir dir;
  write(dir / "plain", "plain");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  fs::create_symlink(dir / "plain", dir / "link");
  FileHasher hasher;
  EXPECT_EQ(test::ok(hasher.hash_path(dir / "plain")).digest.hex(), sha256_hex("plain"));
  for (const char* name : {"pipe", "link", "missing"}) {
    SCOPED_TRACE(name);
    auto r = hasher.hash_path(dir / name);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find((dir / name).string()), std::string::npos) << r.error().message();
  }
  EXPECT_EQ(test::ok(hasher.hash_path(dir / "plain")).digest.hex(), sha256_hex("plain"));
}

}  // namespace
}  // namespace jov::core
