/*
 * Computes SHA-256 with the Windows CNG library. Each Sha256 owns a hash object made from one
 * shared provider; update() feeds it, hexSoFar() finishes a duplicate so that more bytes may
 * follow, and hex() finishes the object itself, so it comes last.
 */
#include "tools/sha256.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <new>
#include <string>

#include "script/hex.h"

namespace zuta {
namespace {

constexpr ULONG kDigestSize = 32;

// The provider of SHA-256, opened once for the process and shared by every digest.
BCRYPT_ALG_HANDLE provider() {
  // A failed open is kept as nullptr for the life of the process, and each later constructor then
  // throws.
  static BCRYPT_ALG_HANDLE algorithm = [] {
    BCRYPT_ALG_HANDLE opened = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&opened, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) opened = nullptr;
    return opened;
  }();
  return algorithm;
}

std::string hexOf(const unsigned char* digest) {
  std::string text(2 * kDigestSize, '\0');
  encodeHex(digest, kDigestSize, text.data());
  return text;
}

}  // namespace

struct Sha256::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
};

// The hash object's memory is the provider's own.
Sha256::Sha256() : state_(std::make_unique<State>()) {
  BCRYPT_ALG_HANDLE algorithm = provider();
  if (algorithm == nullptr || !BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0))) {
    throw std::bad_alloc();
  }
}

Sha256::~Sha256() { BCryptDestroyHash(state_->hash); }

void Sha256::update(const void* bytes, std::size_t count) {
  // CNG declares its input without const but only reads it.
  auto* at = static_cast<PUCHAR>(const_cast<void*>(bytes));
  for (std::size_t left = count; left > 0;) {
    // ULONG has 32 bits, so a larger count would be cut; 2.5 GiB goes in as 1, 1 and 0.5 GiB, with
    // the same digest as in one call.
    ULONG piece = static_cast<ULONG>(std::min<std::size_t>(left, 1u << 30));
    BCryptHashData(state_->hash, at, piece, 0);
    at += piece;
    left -= piece;
  }
  size_ += static_cast<int64_t>(count);
}

std::string Sha256::hexSoFar() const {
  BCRYPT_HASH_HANDLE copy = nullptr;
  if (!BCRYPT_SUCCESS(BCryptDuplicateHash(state_->hash, &copy, nullptr, 0, 0))) throw std::bad_alloc();
  unsigned char digest[kDigestSize];
  BCryptFinishHash(copy, digest, kDigestSize, 0);
  BCryptDestroyHash(copy);
  return hexOf(digest);
}

std::string Sha256::hex() {
  unsigned char digest[kDigestSize];
  BCryptFinishHash(state_->hash, digest, kDigestSize, 0);
  return hexOf(digest);
}

}  // namespace zuta
