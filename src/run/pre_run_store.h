// Keeps the bytes of the target as they were before the run, for the blocks the run
// overwrites, so that a position written again in a later commit is still recorded with
// its pre-run byte. Sets of blocks in memory, and a copy of blocks in an unlinked
// temporary file: memory grows with the blocks the run overwrites, not with the target's
// size (a few scattered writes into a 15 TiB sparse target take a few pages of bits), and
// no step walks the blocks the run has not touched.
//
// Most patches never come back to a position an earlier commit has written, so a block
// that a flush overwrites whole is not copied but marked: the synced undo file holds its
// pre-run bytes. Blocks overwritten in part are copied, from the bytes read for the undo
// entries where those are at hand. The first time the run asks for a position in a
// marked block, the store recovers every marked block (its bytes as they are now, with
// what the undo file records put back over them) and from then on copies each block
// before a flush first overwrites it. Without a way to recover, it does so from the
// start.
#ifndef ZUTA_RUN_PRE_RUN_STORE_H_
#define ZUTA_RUN_PRE_RUN_STORE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "io/file_handle.h"
#include "io/file_status.h"
#include "io/file_system.h"
#include "run/sector_set.h"

namespace zuta {

class PreRunStore {
 public:
  // A disk sector: scattered one-byte writes cost a read and a copy of one sector each.
  static constexpr int64_t kBlockSize = SectorSet::kSectorSize;

  // Writes, into the open file copy_fd, the pre-run byte of every position of the pre-run
  // file the run has overwritten so far, each at its own offset, and nothing past the
  // pre-run end; called once at most.
  using Recover = std::function<FileStatus(int copy_fd)>;

  // For a target of original_size bytes before the run, read through read_fd (borrowed).
  // recover may be empty: then every block is copied before it is first overwritten.
  PreRunStore(FileSystem& fs, int read_fd, int64_t original_size, Recover recover = {});

  // Nothing the run writes from now on is written again later, so no block needs a copy
  // or a mark any more.
  void stopKeeping() { keeping_ = false; }

  // Called before a flush overwrites every position of [begin, end), for each stretch of
  // consecutive positions it writes. Copies the blocks it touches within the pre-run file
  // that are not copied yet, from the target, which still holds them as they were, or
  // only marks those it overwrites whole.
  FileStatus keepRange(int64_t begin, int64_t end);

  // Called before the pre-run bytes of [begin, end) are read: afterwards each block they
  // touch is either kept() or holds them in the target. Recovers the marked blocks the
  // first time one of them is asked for.
  FileStatus prepareRead(int64_t begin, int64_t end);

  // True when the block holding offset has been copied.
  bool kept(int64_t offset) const { return copied_.has(offset); }

  // Hands the store bytes just read from the target, the pre-run content of whole blocks
  // from the block-aligned offset on (the last block may end at the pre-run end), read
  // because the next flush overwrites positions in or near them; overwritten_whole: that
  // flush overwrites each of these blocks whole. The store copies those it needs and has
  // not copied yet.
  FileStatus keep(int64_t offset, const char* bytes, std::size_t length, bool overwritten_whole);

  // Reads the copied bytes [offset, offset + length) into out; every block they touch
  // must be kept().
  FileStatus read(int64_t offset, char* out, std::size_t length);

 private:
  // True when the block holding offset still holds its pre-run bytes in the target and
  // has no copy yet.
  bool needsCopy(int64_t offset) const { return !copied_.has(offset) && (copying_all_ || !marked_.has(offset)); }
  // Copies the blocks [begin, end) that needsCopy(), in one read and one write for each
  // run of them, with bytes from the target or, given, from bytes (the pre-run content
  // from begin on).
  FileStatus copyBlocks(int64_t begin, int64_t end, const char* bytes = nullptr);
  // Copies the target's bytes [at, stop) as they are now.
  FileStatus copyFromTarget(int64_t at, int64_t stop);
  // Copies every marked block from the target, has recover_ put the pre-run bytes back
  // over them, and switches to copying every block.
  FileStatus recoverMarked();
  // The temporary file, made when the first block is copied.
  FileStatus openCopy();
  // Writes length pre-run bytes of offset to the copy.
  FileStatus writeCopy(int64_t offset, const char* bytes, std::size_t length);

  FileSystem& fs_;
  int read_fd_;
  int64_t original_size_;
  Recover recover_;
  SectorSet copied_;
  SectorSet marked_;  // overwritten whole, not copied: the undo file holds them
  bool copying_all_;  // every block is copied before it is overwritten
  bool keeping_ = true;
  FileHandle copy_;
  std::vector<char> buffer_;
};

}  // namespace zuta

#endif  // ZUTA_RUN_PRE_RUN_STORE_H_
