// Collects the bytes a run writes to a file and writes them out in a few large writes
// when asked: runs of consecutive positions, sorted and merged into windows, a later
// write of a position over an earlier one. It knows nothing of undo entries: whoever owns
// it decides when its bytes may be written.
#ifndef ZUTA_RUN_WRITE_BATCHER_H_
#define ZUTA_RUN_WRITE_BATCHER_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "io/file.h"
#include "io/status.h"

namespace zuta {

class WriteBatcher {
 public:
  static constexpr int64_t kNoLimit = std::numeric_limits<int64_t>::max();
  // Waiting bytes beyond this, or in more separate runs than kFullRuns (each run costs
  // memory of its own, so scattered one-byte writes count by their number), make the
  // batcher full(): its owner writes them out after the command.
  static constexpr std::size_t kFullBytes = 4 << 20;
  static constexpr std::size_t kFullRuns = 1 << 17;

  // Called before a flush overwrites every position of [begin, end), for each stretch of
  // consecutive positions it writes, while the file still holds what was there.
  using BeforeOverwrite = std::function<Status(int64_t begin, int64_t end)>;

  // Borrows file (open for reading and writing), which holds file_size bytes now. Bytes
  // for positions at or past limit are dropped: the file gets none there.
  WriteBatcher(File& file, int64_t file_size, int64_t limit = kNoLimit)
      : file_(file), file_size_(file_size), limit_(limit) {}
  WriteBatcher(const WriteBatcher&) = delete;
  WriteBatcher& operator=(const WriteBatcher&) = delete;

  // Puts count bytes at offset (not negative); they wait in memory until flush().
  void write(int64_t offset, const uint8_t* bytes, std::size_t count) {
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
  bool full() const { return pendingBytes() >= kFullBytes || pendingRuns() >= kFullRuns; }

  // Writes the waiting bytes to the file, those set aside by seal() first; the file never
  // gets shorter. before, when given, hears of each stretch first. Fails when a write or
  // before failed (that part is then not written); after a failure this and every later
  // flush writes nothing more.
  Status flush(const BeforeOverwrite& before = {});

  // Sets the waiting bytes aside, to be written by flushSealed(); bytes written from now
  // on wait apart from them. Nothing may be set aside already.
  void seal();
  // Makes room, in each of the two batches, for what waits when the batcher becomes
  // full(): one command writes fewer bytes than its text holds, in one run. Then the
  // bytes do not move in memory as they grow.
  void reserveUntilFull();
  // Writes the bytes set aside, as flush() does, and not those written since.
  Status flushSealed(const BeforeOverwrite& before = {});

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
  Status flushBatch(Batch& batch, const BeforeOverwrite& before);
  // Writes the sorted runs order_[first, last) of batch, which span [begin, end).
  Status writeWindow(const Batch& batch, std::size_t first, std::size_t last, int64_t begin, int64_t end,
                     bool gaps, bool overlaps, const BeforeOverwrite& before);
  Status writeAt(const char* bytes, std::size_t length, int64_t offset);

  File& file_;
  int64_t file_size_;  // the least the file holds now: its size before and what flushes wrote
  int64_t limit_;
  Status failed_;  // the first failure of a flush, returned by every later one
  bool touched_ = false;

  Batch open_;                    // written since the last flush() or seal()
  Batch sealed_;                  // set aside by seal()
  int64_t run_end_ = kNoRun;      // the position that extends open_'s last run
  std::vector<SortedRun> order_;  // a batch's runs by offset, for flushBatch()
  std::vector<char> window_;
};

}  // namespace zuta

#endif  // ZUTA_RUN_WRITE_BATCHER_H_
