/*
 * Writes waiting bytes out in offset order, merging runs that overlap or lie close together.
 * flush() and flushSealed() both lead to flushBatch(), which lists a batch's runs in order_, cuts
 * the sorted list into windows and passes each to writeWindow(); the bytes then reach the file
 * through writeAt(). order_ and window_ are scratch space reused between flushes, and
 * writeWindow() may reorder only its own slice of order_. The sealed batch goes out before the
 * open one because its bytes were written earlier and must end up underneath.
 */
#include "run/write_batcher.h"

#include <algorithm>
#include <cstring>

#include "script/script_format.h"

namespace zuta {

// A run stores no length: with begins 0, 2 and 3 in a batch of 4 bytes, the lengths are 2, 1 and
// 1, the last one taken from the end of bytes.
std::size_t WriteBatcher::runLength(const Batch& batch, std::size_t run) {
  std::size_t next = run + 1 < batch.runs.size() ? batch.runs[run + 1].begin : batch.bytes.size();
  return next - batch.runs[run].begin;
}

Status WriteBatcher::writeAt(const char* bytes, std::size_t length, int64_t offset) {
  // Set ahead of the write, so that the early return on failure cannot skip it.
  touched_ = true;
  if (Status written = writeFully(file_, bytes, length, offset); !written.ok()) return written;
  // A write inside the file must not lower the size: from 10, two bytes at 2 leave 10, while one
  // byte at 12 gives 13.
  file_size_ = std::max(file_size_, offset + static_cast<int64_t>(length));
  return {};
}

void WriteBatcher::reserveUntilFull() {
  for (Batch* batch : {&open_, &sealed_}) {
    batch->bytes.reserve(kFullBytes + kMaxCommandText);
    batch->runs.reserve(kFullRuns + 1);
  }
}

Status WriteBatcher::flush(const BeforeOverwrite& before) {
  Status status = flushSealed(before);
  if (status.ok()) status = flushBatch(open_, before);
  // The next write must open a new run. If it extended the old one, its bytes would join an
  // emptied batch with no run to give their offset.
  run_end_ = kNoRun;
  return status;
}

void WriteBatcher::seal() {
  // The swap hands open_ the other batch's vectors, and clear() keeps their capacity, so room made
  // by reserveUntilFull() lasts. Bytes still in sealed_ would be cleared here, hence the rule that
  // nothing may be set aside already.
  std::swap(open_, sealed_);
  open_.bytes.clear();
  open_.runs.clear();
  run_end_ = kNoRun;
}

// run_end_ stays as it is, since open_ is untouched and its last run may still grow.
Status WriteBatcher::flushSealed(const BeforeOverwrite& before) { return flushBatch(sealed_, before); }

// The runs are sorted by offset and written a window at a time: few system calls for
// scattered writes.
Status WriteBatcher::flushBatch(Batch& batch, const BeforeOverwrite& before) {
  if (!failed_.ok()) return failed_;
  order_.clear();
  for (std::size_t run = 0; run < batch.runs.size(); ++run) {
    order_.push_back({batch.runs[run].offset, batch.runs[run].offset + static_cast<int64_t>(runLength(batch, run)), run});
  }
  // Equal offsets fall back to write order, because std::sort alone does not keep it.
  auto earlier = [](const SortedRun& a, const SortedRun& b) {
    return a.offset < b.offset || (a.offset == b.offset && a.run < b.run);
  };
  if (!std::is_sorted(order_.begin(), order_.end(), earlier)) std::sort(order_.begin(), order_.end(), earlier);

  Status status;
  for (std::size_t first = 0; status.ok() && first < order_.size();) {
    int64_t begin = order_[first].offset;
    int64_t end = order_[first].end;
    bool gaps = false;
    bool overlaps = false;
    std::size_t last = first + 1;
    // Overlapping runs always share a window, so that the later write stays on top.
    for (; last < order_.size(); ++last) {
      const SortedRun& next = order_[last];
      if (next.offset < end) {
        overlaps = true;
      } else {
        int64_t gap = next.offset - end;
        // Touching runs (gap 0) join even past the end of the file, but a real gap must lie wholly
        // inside it, since its bytes are read back. With 10 bytes in the file and runs 0-1, 3-5,
        // 4-5, 6-7 and 12-13, the first four share the window 0-7; 12 is past 10, so the last run
        // starts another.
        if (gap >= kMergeGap || (gap > 0 && next.offset > file_size_) ||
            std::max(end, next.end) - begin > kWindowBytes) {
          break;
        }
        gaps = gaps || gap > 0;
      }
      end = std::max(end, next.end);
    }
    status = writeWindow(batch, first, last, begin, end, gaps, overlaps, before);
    first = last;
  }
  // The batch is emptied after a failure too; failed_ then stops later flushes at the top.
  batch.bytes.clear();
  batch.runs.clear();
  failed_ = status;
  return status;
}

Status WriteBatcher::writeWindow(const Batch& batch, std::size_t first, std::size_t last, int64_t begin,
                                 int64_t end, bool gaps, bool overlaps, const BeforeOverwrite& before) {
  if (before) {
    // Each stretch of consecutive positions the runs write, once: a block that two runs
    // write between them is overwritten whole.
    int64_t from = order_[first].offset;
    int64_t to = order_[first].end;
    // The extra round at k == last reports the final stretch. The runs must still be in offset
    // order here, so this comes before the sort below; runs 0-1, 3-5, 4-5 and 6-7 are heard as
    // 0-1, 3-5 and 6-7.
    for (std::size_t k = first + 1; k <= last; ++k) {
      if (k < last && order_[k].offset <= to) {
        to = std::max(to, order_[k].end);
        continue;
      }
      if (Status heard = before(from, to); !heard.ok()) return heard;
      if (k < last) {
        from = order_[k].offset;
        to = order_[k].end;
      }
    }
  }
  auto bytesOf = [&batch](std::size_t run) { return batch.bytes.data() + batch.runs[run].begin; };
  auto lengthOf = [](const SortedRun& run) { return static_cast<std::size_t>(run.end - run.offset); };
  // A lone run is written straight from the batch, with no copy through window_.
  if (last == first + 1) {
    const SortedRun& only = order_[first];
    return writeAt(bytesOf(only.run), lengthOf(only), only.offset);
  }
  auto length = static_cast<std::size_t>(end - begin);
  if (window_.size() < length) window_.resize(length);
  // Only the part of the window the file already holds can be read: for window 8-14 and size 10
  // that is 2 bytes. The gaps all lie in that part, as flushBatch() admits none that ends past
  // file_size_.
  int64_t wanted = std::min(end, file_size_) - begin;
  bool unreadable = false;
  if (gaps && wanted > 0) {
    unreadable = !readExactly(file_, window_.data(), static_cast<std::size_t>(wanted), begin).ok();
  }
  // Back to write order, so that where runs overlap the later one is copied or written last.
  if (overlaps || unreadable) {
    auto window = order_.begin() + static_cast<std::ptrdiff_t>(first);
    std::sort(window, window + static_cast<std::ptrdiff_t>(last - first),
              [](const SortedRun& a, const SortedRun& b) { return a.run < b.run; });
  }
  if (unreadable) {
    // The gaps cannot be read: each run on its own, in write order.
    for (std::size_t k = first; k < last; ++k) {
      const SortedRun& run = order_[k];
      if (Status status = writeAt(bytesOf(run.run), lengthOf(run), run.offset); !status.ok()) return status;
    }
    return {};
  }
  for (std::size_t k = first; k < last; ++k) {
    const SortedRun& run = order_[k];
    // Leftovers of an earlier window cannot slip through: each position is either covered by a run
    // or was read above as part of a gap.
    std::memcpy(window_.data() + (run.offset - begin), bytesOf(run.run), lengthOf(run));
  }
  return writeAt(window_.data(), length, begin);
}

// failed_ and touched_ are kept, so dropping the bytes does not let a failed batcher write again.
void WriteBatcher::discardPending() {
  for (Batch* batch : {&open_, &sealed_}) {
    batch->bytes.clear();
    batch->runs.clear();
  }
  run_end_ = kNoRun;
}

}  // namespace zuta
