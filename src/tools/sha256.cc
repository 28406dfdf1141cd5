#include "tools/sha256.h"

#include <openssl/evp.h>

#include <algorithm>
#include <new>
#include <vector>

#include "script/hex.h"

namespace zuta {

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  // For SHA-256 both fail only for want of memory.
  if (context_ == nullptr) throw std::bad_alloc();
  if (EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(context_);
    throw std::bad_alloc();
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_); }

void Sha256::update(const void* bytes, std::size_t count) {
  EVP_DigestUpdate(context_, bytes, count);
  size_ += static_cast<int64_t>(count);
}

std::string Sha256::hexSoFar() const {
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  if (copy == nullptr || EVP_MD_CTX_copy_ex(copy, context_) != 1) {
    EVP_MD_CTX_free(copy);
    throw std::bad_alloc();
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(copy, digest, &length);
  EVP_MD_CTX_free(copy);
  std::string text(2 * length, '\0');
  encodeHex(digest, length, text.data());
  return text;
}

std::string Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_, digest, &length);
  std::string text(2 * length, '\0');
  encodeHex(digest, length, text.data());
  return text;
}

Status sha256OfFile(File& file, std::string* digest, int64_t length, std::size_t piece, int64_t prefix_length,
                    std::string* prefix_digest) {
  std::vector<char> buffer(piece);
  Sha256 sha;
  bool prefix_taken = prefix_digest == nullptr;
  for (int64_t offset = 0; offset < length;) {
    if (!prefix_taken && offset == prefix_length) {
      *prefix_digest = sha.hexSoFar();
      prefix_taken = true;
    }
    // A piece ends at the prefix's end, so that its digest is taken on the way.
    int64_t stop = !prefix_taken ? std::min(length, prefix_length) : length;
    auto want = static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(buffer.size()), stop - offset));
    std::size_t got = 0;
    if (Status read = readFully(file, buffer.data(), want, offset, &got); !read.ok()) return read;
    sha.update(buffer.data(), got);
    offset += static_cast<int64_t>(got);
    if (got < want) break;
  }
  *digest = sha.hex();
  // The file, or length, ended where the prefix did or before: the digests are one.
  if (!prefix_taken) *prefix_digest = *digest;
  return {};
}

}  // namespace zuta
