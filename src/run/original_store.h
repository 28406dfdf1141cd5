// Keeps the target's original bytes (what it held before the run), for the blocks the run
// overwrites, so that a position written again in a later commit is still recorded with
// its original byte. Sets of blocks in memory, and a copy of blocks in an unlinked
// temporary file: memory grows with the blocks the run overwrites, not with the target's
// size (a few scattered writes into a 15 TiB sparse target take a few pages of bits), and
// no step walks the blocks the run has not touched.
//
// Most patches never come back to a position an earlier commit has written, so a block
// that a flush overwrites whole is not copied but marked: the synced undo file holds its
// original bytes. Blocks overwritten in part are copied, from the bytes read for the undo
// entries where those are at hand. The first time the run asks for a position in a
// marked block, the store recovers every marked block (its bytes as they are now, with
// what the undo file records put back over them) and from then on copies each block
// before a flush first overwrites it. Without a way to recover, it does so from the
// start.
#ifndef ZUTA_RUN_ORIGINAL_STORE_H_
#define ZUTA_RUN_ORIGINAL_STORE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include <memory>

#include "io/file.h"
#include "io/file_system.h"
#include "io/status.h"
#include "run/sector_set.h"

namespace zuta {

class OriginalStore {
 public:
  // A disk sector: scattered one-byte writes cost a read and a copy of one sector each.
  static constexpr int64_t kBlockSize = SectorSet::kSectorSize;

  // Writes, into copy, the original byte of every position of the original file the run
  // has overwritten so far, each at its own offset, and nothing past the original end;
  // called once at most.
  using Recover = std::function<Status(File& copy)>;

  // For a target of original_size bytes before the run, read through read_view
  // (borrowed); the copy is a temporary file of fs. recover may be empty: then every
  // block is copied before it is first overwritten.
  OriginalStore(FileSystem& fs, File& read_view, int64_t original_size, Recover recover = {});

  // Nothing the run writes from now on is written again later, so no block needs a copy
  // or a mark any more.
  void stopKeeping() { keeping_ = false; }

  // Called before a flush overwrites every position of [begin, end), for each stretch of
  // consecutive positions it writes. Copies the blocks it touches within the original file
  // that are not copied yet, from the target, which still holds them as they were, or
  // only marks those it overwrites whole.
  Status keepRange(int64_t begin, int64_t end);

  // Called before the original bytes of [begin, end) are read: afterwards each block they
  // touch is either kept() or holds them in the target. Recovers the marked blocks the
  // first time one of them is asked for.
  Status prepareRead(int64_t begin, int64_t end);

  // True when the block holding offset has been copied.
  bool kept(int64_t offset) const { return copied_.has(offset); }

  // Hands the store bytes just read from the target, the original content of whole blocks
  // from the block-aligned offset on (the last block may end at the original end), read
  // because the next flush overwrites positions in or near them; overwritten_whole: that
  // flush overwrites each of these blocks whole. The store copies those it needs and has
  // not copied yet.
  Status keep(int64_t offset, const char* bytes, std::size_t length, bool overwritten_whole);

  // Reads the copied bytes [offset, offset + length) into out; every block they touch
  // must be kept().
  Status read(int64_t offset, char* out, std::size_t length);

 private:
  // True when the block holding offset still holds its original bytes in the target and
  // has no copy yet.
  bool needsCopy(int64_t offset) const { return !copied_.has(offset) && (copying_all_ || !marked_.has(offset)); }
  // Copies the blocks [begin, end) that needsCopy(), in one read and one write for each
  // run of them, with bytes from the target or, given, from bytes (the original content
  // from begin on).
  Status copyBlocks(int64_t begin, int64_t end, const char* bytes = nullptr);
  // Copies the target's bytes [at, stop) as they are now.
  Status copyFromTarget(int64_t at, int64_t stop);
  // Copies every marked block from the target, has recover_ put the original bytes back
  // over them, and switches to copying every block.
  Status recoverMarked();
  // The temporary file, made when the first block is copied.
  Status openCopy();
  // Writes length original bytes of offset to the copy.
  Status writeCopy(int64_t offset, const char* bytes, std::size_t length);

  FileSystem& fs_;
  File& read_view_;
  int64_t original_size_;
  Recover recover_;
  SectorSet copied_;
  SectorSet marked_;  // overwritten whole, not copied: the undo file holds them
  bool copying_all_;  // every block is copied before it is overwritten
  bool keeping_ = true;
  std::unique_ptr<File> copy_;
  std::vector<char> buffer_;
};

}  // namespace zuta

#endif  // ZUTA_RUN_ORIGINAL_STORE_H_
