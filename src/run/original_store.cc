#include "run/original_store.h"

#include <algorithm>
#include <cerrno>

namespace zuta {

OriginalStore::OriginalStore(FileSystem& fs, File& read_view, int64_t original_size, Recover recover)
    : fs_(fs),
      read_view_(read_view),
      original_size_(original_size),
      recover_(std::move(recover)),
      copying_all_(!recover_) {}

// The copy lives in the temporary folder, not beside the target: a file of the target's
// size at most, written once a block and read back only for positions written twice.
Status OriginalStore::openCopy() {
  if (copy_) return {};
  return fs_.openTemporary(&copy_);
}

Status OriginalStore::writeCopy(int64_t offset, const char* bytes, std::size_t length) {
  if (Status opened = openCopy(); !opened.ok()) return opened;
  return writeFully(*copy_, bytes, length, offset);
}

Status OriginalStore::copyFromTarget(int64_t at, int64_t stop) {
  constexpr int64_t kPiece = 1 << 20;
  for (; at < stop; at += kPiece) {
    buffer_.resize(static_cast<std::size_t>(std::min(kPiece, stop - at)));
    // A file shorter than it was fails with EIO: what is gone cannot be kept.
    if (Status got = readExactly(read_view_, buffer_.data(), buffer_.size(), at); !got.ok()) return got;
    if (Status written = writeCopy(at, buffer_.data(), buffer_.size()); !written.ok()) return written;
  }
  return {};
}

Status OriginalStore::copyBlocks(int64_t begin, int64_t end, const char* bytes) {
  for (int64_t at = begin; at < end;) {
    if (!needsCopy(at)) {
      at += kBlockSize;
      continue;
    }
    int64_t stop = at;
    while (stop < end && needsCopy(stop)) stop += kBlockSize;
    stop = std::min(stop, end);
    Status copied = bytes != nullptr
                            ? writeCopy(at, bytes + (at - begin), static_cast<std::size_t>(stop - at))
                            : copyFromTarget(at, stop);
    if (!copied.ok()) return copied;
    for (int64_t block = at; block < stop; block += kBlockSize) copied_.set(block);
    at = stop;
  }
  return {};
}

Status OriginalStore::keepRange(int64_t begin, int64_t end) {
  if (!keeping_) return {};
  begin = std::max<int64_t>(begin, 0);
  end = std::min(end, original_size_);
  if (begin >= end) return {};  // nothing of the original file
  for (int64_t at = begin / kBlockSize * kBlockSize; at < end; at += kBlockSize) {
    int64_t block_end = std::min(at + kBlockSize, original_size_);
    if (!copying_all_ && marked_.has(at)) {
      // A block overwritten whole before is overwritten again without its original bytes
      // having been asked for: they are needed from now on all the same.
      if (Status recovered = recoverMarked(); !recovered.ok()) return recovered;
    }
    if (!copying_all_ && at >= begin && block_end <= end) {
      if (!copied_.has(at)) marked_.set(at);
    } else if (Status copied = copyBlocks(at, block_end); !copied.ok()) {
      return copied;
    }
  }
  return {};
}

Status OriginalStore::prepareRead(int64_t begin, int64_t end) {
  if (copying_all_) return {};
  begin = std::max<int64_t>(begin, 0);
  end = std::min(end, original_size_);
  if (begin >= end) return {};  // nothing of the original file
  int64_t first_marked = marked_.next(begin);
  if (first_marked != SectorSet::kNone && first_marked < end) return recoverMarked();
  return {};
}

Status OriginalStore::recoverMarked() {
  if (Status opened = openCopy(); !opened.ok()) return opened;
  // Only the marked blocks are visited, run by run of consecutive ones: a run's cost
  // follows what it has overwritten, not the size of the file.
  for (int64_t at = marked_.next(0); at != SectorSet::kNone && at < original_size_;) {
    int64_t run_end = at;
    while (run_end < original_size_ && marked_.has(run_end)) run_end += kBlockSize;
    if (Status copied = copyFromTarget(at, std::min(run_end, original_size_)); !copied.ok()) return copied;
    at = marked_.next(run_end);
  }
  // The marked blocks now hold their bytes as they are; the positions the run has
  // overwritten get their original bytes back from the undo file.
  if (Status recovered = recover_(*copy_); !recovered.ok()) return recovered;
  copied_.add(marked_);
  // From now on every block is copied before it is overwritten and no mark is asked for.
  marked_.clear();
  copying_all_ = true;
  return {};
}

Status OriginalStore::keep(int64_t offset, const char* bytes, std::size_t length, bool overwritten_whole) {
  // A block the flush overwrites whole is only marked then, until copies are made of all.
  if (!keeping_ || (overwritten_whole && !copying_all_)) return {};
  // The copy holds each block at its own offset, so that the file is as sparse as the
  // writes.
  return copyBlocks(offset, offset + static_cast<int64_t>(length), bytes);
}

Status OriginalStore::read(int64_t offset, char* out, std::size_t length) {
  return readExactly(*copy_, out, length, offset);
}

}  // namespace zuta
