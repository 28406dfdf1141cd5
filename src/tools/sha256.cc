#include "tools/sha256.h"

#include <openssl/evp.h>

#include <vector>

#include "script/hex.h"

namespace zuta {

Sha256::Sha256() : context_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(context_, EVP_sha256(), nullptr); }

Sha256::~Sha256() { EVP_MD_CTX_free(context_); }

void Sha256::update(const void* bytes, std::size_t count) {
  EVP_DigestUpdate(context_, bytes, count);
  size_ += static_cast<int64_t>(count);
}

std::string Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_, digest, &length);
  std::string text(2 * length, '\0');
  encodeHex(digest, length, text.data());
  return text;
}

FileStatus sha256OfFile(FileSystem& fs, int fd, std::string* digest, std::size_t piece) {
  // Pieces that stay in the processor's cache between the copy and the hashing.
  std::vector<char> buffer(piece);
  Sha256 sha;
  for (int64_t offset = 0;;) {
    IoResult got = readAll(fs, fd, buffer.data(), buffer.size(), offset);
    if (!got.ok()) return FileStatus::readFailed(FileStatus::File::kTarget, got.error);
    sha.update(buffer.data(), static_cast<std::size_t>(got.value));
    offset += got.value;
    if (got.value < static_cast<int64_t>(buffer.size())) break;
  }
  *digest = sha.hex();
  return {};
}

}  // namespace zuta
