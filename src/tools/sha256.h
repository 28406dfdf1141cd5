// SHA-256 of a stream of bytes, in the lowercase hex sha256sum prints: by OpenSSL's
// libcrypto on POSIX (sha256_openssl.cc), by the system's CNG on Windows (sha256_cng.cc).
#ifndef ZUTA_TOOLS_SHA256_H_
#define ZUTA_TOOLS_SHA256_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "io/file.h"
#include "io/status.h"

namespace zuta {

class Sha256 {
 public:
  // Throws std::bad_alloc when there is no memory for the digest's state.
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* bytes, std::size_t count);
  // The digest of everything given; call once.
  std::string hex();
  // The digest of everything given so far; more may be given after it.
  std::string hexSoFar() const;
  // The bytes given so far.
  int64_t size() const { return size_; }

 private:
  struct State;  // the library's own

  std::unique_ptr<State> state_;
  int64_t size_ = 0;
};

// The pieces a file is read in for its digest: they stay in the processor's cache
// between the copy and the hashing.
constexpr std::size_t kHashPiece = 1 << 16;
// A length no file reaches: the whole file.
constexpr int64_t kWholeFile = INT64_MAX;

// The SHA-256 of the first length bytes of file (all of it when it is shorter), read
// from its start in pieces of piece bytes; value in *digest. A length of 0 reads nothing.
// With prefix_digest, the same pass also gives the digest of the first prefix_length
// bytes (not more than length). With hashed, *hashed is the count of bytes the digest is of.
Status sha256OfFile(File& file, std::string* digest, int64_t length = kWholeFile, std::size_t piece = kHashPiece,
                    int64_t prefix_length = 0, std::string* prefix_digest = nullptr, int64_t* hashed = nullptr);

}  // namespace zuta

#endif  // ZUTA_TOOLS_SHA256_H_
