/*
 * Writes the pending bytes of a file in windows sorted by offset, while it can still tell what the
 * file held before the run. flush() groups the pending runs into windows, and writeWindow() copies
 * the original bytes a window is about to overwrite into a store before it writes, when
 * keep_prior_ is set. priorByte() and priorBytes() look in that store first and on disk second, so
 * the copying has to come before the write. Both sides save through keep(), which collects new
 * extents in added_ until addKept() merges them into the sorted extents_.
 */
#include "run/target_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <sys/mman.h>
#include <unistd.h>

namespace zuta {

TargetFile::TargetFile(FileSystem& fs, int write_fd, int read_fd)
    : fs_(fs), write_fd_(write_fd), read_fd_(read_fd) {
  // When the size cannot be had, the file counts as empty: every position then lies past its end
  // and has no prior byte.
  IoResult end = fs_.size(read_fd_);
  original_size_ = end.ok() ? end.value : 0;
  file_size_ = original_size_;
}

void TargetFile::startRun() { runs_.push_back({position_, pending_.size()}); }

// Runs lie back to back in pending_, so a run ends where the next begins and the last one at the
// end of the buffer. With runs beginning at 0 and 5 and 12 bytes pending, the lengths are 5 and 7.
std::size_t TargetFile::runLength(std::size_t run) const {
  std::size_t next = run + 1 < runs_.size() ? runs_[run + 1].begin : pending_.size();
  return next - runs_[run].begin;
}

// Binary search, which needs extents_ sorted and free of overlaps. The extent found need not hold
// offset: with [0, 10) and [20, 30), offset 10 gives index 1, which begins only at 20, so callers
// compare its start as well.
std::size_t TargetFile::extentAfter(int64_t offset) const {
  auto it = std::partition_point(extents_.begin(), extents_.end(),
                                 [offset](const Extent& e) { return e.end() <= offset; });
  return static_cast<std::size_t>(it - extents_.begin());
}

// Appends bytes to the chunked store, split where a chunk fills up. Callers must pass ascending
// offsets that are not held yet, because addKept() merges added_ as a sorted list.
void TargetFile::keep(int64_t offset, const char* bytes, std::size_t length) {
  while (length > 0) {
    std::size_t in_chunk = kept_bytes_ % kKeptChunk;
    if (in_chunk == 0 && kept_bytes_ / kKeptChunk == kept_.size()) {
      // Aligned because madvise() takes only page-aligned addresses. Memory from the aligned
      // operator new has to be released by the matching aligned delete.
      auto* chunk = static_cast<char*>(::operator new(kKeptChunk, std::align_val_t{kKeptChunk}));
#ifdef MADV_HUGEPAGE
      ::madvise(chunk, kKeptChunk, MADV_HUGEPAGE);
#endif
      kept_.emplace_back(chunk);
    }
    std::size_t n = std::min(length, kKeptChunk - in_chunk);
    // The last extent grows when the new bytes follow it both in the file and in the store: 30
    // bytes at 150 turn [100, 150) into [100, 180). The start of a chunk forces a new extent, so
    // that each extent lies in one chunk and can be copied with a single memcpy().
    if (in_chunk != 0 && !added_.empty() && added_.back().end() == offset &&
        added_.back().at + added_.back().length == kept_bytes_) {
      added_.back().length += n;
    } else {
      added_.push_back({offset, n, kept_bytes_});
    }
    std::memcpy(kept_.back().get() + in_chunk, bytes, n);
    kept_bytes_ += n;
    offset += static_cast<int64_t>(n);
    bytes += n;
    length -= n;
  }
}

// Waits until a pass is over, since priorBytes() and findUnsaved() walk extents_ by index and an
// insertion midway would shift what their index points at.
void TargetFile::addKept() {
  if (added_.empty()) return;
  auto middle = static_cast<std::ptrdiff_t>(extents_.size());
  extents_.insert(extents_.end(), added_.begin(), added_.end());
  std::inplace_merge(extents_.begin(), extents_.begin() + middle, extents_.end(),
                     [](const Extent& a, const Extent& b) { return a.offset < b.offset; });
  added_.clear();
}

// Gives -1 with an ok status for a position outside the original file, and also for one the file
// has since lost by shrinking.
FileStatus TargetFile::priorByte(int64_t offset, int* value) {
  *value = -1;
  if (offset < 0 || offset >= original_size_) return {};
  std::size_t e = extentAfter(offset);
  if (e < extents_.size() && extents_[e].offset <= offset) {
    const Extent& extent = extents_[e];
    *value = static_cast<unsigned char>(*keptAt(extent.at + static_cast<std::size_t>(offset - extent.offset)));
    return {};
  }
  return diskByte(offset, value);
}

// Positions not held in extents_ have not been overwritten yet, so the file still holds
// their pre-run bytes; those read here are kept too, for when a flush has overwritten them.
FileStatus TargetFile::priorBytes(std::vector<PriorSpan>& spans) {
  // Ascending order lets one pass walk the extents and keeps added_ sorted. The caller's vector
  // stays reordered, but each span carries its own out pointer.
  std::sort(spans.begin(), spans.end(),
            [](const PriorSpan& a, const PriorSpan& b) { return a.offset < b.offset; });
  int64_t held_begin = 0;  // window_ holds the file's bytes [held_begin, held_end)
  int64_t held_end = 0;
  int64_t kept_end = 0;    // added_ holds nothing at or past this
  int64_t last_at = 0;
  std::size_t e = 0;       // the first extent that ends after the position at hand
  for (std::size_t s = 0; s < spans.size(); ++s) {
    const PriorSpan& span = spans[s];
    std::size_t done = 0;
    while (done < span.count) {
      int64_t at = span.offset + static_cast<int64_t>(done);
      unsigned char* out = span.out + done;
      std::size_t left = span.count - done;
      if (at < 0) {
        *out = 0xff;
        ++done;
        continue;
      }
      if (at >= original_size_) {
        std::memset(out, 0xff, left);
        break;
      }
      if (at < last_at) e = extentAfter(at);  // spans overlap: look again from the start
      while (e < extents_.size() && extents_[e].end() <= at) ++e;
      last_at = at;
      if (e < extents_.size() && extents_[e].offset <= at) {
        std::size_t n = std::min(left, static_cast<std::size_t>(extents_[e].end() - at));
        std::memcpy(out, keptAt(extents_[e].at + static_cast<std::size_t>(at - extents_[e].offset)), n);
        done += n;
        continue;
      }
      // The piece stops where the next extent begins, as the disk may hold overwritten bytes from
      // there on.
      int64_t stop = e < extents_.size() ? std::min(original_size_, extents_[e].offset) : original_size_;
      std::size_t n = std::min(left, static_cast<std::size_t>(stop - at));
      if (at < held_begin || at + static_cast<int64_t>(n) > held_end) {
        // One read for this piece and the spans that follow close by.
        int64_t end = at + static_cast<int64_t>(n);
        for (std::size_t t = s + 1; t < spans.size(); ++t) {
          int64_t next_end = spans[t].offset + static_cast<int64_t>(spans[t].count);
          if (spans[t].offset - end >= kReadGap || next_end - at > kWindowBytes) break;
          end = std::max(end, next_end);
        }
        // This read may run across extents whose bytes on disk are already overwritten. That does
        // no harm, because the loop takes held positions from the store before it looks at
        // window_.
        IoResult got = readWindow(at, static_cast<std::size_t>(std::min(end, original_size_) - at));
        if (!got.ok()) {
          addKept();
          return FileStatus::readFailed(FileStatus::File::kTarget, got.error);
        }
        held_begin = at;
        held_end = at + got.value;
      }
      // Bytes the file no longer holds (it has become shorter) read as past its end.
      auto have = static_cast<std::size_t>(std::clamp<int64_t>(held_end - at, 0, static_cast<int64_t>(n)));
      const char* from = window_.data() + (at - held_begin);
      std::memcpy(out, from, have);
      std::memset(out + have, 0xff, n - have);
      // Overlapping spans must not keep a byte twice: after [0, 10), a span [5, 20) adds only [10,
      // 20).
      int64_t keep_from = std::max(at, kept_end);
      int64_t keep_end = at + static_cast<int64_t>(have);
      if (keep_from < keep_end) {
        keep(keep_from, from + (keep_from - at), static_cast<std::size_t>(keep_end - keep_from));
        kept_end = keep_end;
      }
      done += n;
    }
  }
  addKept();
  return {};
}

// A position this run has not written yet still holds its pre-run byte on disk, so a
// cached block stays good for every position that priorByte() takes from it.
FileStatus TargetFile::diskByte(int64_t offset, int* value) {
  if (block_offset_ < 0 || offset < block_offset_ ||
      offset >= block_offset_ + static_cast<int64_t>(block_length_)) {
    int64_t start = offset - offset % static_cast<int64_t>(kBlockSize);
    IoResult n = readAll(fs_, read_fd_, block_, kBlockSize, start);
    if (!n.ok()) {
      // The failed read may have changed part of the block, so it no longer counts as cached.
      block_offset_ = -1;
      return FileStatus::readFailed(FileStatus::File::kTarget, n.error);
    }
    block_offset_ = start;
    block_length_ = static_cast<std::size_t>(n.value);
    if (offset >= block_offset_ + static_cast<int64_t>(block_length_)) return {};
  }
  *value = block_[offset - block_offset_];
  return {};
}

IoResult TargetFile::readWindow(int64_t offset, std::size_t length) {
  if (window_.size() < length) window_.resize(length);
  return readAll(fs_, read_fd_, window_.data(), length, offset);
}

FileStatus TargetFile::writeAt(const char* bytes, std::size_t length, int64_t offset) {
  IoResult written = writeAll(fs_, write_fd_, bytes, length, offset);
  if (!written.ok()) return FileStatus::writeFailed(FileStatus::File::kTarget, written.error);
  // Only file_size_ grows; original_size_ stays, as it marks where prior bytes end.
  file_size_ = std::max(file_size_, offset + static_cast<int64_t>(length));
  return {};
}

// The runs are sorted by offset and written a window at a time: few system calls for
// scattered writes.
FileStatus TargetFile::flush() {
  // A failure sticks: later flushes return it and write nothing.
  if (!flush_status_.ok()) return flush_status_;
  order_.clear();
  for (std::size_t run = 0; run < runs_.size(); ++run) {
    order_.push_back({runs_[run].offset, runEnd(run), run});
  }
  // Runs at the same offset are ordered by age, which std::sort would not preserve by itself.
  auto before = [](const SortedRun& a, const SortedRun& b) {
    return a.offset < b.offset || (a.offset == b.offset && a.run < b.run);
  };
  if (!std::is_sorted(order_.begin(), order_.end(), before)) std::sort(order_.begin(), order_.end(), before);

  FileStatus status;
  // Windows come in ascending order, so findUnsaved() can carry this index from one to the next.
  next_extent_ = 0;
  for (std::size_t first = 0; status.ok() && first < order_.size();) {
    int64_t begin = order_[first].offset;
    int64_t end = order_[first].end;
    bool gaps = false;
    bool overlaps = false;
    std::size_t last = first + 1;
    // Overlapping runs always share a window, so that the later write stays on top.
    for (; begin >= 0 && last < order_.size(); ++last) {
      const SortedRun& next = order_[last];
      if (next.offset < end) {
        overlaps = true;
      } else {
        // Small gaps are bridged by writing the file's own bytes back, which works only where the
        // file has bytes. With file_size_ 100 and a run ending at 95, a next run at 98 may join,
        // while one at 104 starts a new window.
        int64_t gap = next.offset - end;
        if (gap >= kMergeGap || (gap > 0 && next.offset > file_size_) ||
            std::max(end, next.end) - begin > kWindowBytes) {
          break;
        }
        gaps = gaps || gap > 0;
      }
      end = std::max(end, next.end);
    }
    status = writeWindow(first, last, begin, end, gaps, overlaps);
    first = last;
  }
  // Done after a failure too, since earlier windows may already have overwritten the bytes kept
  // here. The pending bytes are dropped either way and not tried again.
  addKept();
  discardPending();
  flush_status_ = status;
  return status;
}

// Lists in unsaved_, ascending, the original bytes the window will overwrite that extents_ lacks.
// Runs [10, 20) and [20, 30) with an extent [15, 18) and an original size of 25 give [10, 15) and
// [18, 25).
void TargetFile::findUnsaved(std::size_t first, std::size_t last) {
  for (std::size_t k = first; k < last;) {
    int64_t at = order_[k].offset;
    int64_t end = order_[k].end;
    for (++k; k < last && order_[k].offset <= end; ++k) end = std::max(end, order_[k].end);
    end = std::min(end, original_size_);
    std::size_t& e = next_extent_;
    while (at < end) {
      while (e < extents_.size() && extents_[e].end() <= at) ++e;
      if (e < extents_.size() && extents_[e].offset <= at) {
        at = extents_[e].end();  // it may reach into the next window too
        continue;
      }
      int64_t stop = e < extents_.size() ? std::min(end, extents_[e].offset) : end;
      unsaved_.emplace_back(at, stop);
      at = stop;
    }
  }
}

FileStatus TargetFile::writeWindow(std::size_t first, std::size_t last, int64_t begin, int64_t end, bool gaps,
                             bool overlaps) {
  unsaved_.clear();
  if (keep_prior_ && begin >= 0) findUnsaved(first, last);
  int64_t known = 0;  // window_ holds the file's bytes [begin, begin + known)
  int64_t wanted = std::min(end, file_size_) - begin;
  int read_error = 0;
  if ((gaps || !unsaved_.empty()) && wanted > 0) {
    IoResult got = readWindow(begin, static_cast<std::size_t>(wanted));
    known = got.ok() ? got.value : 0;
    read_error = got.ok() ? EIO : got.error;  // a short read: the file has shrunk
  }
  // Overwriting a pre-run byte that is not kept would lose it for later prior bytes.
  if (!unsaved_.empty() && unsaved_.back().second > begin + known) {
    // The ranges ascend, so the end of the last one speaks for all. With begin 100 and 50 bytes
    // known, a range ending at 160 is refused before anything of this window is written.
    return FileStatus::readFailed(FileStatus::File::kTarget, read_error);
  }
  // Must come before the runs are copied over window_ below, while it still holds the file's
  // bytes.
  for (auto [from, to] : unsaved_) keep(from, window_.data() + (from - begin), static_cast<std::size_t>(to - from));

  auto bytesOf = [this](std::size_t run) { return pending_.data() + runs_[run].begin; };
  auto lengthOf = [](const SortedRun& run) { return static_cast<std::size_t>(run.end - run.offset); };
  if (last == first + 1) {
    const SortedRun& only = order_[first];
    return writeAt(bytesOf(only.run), lengthOf(only), only.offset);
  }
  bool unreadable = gaps && known < wanted;
  // Later writes must land last. If run 0 covers [5, 15) and run 1 covers [0, 10), offset order
  // would let the older bytes win at 5 to 9. Only this window's part of order_ is rearranged.
  if (overlaps || unreadable) {
    auto window = order_.begin() + static_cast<std::ptrdiff_t>(first);
    std::sort(window, window + static_cast<std::ptrdiff_t>(last - first),
              [](const SortedRun& a, const SortedRun& b) { return a.run < b.run; });
  }
  if (unreadable) {
    // The gaps cannot be read: each run on its own, in write order.
    for (std::size_t k = first; k < last; ++k) {
      const SortedRun& run = order_[k];
      if (FileStatus status = writeAt(bytesOf(run.run), lengthOf(run), run.offset); !status.ok()) return status;
    }
    return {};
  }
  auto length = static_cast<std::size_t>(end - begin);
  // Growing keeps the bytes already read, which fill the gaps between the runs.
  if (window_.size() < length) window_.resize(length);
  for (std::size_t k = first; k < last; ++k) {
    const SortedRun& run = order_[k];
    std::memcpy(window_.data() + (run.offset - begin), bytesOf(run.run), lengthOf(run));
  }
  return writeAt(window_.data(), length, begin);
}

void TargetFile::discardPending() {
  pending_.clear();
  runs_.clear();
  // No run is left that this end could belong to.
  run_end_ = kNoRun;
}

}  // namespace zuta
