// Reads the target as it was before the run: a position not yet overwritten from the
// file itself, one already overwritten from the pre-run store. Every block it reads from
// the file is handed to the store on the way, since it is read because it is about to be
// overwritten.
#ifndef ZUTA_RUN_PRIOR_READER_H_
#define ZUTA_RUN_PRIOR_READER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "io/file_status.h"
#include "io/file_system.h"
#include "run/pre_run_store.h"

namespace zuta {

class PriorReader {
 public:
  // Positions whose pre-run bytes read() is to put at out.
  struct Span {
    int64_t offset;
    std::size_t count;
    unsigned char* out;
  };

  // Borrows fs, read_fd (the target, read-only, original_size bytes long before the run)
  // and store, which may be null when the target is never written.
  PriorReader(FileSystem& fs, int read_fd, int64_t original_size, PreRunStore* store)
      : fs_(fs), read_fd_(read_fd), store_(store), original_size_(original_size) {}

  int64_t originalSize() const { return original_size_; }

  // Fills each span with the bytes its positions held before the run, 0xff for a position
  // at or past the pre-run end, reading the file in a few large block-aligned reads.
  // Reorders spans.
  FileStatus read(std::vector<Span>& spans);

 private:
  // Prior bytes closer than this are read with one read: copying a gap of this size costs
  // about what a further read would.
  static constexpr int64_t kReadGap = 4096;
  // The most bytes read at once, unless one span is longer.
  static constexpr int64_t kWindowBytes = 1 << 20;

  // Sets whole_ for the blocks of [begin, end) (block-aligned) that the spans [first,
  // last), sorted, cover whole.
  void findWholeBlocks(const std::vector<Span>& spans, std::size_t first, std::size_t last, int64_t begin,
                       int64_t end);
  // Reads the pre-run bytes [begin, end), block-aligned and inside the pre-run file, into
  // window_; whole_ is set for them.
  FileStatus readWindow(int64_t begin, int64_t end);

  FileSystem& fs_;
  int read_fd_;
  PreRunStore* store_;
  int64_t original_size_;
  std::vector<char> window_;
  std::vector<char> whole_;  // for each block of window_: the spans cover it whole
};

}  // namespace zuta

#endif  // ZUTA_RUN_PRIOR_READER_H_
