/*
 * Computes SHA-256 with OpenSSL's libcrypto. The constructor makes a context, update() feeds it,
 * hexSoFar() finalizes a copy and leaves the original open for more, and hex() finalizes the
 * context itself, after which update() must not be called.
 */
#include "tools/sha256.h"

#include <openssl/evp.h>

#include <new>
#include <string>

#include "script/hex.h"

namespace zuta {

struct Sha256::State {
  EVP_MD_CTX* context = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->context = EVP_MD_CTX_new();
  // For SHA-256 both fail only for want of memory.
  if (state_->context == nullptr) throw std::bad_alloc();
  if (EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1) {
    // The destructor does not run when the constructor throws, so the context is freed here.
    EVP_MD_CTX_free(state_->context);
    throw std::bad_alloc();
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(state_->context); }

void Sha256::update(const void* bytes, std::size_t count) {
  EVP_DigestUpdate(state_->context, bytes, count);
  size_ += static_cast<int64_t>(count);
}

std::string Sha256::hexSoFar() const {
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  if (copy == nullptr || EVP_MD_CTX_copy_ex(copy, state_->context) != 1) {
    // Freeing a null context does nothing, so this serves both failures.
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
  EVP_DigestFinal_ex(state_->context, digest, &length);
  // SHA-256 sets length to 32, which makes 64 hex digits.
  std::string text(2 * length, '\0');
  encodeHex(digest, length, text.data());
  return text;
}

}  // namespace zuta
