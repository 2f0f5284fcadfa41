// SHA-256 digests: of a byte string at once, of bytes fed piece by piece, or of open files read through one
// reused buffer.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

struct evp_md_ctx_st;

namespace jov::core {

// The raw 32 bytes of one SHA-256 digest, with its text forms.
struct Sha256Digest {
  std::array<unsigned char, 32> bytes{};

  static constexpr size_t kHexSize = 64;
  static constexpr std::string_view kPrefix = "sha256:";
  static constexpr size_t kPrefixedSize = kPrefix.size() + kHexSize;

  // The 64 lower-case hexadecimal digits.
  std::string hex() const;
  // The digest those 64 digits spell; none for any other text.
  static std::optional<Sha256Digest> from_hex(std::string_view text);
  // "sha256:" followed by the 64 digits.
  std::string prefixed() const;
  // The "sha256:<hex>" form written into a fixed buffer, for feeding another digest without a string.
  std::array<char, kPrefixedSize> prefixed_chars() const;
  friend bool operator==(const Sha256Digest&, const Sha256Digest&) = default;
};

// An incremental SHA-256: feed bytes with update, then take the digest once. reset() starts a new digest on the
// same context.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  // The digest of everything fed so far. The context must be reset before it is fed again.
  Sha256Digest finish();
  // The 64 lower-case hexadecimal digits of everything fed so far.
  std::string hex();
  void reset();

 private:
  evp_md_ctx_st* ctx_;
};

// What FileHasher read from one file.
struct FileHash {
  Sha256Digest digest;
  uint64_t size = 0;  // the bytes read; past a limit it stops at limit + 1
};

// Hashes open files one after another with one digest context and one read buffer, so a walk over many files
// allocates nothing per file and a large file is never held whole. Not thread-safe: one hasher per thread.
class FileHasher {
 public:
  // Receives each piece as it is read (to copy it while hashing); a failure stops the read and is returned.
  using Sink = std::function<Result<void>(std::string_view chunk)>;

  static constexpr size_t kBufferSize = size_t{256} << 10;

  FileHasher();
  ~FileHasher();
  FileHasher(const FileHasher&) = delete;
  FileHasher& operator=(const FileHasher&) = delete;

  // Reads `fd` from its current offset to its end, hashing as it reads. Reading stops once more than `limit` bytes
  // have come (the size then says limit + 1: the caller refuses the file). A read failure is Io naming `shown`.
  Result<FileHash> hash_fd(int fd, const std::filesystem::path& shown, uint64_t limit = UINT64_MAX,
                           const Sink& sink = {});
  // Opens `path` read-only without following a final link and without blocking, checks on the descriptor that it
  // is a regular file (anything else is Io naming it, never read), then hashes it like hash_fd.
  Result<FileHash> hash_path(const std::filesystem::path& path, uint64_t limit = UINT64_MAX);

  // The digest of a byte string, on the same context.
  Sha256Digest hash_bytes(std::string_view bytes);

 private:
  Sha256 sha_;
  std::unique_ptr<char[]> buffer_;
};

// "sha256:" followed by the 64 lower-case hexadecimal digits of the SHA-256 of the bytes.
std::string sha256_digest(std::string_view bytes);
// The 64 lower-case hexadecimal digits alone.
std::string sha256_hex(std::string_view bytes);

}  // namespace jov::core
