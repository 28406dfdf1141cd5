// Keeps the bytes of the target as they were before the run, for the blocks the run
// overwrites: a copy of each such block, made before the first write reaches it, in an
// unlinked temporary file, and one bit per block in memory. Memory stays flat at any
// patch size: a 1 GiB target takes 256 KiB of bits.
#ifndef ZUTA_RUN_PRE_RUN_STORE_H_
#define ZUTA_RUN_PRE_RUN_STORE_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "run/io/file_handle.h"
#include "run/io/file_status.h"
#include "run/io/file_system.h"

namespace zuta {

class PreRunStore {
 public:
  // A disk sector: scattered one-byte writes cost a read and a copy of one sector each.
  static constexpr int64_t kBlockSize = 512;

  // For a target of original_size bytes before the run, read through read_fd (borrowed).
  PreRunStore(FileSystem& fs, int read_fd, int64_t original_size);

  // Nothing the run writes from now on is written again later, so no block needs a copy
  // any more: keep() and keepRange() copy nothing from now on.
  void stopKeeping() { keeping_ = false; }

  // True when the block holding offset has been copied.
  bool kept(int64_t offset) const {
    auto block = static_cast<std::size_t>(offset / kBlockSize);
    return (kept_[block / 64] >> (block % 64) & 1u) != 0;
  }

  // Copies bytes, the pre-run content of whole blocks from the block-aligned offset on
  // (the last block may end at the pre-run end), for those blocks not copied yet.
  FileStatus keep(int64_t offset, const char* bytes, std::size_t length);

  // Copies the blocks that [begin, end) touches within the pre-run file and that are not
  // copied yet, reading them from the target, which still holds them as they were.
  FileStatus keepRange(int64_t begin, int64_t end);

  // Reads the copied bytes [offset, offset + length) into out; every block they touch
  // must be kept().
  FileStatus read(int64_t offset, char* out, std::size_t length);

 private:
  // Calls copy(at, stop) for each run [at, stop) of blocks not kept that [begin, end)
  // touches, stop no further than limit, and marks the run kept once copy succeeds.
  template <typename Copy>
  FileStatus forEachRunNotKept(int64_t begin, int64_t end, int64_t limit, Copy copy);
  void mark(int64_t block) { kept_[static_cast<std::size_t>(block) / 64] |= uint64_t{1} << (block % 64); }
  // The temporary file, made when the first block is copied.
  FileStatus openCopy();
  // Writes length pre-run bytes of offset to the copy.
  FileStatus writeCopy(int64_t offset, const char* bytes, std::size_t length);

  FileSystem& fs_;
  int read_fd_;
  int64_t original_size_;
  std::vector<uint64_t> kept_;
  bool keeping_ = true;
  FileHandle copy_;
  std::vector<char> buffer_;
};

}  // namespace zuta

#endif  // ZUTA_RUN_PRE_RUN_STORE_H_
