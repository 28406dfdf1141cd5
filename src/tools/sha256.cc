#include "tools/sha256.h"

#include <algorithm>
#include <new>
#include <vector>

namespace zuta {

Status sha256OfFile(File& file, std::string* digest, int64_t length, std::size_t piece, int64_t prefix_length,
                    std::string* prefix_digest, int64_t* hashed) {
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
  if (hashed != nullptr) *hashed = sha.size();
  *digest = sha.hex();
  // The file, or length, ended where the prefix did or before: the digests are one.
  if (!prefix_taken) *prefix_digest = *digest;
  return {};
}

}  // namespace zuta
