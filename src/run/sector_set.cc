#include "run/sector_set.h"

#include <bit>

namespace zuta {

bool SectorSet::has(int64_t offset) const {
  int64_t sector = offset / kSectorSize;
  auto found = pages_.find(sector / kSectorsPerPage);
  if (found == pages_.end()) return false;
  int64_t bit = sector % kSectorsPerPage;
  return ((*found->second)[static_cast<std::size_t>(bit / 64)] >> (bit % 64) & 1u) != 0;
}

void SectorSet::set(int64_t offset) {
  int64_t sector = offset / kSectorSize;
  std::unique_ptr<Page>& page = pages_[sector / kSectorsPerPage];
  if (!page) page = std::make_unique<Page>();  // value-initialized: all zeros
  int64_t bit = sector % kSectorsPerPage;
  (*page)[static_cast<std::size_t>(bit / 64)] |= uint64_t{1} << (bit % 64);
}

int64_t SectorSet::next(int64_t from) const {
  int64_t sector = from / kSectorSize;
  // The first page that may hold it; the rest of the page holding from is looked at from
  // its bit on, every later page from its start.
  for (auto it = pages_.lower_bound(sector / kSectorsPerPage); it != pages_.end(); ++it) {
    int64_t bit = it->first == sector / kSectorsPerPage ? sector % kSectorsPerPage : 0;
    const Page& page = *it->second;
    for (int64_t word = bit / 64; word < kWordsPerPage; ++word) {
      uint64_t bits = page[static_cast<std::size_t>(word)];
      if (word == bit / 64) bits &= ~uint64_t{0} << (bit % 64);
      if (bits != 0) return ((it->first * kSectorsPerPage) + word * 64 + std::countr_zero(bits)) * kSectorSize;
    }
  }
  return kNone;
}

void SectorSet::add(const SectorSet& other) {
  for (const auto& [number, bits] : other.pages_) {
    std::unique_ptr<Page>& page = pages_[number];
    if (!page) {
      page = std::make_unique<Page>(*bits);
      continue;
    }
    for (int64_t word = 0; word < kWordsPerPage; ++word) {
      (*page)[static_cast<std::size_t>(word)] |= (*bits)[static_cast<std::size_t>(word)];
    }
  }
}

}  // namespace zuta
