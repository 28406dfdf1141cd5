// Collects the bytes a run writes to the target and writes them out in a few large
// writes when asked: runs of consecutive positions, sorted and merged into windows, a
// later write of a position over an earlier one.
#ifndef ZUTA_RUN_WRITE_BATCHER_H_
#define ZUTA_RUN_WRITE_BATCHER_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "io/file_status.h"
#include "io/file_system.h"
#include "run/pre_run_store.h"
#include "script/byte_sink.h"

namespace zuta {

class WriteBatcher final : public ByteSink {
 public:
  static constexpr int64_t kNoLimit = std::numeric_limits<int64_t>::max();

  // Borrows fs, fd (open for reading and writing) and store, which may be null (nothing
  // of the file as it was is needed). The file holds file_size bytes now; failures name it
  // as file. Bytes for positions at or past limit are dropped: the file gets none there.
  WriteBatcher(FileSystem& fs, int fd, int64_t file_size, PreRunStore* store,
               FileStatus::File file = FileStatus::File::kTarget, int64_t limit = kNoLimit)
      : fs_(fs), fd_(fd), file_size_(file_size), store_(store), file_(file), limit_(limit) {}
  WriteBatcher(const WriteBatcher&) = delete;
  WriteBatcher& operator=(const WriteBatcher&) = delete;

  // Puts count bytes at offset (not negative); they wait in memory until flush().
  void write(int64_t offset, const uint8_t* bytes, std::size_t count) override {
    if (offset >= limit_) return;
    count = static_cast<std::size_t>(std::min(static_cast<int64_t>(count), limit_ - offset));
    if (count == 0) return;
    if (offset != run_end_) open_.runs.push_back({offset, open_.bytes.size()});
    open_.bytes.insert(open_.bytes.end(), bytes, bytes + count);
    run_end_ = offset + static_cast<int64_t>(count);
  }

  // Bytes written since the last flush() or seal(), and the separate runs of consecutive
  // positions among them.
  std::size_t pendingBytes() const { return open_.bytes.size(); }
  std::size_t pendingRuns() const { return open_.runs.size(); }

  // Writes the waiting bytes to the file, those set aside by seal() first; the file never
  // gets shorter. The store keeps each block of the file as it was before any of its
  // bytes is overwritten. Fails when a write failed or such a block could not be kept
  // (that part is then not written); after a failure this and every later flush writes
  // nothing more.
  FileStatus flush();

  // Sets the waiting bytes aside, to be written by flushSealed(); bytes written from now
  // on wait apart from them. Nothing may be set aside already.
  void seal();
  // Makes room for this many waiting bytes and runs, in each of the two batches, so that
  // they do not move in memory as they grow.
  void reserve(std::size_t bytes, std::size_t runs) {
    for (Batch* batch : {&open_, &sealed_}) {
      batch->bytes.reserve(bytes);
      batch->runs.reserve(runs);
    }
  }
  // Writes the bytes set aside, as flush() does, and not those written since.
  FileStatus flushSealed();

  // Drops the waiting bytes unwritten, those set aside too.
  void discardPending();

  // True once a write to the file has been made, even one that failed: the file may
  // have changed.
  bool touched() const { return touched_; }

 private:
  // Consecutive positions written one after the other; its bytes start at bytes[begin]
  // of its batch and run up to the next run's begin.
  struct Run {
    int64_t offset;
    std::size_t begin;
  };
  // Bytes waiting to be written, and their runs in write order.
  struct Batch {
    std::vector<char> bytes;
    std::vector<Run> runs;
  };
  // A run in flush() order, its end and its index in its batch.runs.
  struct SortedRun {
    int64_t offset;
    int64_t end;
    std::size_t run;
  };

  static constexpr int64_t kNoRun = std::numeric_limits<int64_t>::min();
  // Runs closer than this are written as one, their gap rewritten with the bytes the file
  // holds; shorter than a page, so the gap dirties no page the runs leave clean.
  static constexpr int64_t kMergeGap = 4096;
  // The most bytes assembled at once, unless one run or overlapping runs are longer.
  static constexpr int64_t kWindowBytes = 1 << 20;

  static std::size_t runLength(const Batch& batch, std::size_t run);
  // Writes batch and empties it.
  FileStatus flushBatch(Batch& batch);
  // Writes the sorted runs order_[first, last) of batch, which span [begin, end).
  FileStatus writeWindow(const Batch& batch, std::size_t first, std::size_t last, int64_t begin, int64_t end,
                         bool gaps, bool overlaps);
  FileStatus writeAt(const char* bytes, std::size_t length, int64_t offset);

  FileSystem& fs_;
  int fd_;
  int64_t file_size_;  // the least the file holds now: its size before and what flushes wrote
  PreRunStore* store_;
  FileStatus::File file_;
  int64_t limit_;
  FileStatus failed_;  // the first failure of a flush, returned by every later one
  bool touched_ = false;

  Batch open_;                    // written since the last flush() or seal()
  Batch sealed_;                  // set aside by seal()
  int64_t run_end_ = kNoRun;      // the position that extends open_'s last run
  std::vector<SortedRun> order_;  // a batch's runs by offset, for flushBatch()
  std::vector<char> window_;
};

}  // namespace zuta

#endif  // ZUTA_RUN_WRITE_BATCHER_H_
