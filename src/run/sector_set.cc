#include "run/sector_set.h"

#include <bit>

namespace zuta {

SectorSet::Page* SectorSet::find(int64_t number) const {
  if (number == last_number_) return last_page_;
  auto found = pages_.find(number);
  last_number_ = number;
  last_page_ = found == pages_.end() ? nullptr : found->second.get();
  return last_page_;
}

bool SectorSet::has(int64_t offset) const {
  int64_t sector = offset / kSectorSize;
  const Page* page = find(sector / kSectorsPerPage);
  if (page == nullptr) return false;
  int64_t bit = sector % kSectorsPerPage;
  return ((*page)[static_cast<std::size_t>(bit / 64)] >> (bit % 64) & 1u) != 0;
}

void SectorSet::set(int64_t offset) {
  int64_t sector = offset / kSectorSize;
  int64_t number = sector / kSectorsPerPage;
  Page* page = find(number);
  if (page == nullptr) {
    page = pages_.emplace(number, std::make_unique<Page>()).first->second.get();  // all zeros
    last_page_ = page;
  }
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
  // Pages made here would be missed by a look-up that found them absent.
  last_number_ = -1;
  last_page_ = nullptr;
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
