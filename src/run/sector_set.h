// A set of 512-byte sectors of a file, named by the byte offsets they hold: sector n holds
// the offsets [n * 512, (n + 1) * 512). Memory grows with the sectors set, not with the
// offsets they lie at: the bits come in pages of 4 KiB (32768 sectors, 16 MiB of the file),
// each allocated when its first sector is set, so a set of a few sectors near the end of a
// 15 TiB file takes a few pages. Walking the set in order (next()) passes over pages that
// were never allocated without looking at them.
//
// Offsets must not be negative. Allocation failure throws std::bad_alloc, as every
// container of the run does; the run reports it.
#ifndef ZUTA_RUN_SECTOR_SET_H_
#define ZUTA_RUN_SECTOR_SET_H_

#include <array>
#include <cstdint>
#include <map>
#include <memory>

namespace zuta {

class SectorSet {
 public:
  static constexpr int64_t kSectorSize = 512;
  // What next() gives when no sector of the set lies at or after the offset asked for.
  static constexpr int64_t kNone = -1;

  // True when the sector holding offset is in the set.
  bool has(int64_t offset) const;
  // Puts the sector holding offset in the set.
  void set(int64_t offset);
  // The first offset of the first sector in the set that holds from or lies after it,
  // kNone when there is none.
  int64_t next(int64_t from) const;
  // Puts every sector of other in the set too.
  void add(const SectorSet& other);
  // Empties the set and gives its memory back.
  void clear() {
    pages_.clear();
    last_number_ = -1;
    last_page_ = nullptr;
  }
  bool empty() const { return pages_.empty(); }

 private:
  static constexpr int64_t kPageBytes = 4096;
  static constexpr int64_t kWordsPerPage = kPageBytes / 8;
  static constexpr int64_t kSectorsPerPage = kPageBytes * 8;
  using Page = std::array<uint64_t, kWordsPerPage>;

  // Pages by number (sector / kSectorsPerPage); a page is here once a sector of it is set,
  // so no page here is all zeros.
  std::map<int64_t, std::unique_ptr<Page>> pages_;
  // The page last looked up, null when absent: runs of has() and set() stay on one page,
  // and a page never moves once made.
  mutable int64_t last_number_ = -1;
  mutable Page* last_page_ = nullptr;
  // The page numbered number, null when it is absent.
  Page* find(int64_t number) const;
};

}  // namespace zuta

#endif  // ZUTA_RUN_SECTOR_SET_H_
