/*
 * Computes SHA-256 through OpenSSL's EVP interface and renders digests as lower-case hex. Sha256
 * owns one EVP context, initialised on construction and again by reset. FileHasher holds one
 * Sha256 and one 256 KiB buffer and resets the context at the start of every hash, so hashes may
 * follow one another on the same hasher. The hex text of hex() and prefixed_chars() is written by
 * one helper into storage sized beforehand.
 */
#include "core/base/digest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/base/signal_record.hpp"

namespace jov::core {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Writes two digits per byte, high nibble first, so byte 0xa5 gives "a5"; `out` needs room for 64
// characters and gets no terminator.
void write_hex(const std::array<unsigned char, 32>& bytes, char* out) {
  for (unsigned char b : bytes) {
    *out++ = kHexDigits[b >> 4];
    *out++ = kHexDigits[b & 0xf];
  }
}

// The SHA-256 implementation, fetched from the provider once for the whole run rather than on every
// initialisation.
const EVP_MD* sha256_md() {
  // The static is initialised once even with several threads; if the fetch fails, the built-in
  // SHA-256 method is used instead.
  static const EVP_MD* md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return md;
}

}  // namespace

std::optional<Sha256Digest> Sha256Digest::from_hex(std::string_view text) {
  if (text.size() != kHexSize) return std::nullopt;
  // Lower-case hex only, checked as it is read: a digest is read once per file of a record.
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  Sha256Digest out;
  // Byte i comes from characters 2i and 2i+1: "0f" gives 0*16 + 15 = 15.
  for (size_t i = 0; i < out.bytes.size(); ++i) {
    const int high = nibble(text[2 * i]);
    const int low = nibble(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.bytes[i] = static_cast<unsigned char>(high * 16 + low);
  }
  return out;
}

std::string Sha256Digest::hex() const {
  std::string out(kHexSize, '\0');
  write_hex(bytes, out.data());
  return out;
}

std::string Sha256Digest::prefixed() const {
  auto chars = prefixed_chars();
  return std::string(chars.data(), chars.size());
}

// The 7-character prefix and 64 digits fill all 71 places exactly, with no terminating zero.
std::array<char, Sha256Digest::kPrefixedSize> Sha256Digest::prefixed_chars() const {
  std::array<char, kPrefixedSize> out{};
  std::memcpy(out.data(), kPrefix.data(), kPrefix.size());
  write_hex(bytes, out.data() + kPrefix.size());
  return out;
}

// The context is ready on construction, so update may be called before any reset.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, sha256_md(), nullptr); }

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()); }

Sha256Digest Sha256::finish() {
  Sha256Digest out;
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_, out.bytes.data(), &len);
  return out;
}

void Sha256::reset() { EVP_DigestInit_ex(ctx_, sha256_md(), nullptr); }

// Finishes the digest, so the context must be reset before it is fed again.
std::string Sha256::hex() { return finish().hex(); }

FileHasher::FileHasher() : buffer_(new char[kBufferSize]) {}

FileHasher::~FileHasher() = default;

// Resetting first discards whatever an earlier hash or hash_bytes left in the context. Each chunk
// is hashed and then passed to the sink, so the sink sees exactly the bytes that went into the
// digest.
Result<FileHash> FileHasher::hash_fd(int fd, const std::filesystem::path& shown, uint64_t limit, const Sink& sink) {
  sha_.reset();
  FileHash out;
  for (;;) {
    // A failure from interrupt::check is returned before each read, so a pending stop ends the
    // loop within one buffer.
    JOV_TRY_VOID(interrupt::check());
    ssize_t n = ::read(fd, buffer_.get(), kBufferSize);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_error_from_errno(errno, fmt::format("failed to read {}", shown.string())));
    }
    auto got = static_cast<uint64_t>(n);
    // Comparing against limit - out.size cannot wrap, as out.size never exceeds limit here: with
    // limit 100, reads of 60 then 50 give 50 > 40; the crossing chunk is neither hashed nor sunk,
    // and the digest stays as constructed.
    if (got > limit - out.size) {
      // One byte past the limit is enough for the caller to refuse the file; nothing more is read.
      out.size = limit + 1;
      return out;
    }
    out.size += got;
    std::string_view chunk(buffer_.get(), static_cast<size_t>(n));
    sha_.update(chunk);
    if (sink) JOV_TRY_VOID(sink(chunk));
  }
  out.digest = sha_.finish();
  return out;
}

Result<FileHash> FileHasher::hash_path(const std::filesystem::path& path, uint64_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail(io_error_from_errno(errno, fmt::format("failed to open {}", path.string())));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // errno is saved before close, which may change it.
    int e = errno;
    ::close(fd);
    return fail(io_error_from_errno(e, fmt::format("failed to inspect {}", path.string())));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(io_error(fmt::format("{} is not a regular file", path.string())));
  }
  // The descriptor is closed whether hashing succeeded or not.
  auto r = hash_fd(fd, path, limit);
  ::close(fd);
  return r;
}

Sha256Digest FileHasher::hash_bytes(std::string_view bytes) {
  sha_.reset();
  sha_.update(bytes);
  return sha_.finish();
}

// A fresh context for each call, unlike FileHasher's reused one.
std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.hex();
}

std::string sha256_digest(std::string_view bytes) { return "sha256:" + sha256_hex(bytes); }

}  // namespace jov::core
