// Reads the target's original bytes (what it held before the run): a position not yet
// overwritten from the file itself, one already overwritten from the original store.
#ifndef ZUTA_RUN_ORIGINAL_READER_H_
#define ZUTA_RUN_ORIGINAL_READER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "io/file.h"
#include "io/status.h"
#include "run/original_store.h"

namespace zuta {

class OriginalReader {
 public:
  // Positions whose original bytes read() is to put at out.
  struct Span {
    int64_t offset;
    std::size_t count;
    unsigned char* out;
  };

  // Hears of the original bytes of whole blocks read from the target, from the
  // block-aligned offset on (the last block may end at the original end); whole: the
  // spans cover each of these blocks whole.
  using FromTarget = std::function<Status(int64_t offset, const char* bytes, std::size_t length, bool whole)>;

  // Borrows read_view (the target, read-only, original_size bytes long before the run)
  // and store, which holds the blocks overwritten so far.
  OriginalReader(File& read_view, int64_t original_size, OriginalStore& store)
      : read_view_(read_view), store_(store), original_size_(original_size) {}

  int64_t originalSize() const { return original_size_; }

  // Fills each span with the bytes its positions held before the run, 0xff for a position
  // at or past the original end, reading the file in a few large block-aligned reads, each
  // handed to from_target. Reorders spans.
  Status read(std::vector<Span>& spans, const FromTarget& from_target);

 private:
  // Original bytes closer than this are read with one read: copying a gap of this size
  // costs about what a further read would.
  static constexpr int64_t kReadGap = 4096;
  // The most bytes read at once, unless one span is longer.
  static constexpr int64_t kWindowBytes = 1 << 20;

  // Sets whole_ for the blocks of [begin, end) (block-aligned) that the spans [first,
  // last), sorted, cover whole.
  void findWholeBlocks(const std::vector<Span>& spans, std::size_t first, std::size_t last, int64_t begin,
                       int64_t end);
  // Reads the original bytes [begin, end), block-aligned and inside the original file,
  // into window_; whole_ is set for them.
  Status readWindow(int64_t begin, int64_t end, const FromTarget& from_target);

  File& read_view_;
  OriginalStore& store_;
  int64_t original_size_;
  std::vector<char> window_;
  std::vector<char> whole_;  // for each block of window_: the spans cover it whole
};

// Reads the original bytes of spans as a run needs them: first the store recovers the
// blocks it must, then the reader reads, and the store keeps, of the blocks read from the
// target, those it will need once they are overwritten.
Status readOriginals(OriginalReader& reader, OriginalStore& store, std::vector<OriginalReader::Span>& spans);

}  // namespace zuta

#endif  // ZUTA_RUN_ORIGINAL_READER_H_
