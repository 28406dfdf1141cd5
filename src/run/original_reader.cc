/*
 * Fetches scattered original bytes with few reads. read() sorts the spans and groups near ones
 * into a window, findWholeBlocks() marks the blocks that group covers, and readWindow() fills the
 * window from the store or the target. Target bytes reach the callback before the window is copied
 * out to the spans, which is how readOriginals() lets the store keep them. The window and its
 * marks are members reused by each call, so one reader serves one read at a time.
 */
#include "run/original_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zuta {
namespace {

constexpr int64_t kBlock = OriginalStore::kBlockSize;

int64_t blockStart(int64_t offset) { return offset / kBlock * kBlock; }

}  // namespace

// Touching or overlapping spans are merged first, so two that each cover half a block still mark
// it. With 512-byte blocks in a longer file, the stretch [100, 1100) marks only [512, 1024): the
// next block ends at 1536, past 1100.
void OriginalReader::findWholeBlocks(const std::vector<Span>& spans, std::size_t first, std::size_t last, int64_t begin,
                                  int64_t end) {
  whole_.assign(static_cast<std::size_t>((end - begin + kBlock - 1) / kBlock), 0);
  // Each stretch of consecutive positions the spans cover: the blocks inside it.
  auto cover = [&](int64_t from, int64_t to) {
    // A short last block counts as whole once the stretch reaches the original end.
    for (int64_t block = blockStart(from + kBlock - 1); block < end && std::min(block + kBlock, original_size_) <= to;
         block += kBlock) {
      whole_[static_cast<std::size_t>((block - begin) / kBlock)] = 1;
    }
  };
  // Clamped to 0, since a block before begin would give a negative index into whole_.
  int64_t from = std::max<int64_t>(spans[first].offset, 0);
  int64_t to = spans[first].offset + static_cast<int64_t>(spans[first].count);
  for (std::size_t s = first + 1; s < last; ++s) {
    if (spans[s].offset > to) {
      cover(from, to);
      from = spans[s].offset;
    }
    to = std::max(to, spans[s].offset + static_cast<int64_t>(spans[s].count));
  }
  cover(from, to);
}

Status OriginalReader::readWindow(int64_t begin, int64_t end, const FromTarget& from_target) {
  window_.resize(static_cast<std::size_t>(end - begin));
  for (int64_t at = begin; at < end;) {
    // A run of blocks that are all kept, or all not, takes one read.
    bool kept = store_.kept(at);
    int64_t stop = at;
    while (stop < end && store_.kept(stop) == kept) stop = blockStart(stop) + kBlock;
    stop = std::min(stop, end);
    char* out = window_.data() + (at - begin);
    auto length = static_cast<std::size_t>(stop - at);
    if (kept) {
      if (Status got = store_.read(at, out, length); !got.ok()) return got;
    } else {
      // Bytes the file no longer holds (it has become shorter) cannot be known: EIO.
      if (Status got = readExactly(read_view_, out, length, at); !got.ok()) return got;
      // Which of these blocks the spans cover whole, stretch by stretch.
      for (int64_t from = at; from < stop;) {
        bool whole = whole_[static_cast<std::size_t>((from - begin) / kBlock)] != 0;
        int64_t to = from;
        while (to < stop && (whole_[static_cast<std::size_t>((to - begin) / kBlock)] != 0) == whole) to += kBlock;
        // A short last block makes to overshoot: with 512-byte blocks and stop at 1300, it steps
        // to 1536 and is cut back.
        to = std::min(to, stop);
        if (Status heard = from_target(from, window_.data() + (from - begin), static_cast<std::size_t>(to - from), whole);
            !heard.ok()) {
          return heard;
        }
        from = to;
      }
    }
    at = stop;
  }
  return {};
}

Status OriginalReader::read(std::vector<Span>& spans, const FromTarget& from_target) {
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.offset < b.offset; });
  // Empty at the start of each call, so a window left by an earlier or failed call is not reused.
  int64_t held_begin = 0;  // window_ holds the original bytes [held_begin, held_end)
  int64_t held_end = 0;
  for (std::size_t s = 0; s < spans.size(); ++s) {
    const Span& span = spans[s];
    int64_t at = span.offset;
    int64_t end = at + static_cast<int64_t>(span.count);
    unsigned char* out = span.out;
    // Positions before the start or past the original end held nothing.
    for (; at < 0 && at < end; ++at) *out++ = 0xff;
    int64_t inside_end = std::min(end, original_size_);
    if (at < inside_end && (at < held_begin || inside_end > held_end)) {
      // One read for this span and the spans that follow close by.
      int64_t window_end = inside_end;
      std::size_t last = s + 1;
      for (; last < spans.size(); ++last) {
        int64_t next_end = std::min(spans[last].offset + static_cast<int64_t>(spans[last].count), original_size_);
        // The gap counts from the furthest end so far: with window_end 5000, a span at 9095 joins
        // and one at 9096 does not.
        if (spans[last].offset - window_end >= kReadGap || next_end - at > kWindowBytes) break;
        window_end = std::max(window_end, next_end);
      }
      held_begin = blockStart(at);
      held_end = std::min(original_size_, blockStart(window_end + kBlock - 1));
      findWholeBlocks(spans, s, last, held_begin, held_end);
      if (Status got = readWindow(held_begin, held_end, from_target); !got.ok()) return got;
    }
    if (at < inside_end) {
      std::memcpy(out, window_.data() + (at - held_begin), static_cast<std::size_t>(inside_end - at));
      out += inside_end - at;
      at = inside_end;
    }
    // For 10 original bytes, a span of 15 at -2 gets two 0xff, the 10 bytes, then three 0xff here.
    std::memset(out, 0xff, static_cast<std::size_t>(end - at));
  }
  return {};
}

Status readOriginals(OriginalReader& reader, OriginalStore& store, std::vector<OriginalReader::Span>& spans) {
  // Every span is prepared before the first read, because one window can serve several spans and
  // kept() then decides where each block comes from.
  for (const OriginalReader::Span& span : spans) {
    if (Status ready = store.prepareRead(span.offset, span.offset + static_cast<int64_t>(span.count)); !ready.ok()) {
      return ready;
    }
  }
  return reader.read(spans, [&store](int64_t offset, const char* bytes, std::size_t length, bool whole) {
    return store.keep(offset, bytes, length, whole);
  });
}

}  // namespace zuta
