// SHA-256 digests: of a byte string at once, or of bytes fed piece by piece.
#pragma once

#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace jov::core {

// An incremental SHA-256: feed bytes with update, then take the hexadecimal digest once.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  // The 64 lower-case hexadecimal digits of everything fed so far.
  std::string hex();

 private:
  evp_md_ctx_st* ctx_;
};

// "sha256:" followed by the 64 lower-case hexadecimal digits of the SHA-256 of the bytes.
std::string sha256_digest(std::string_view bytes);
// The 64 lower-case hexadecimal digits alone.
std::string sha256_hex(std::string_view bytes);

}  // namespace jov::core
