// Moves one write position over the target file, collects the bytes written there and
// remembers what each position held before the run.
#ifndef ZUTA_RUN_TARGET_FILE_H_
#define ZUTA_RUN_TARGET_FILE_H_

#include <cstddef>
#include <cstdint>
#include <new>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "run/io/file_status.h"
#include "run/io/file_system.h"

namespace zuta {

class TargetFile {
 public:
  // Positions whose pre-run bytes priorBytes() is to put at out.
  struct PriorSpan {
    int64_t offset;
    std::size_t count;
    unsigned char* out;
  };

  // Borrows fs, write_fd (the target open for reading and writing) and read_fd (the same
  // file open read-only). The file's current length is taken as its length before the run.
  TargetFile(FileSystem& fs, int write_fd, int read_fd);
  TargetFile(const TargetFile&) = delete;
  TargetFile& operator=(const TargetFile&) = delete;

  // From now on, every written position remembers the byte it held before the run, so
  // that priorByte() stays right after the file has changed.
  void keepPriorBytes() { keep_prior_ = true; }

  // Moves the write position; nothing is written or read.
  void setPosition(int64_t offset) { position_ = offset; }
  void skipOne() { ++position_; }
  int64_t position() const { return position_; }

  // Puts byte at the write position and moves it one on. The byte waits in memory until
  // flush(); the file never gets shorter.
  void writeByte(uint8_t byte) {
    if (position_ != run_end_) startRun();
    pending_.push_back(static_cast<char>(byte));
    run_end_ = ++position_;
  }

  // The same as writeByte() for each of count bytes in turn.
  void writeBytes(const uint8_t* bytes, std::size_t count) {
    if (count == 0) return;
    if (position_ != run_end_) startRun();
    pending_.insert(pending_.end(), bytes, bytes + count);
    run_end_ = position_ += static_cast<int64_t>(count);
  }

  // Puts at value the byte offset held before this run began: 0 to 255, or -1 when
  // offset lay at or past the file's end then. A read error is returned, value then -1.
  FileStatus priorByte(int64_t offset, int* value);
  // The same for many positions at once: fills each span with the lowest eight bits of
  // priorByte() for its positions, reading the file in a few large reads. Reorders spans.
  FileStatus priorBytes(std::vector<PriorSpan>& spans);

  // Bytes written since the last flush().
  std::size_t pendingBytes() const { return pending_.size(); }
  // Separate runs of consecutive positions among them.
  std::size_t pendingRuns() const { return runs_.size(); }
  // The last count bytes written; only while pendingBytes() is at least count.
  const char* lastWritten(std::size_t count) const { return pending_.data() + pending_.size() - count; }

  // Writes the waiting bytes to the file; where writes overlap, the later one stays.
  // Fails when a write failed, or when the pre-run bytes of positions about to be
  // overwritten could not be read and kept (then that part is not written); after a
  // failure this and every later flush writes nothing more.
  FileStatus flush();

  // Drops the waiting bytes unwritten.
  void discardPending();

 private:
  // Consecutive positions written one after the other; its bytes start at pending_[begin]
  // and run up to the next run's begin.
  struct Run {
    int64_t offset;
    std::size_t begin;
  };
  // A run in flush() order, its end and its index in runs_.
  struct SortedRun {
    int64_t offset;
    int64_t end;
    std::size_t run;
  };
  // Pre-run bytes of positions read or overwritten so far: length bytes from keptAt(at).
  struct Extent {
    int64_t offset;
    std::size_t length;
    std::size_t at;
    int64_t end() const { return offset + static_cast<int64_t>(length); }
  };

  static constexpr int64_t kNoRun = std::numeric_limits<int64_t>::min();
  static constexpr std::size_t kBlockSize = 4096;
  // Runs closer than this are written as one, their gap rewritten with the bytes the file
  // holds; shorter than a page, so the gap dirties no page the runs leave clean.
  static constexpr int64_t kMergeGap = 4096;
  // Prior bytes closer than this are read with one read: copying a gap of this size costs
  // about what a further read would.
  static constexpr int64_t kReadGap = 16 * 1024;
  // The most bytes read or assembled at once, unless one run or overlapping runs are longer.
  static constexpr int64_t kWindowBytes = 1 << 20;

  void startRun();
  std::size_t runLength(std::size_t run) const;
  int64_t runEnd(std::size_t run) const {
    return runs_[run].offset + static_cast<int64_t>(runLength(run));
  }
  // Writes the sorted runs order_[first, last), which span [begin, end), with one write.
  FileStatus writeWindow(std::size_t first, std::size_t last, int64_t begin, int64_t end, bool gaps,
                   bool overlaps);
  // Adds to unsaved_ the positions of those runs that lie in the pre-run file and that
  // no extent holds yet; called for windows in ascending order.
  void findUnsaved(std::size_t first, std::size_t last);
  FileStatus writeAt(const char* bytes, std::size_t length, int64_t offset);
  // Reads length bytes at offset into window_; value is the count read.
  IoResult readWindow(int64_t offset, std::size_t length);
  // The index of the first extent that ends after offset.
  std::size_t extentAfter(int64_t offset) const;
  // Keeps the pre-run bytes of [offset, offset + length), which no extent holds yet, in
  // extents of added_.
  void keep(int64_t offset, const char* bytes, std::size_t length);
  // Adds the extents kept since the last call to extents_.
  void addKept();
  const char* keptAt(std::size_t at) const {
    return kept_[at / kKeptChunk].get() + at % kKeptChunk;
  }
  FileStatus diskByte(int64_t offset, int* value);

  FileSystem& fs_;
  int write_fd_;
  int read_fd_;
  int64_t original_size_;
  int64_t file_size_;  // the least the file holds now: its pre-run size and what flushes wrote
  int64_t position_ = 0;
  bool keep_prior_ = false;
  FileStatus flush_status_;  // the first failure of a flush, returned by every later one

  std::vector<char> pending_;
  std::vector<Run> runs_;
  int64_t run_end_ = kNoRun;  // the position that extends the last run
  std::vector<SortedRun> order_;  // runs_ by offset, for flush()
  std::size_t next_extent_ = 0;   // the first extent that ends after the runs flush() has left

  std::vector<Extent> extents_;  // sorted by offset, disjoint
  std::vector<Extent> added_;    // kept since the last addKept(), sorted, disjoint from extents_
  // Kept bytes, in chunks that never move; no extent spans two. A chunk is one huge page
  // where the system has them: a fault per chunk instead of one per page.
  static constexpr std::size_t kKeptChunk = 2 << 20;
  struct FreeChunk {
    void operator()(char* chunk) const { ::operator delete(chunk, std::align_val_t{kKeptChunk}); }
  };
  std::vector<std::unique_ptr<char[], FreeChunk>> kept_;
  std::size_t kept_bytes_ = 0;
  std::vector<std::pair<int64_t, int64_t>> unsaved_;

  std::vector<char> window_;

  // One block of the file as it was before the run, read through read_fd_.
  int64_t block_offset_ = -1;
  std::size_t block_length_ = 0;
  unsigned char block_[kBlockSize];
};

}  // namespace zuta

#endif  // ZUTA_RUN_TARGET_FILE_H_
