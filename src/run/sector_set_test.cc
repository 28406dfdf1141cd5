#include "run/sector_set.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace zuta {
namespace {

constexpr int64_t kSector = SectorSet::kSectorSize;
constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kTiB = int64_t{1} << 40;
// One page of bits covers this much of the file: the edges worth testing.
constexpr int64_t kPageSpan = 16 * kMiB;

// The model: the first offset of each sector in the set.
using Model = std::set<int64_t>;

int64_t modelNext(const Model& model, int64_t from) {
  auto it = model.lower_bound(from / kSector * kSector);
  return it == model.end() ? SectorSet::kNone : *it;
}

// Checks has() on each sector of the model, on its neighbours and on a byte inside it,
// and next() from each of these and from the given extra offsets.
void expectMatches(const SectorSet& set, const Model& model, const std::vector<int64_t>& extra = {}) {
  EXPECT_EQ(set.empty(), model.empty());
  std::vector<int64_t> probes = extra;
  probes.push_back(0);
  for (int64_t start : model) {
    for (int64_t probe : {start - kSector, start - 1, start, start + 1, start + kSector - 1, start + kSector}) {
      if (probe >= 0) probes.push_back(probe);
    }
  }
  for (int64_t probe : probes) {
    SCOPED_TRACE("offset " + std::to_string(probe));
    EXPECT_EQ(set.has(probe), model.count(probe / kSector * kSector) == 1);
    EXPECT_EQ(set.next(probe), modelNext(model, probe));
  }
}

// Hand-picked sets where the bits change word, page or lie far apart, each with the
// offsets next() is asked from.
TEST(SectorSetTest, EdgesOfWordsPagesAndHugeOffsets) {
  struct Case {
    std::string what;
    std::vector<int64_t> set;     // offsets set, any byte of their sector
    std::vector<int64_t> probes;  // further offsets to ask has() and next() at
  };
  const std::vector<Case> cases = {
      {"empty", {}, {0, 511, 512, kPageSpan, 15 * kTiB}},
      {"first sector, set by its last byte", {511}, {0, 256, 512, kPageSpan}},
      {"either side of a 64-sector word", {63 * kSector, 64 * kSector + 7}, {62 * kSector, 65 * kSector}},
      {"last sector of a page and first of the next",
       {kPageSpan - 1, kPageSpan},
       {kPageSpan - kSector - 1, kPageSpan + kSector, 2 * kPageSpan}},
      {"last sector of a page alone, asked from the page before",
       {2 * kPageSpan - 1},
       {0, kPageSpan, kPageSpan + 4096}},
      {"far apart across absent pages", {5, 1000 * kPageSpan + 3, 15 * kTiB - 1}, {kSector, kPageSpan, 7 * kTiB}},
      {"near 15 TiB, around a page edge",
       {15 * kTiB - kPageSpan - 1, 15 * kTiB - kPageSpan, 15 * kTiB - 1},
       {15 * kTiB - 2 * kPageSpan, 15 * kTiB, 16 * kTiB}},
      {"beyond 32-bit sector numbers", {int64_t{1} << 45, (int64_t{1} << 45) + 64 * kSector}, {int64_t{1} << 44}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SectorSet set;
    Model model;
    for (int64_t offset : c.set) {
      set.set(offset);
      model.insert(offset / kSector * kSector);
    }
    expectMatches(set, model, c.probes);
  }
}

// Random sets, dense in places and scattered over a 15 TiB range in others, built up
// step by step and checked against the model after each batch of sets; walking the whole
// set with next() visits exactly the model's sectors, in order.
TEST(SectorSetTest, MatchesAModelOfRandomSets) {
  constexpr uint32_t kRngStart = 4242;
  std::mt19937_64 rng(kRngStart);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + ", rng start value " + std::to_string(kRngStart));
    SectorSet set;
    Model model;
    for (int batch = 0; batch < 5; ++batch) {
      int64_t base = static_cast<int64_t>(rng() % (15 * kTiB / kSector)) * kSector;
      for (int i = 0; i < 200; ++i) {
        // Half near the batch's base (same or neighbouring pages), half anywhere.
        int64_t offset = i % 2 == 0 ? base + static_cast<int64_t>(rng() % static_cast<uint64_t>(3 * kPageSpan))
                                    : static_cast<int64_t>(rng() % static_cast<uint64_t>(15 * kTiB));
        set.set(offset);
        model.insert(offset / kSector * kSector);
      }
      std::vector<int64_t> probes;
      for (int i = 0; i < 50; ++i) probes.push_back(static_cast<int64_t>(rng() % static_cast<uint64_t>(16 * kTiB)));
      expectMatches(set, model, probes);
    }
    std::vector<int64_t> walked;
    for (int64_t at = set.next(0); at != SectorSet::kNone; at = set.next(at + kSector)) walked.push_back(at);
    EXPECT_EQ(walked, std::vector<int64_t>(model.begin(), model.end()));
  }
}

// add() makes the union, where the pages of the two sets are shared and where they are
// not, and leaves the added set as it was; clear() empties a set for good.
TEST(SectorSetTest, AddMakesTheUnionAndClearEmpties) {
  const std::vector<int64_t> left = {0, 64 * kSector, kPageSpan + 5, 9 * kTiB};
  const std::vector<int64_t> right = {kSector, 64 * kSector, 3 * kPageSpan, 9 * kTiB + kSector, 15 * kTiB - 1};
  SectorSet a, b;
  Model both, only_b;
  for (int64_t offset : left) {
    a.set(offset);
    both.insert(offset / kSector * kSector);
  }
  for (int64_t offset : right) {
    b.set(offset);
    both.insert(offset / kSector * kSector);
    only_b.insert(offset / kSector * kSector);
  }
  a.add(b);
  {
    SCOPED_TRACE("union");
    expectMatches(a, both);
  }
  {
    SCOPED_TRACE("the added set");
    expectMatches(b, only_b);
  }
  SectorSet empty;
  a.add(empty);
  empty.add(b);
  {
    SCOPED_TRACE("adding to and from an empty set");
    expectMatches(a, both);
    expectMatches(empty, only_b);
  }
  a.clear();
  {
    SCOPED_TRACE("cleared");
    expectMatches(a, {}, {0, kPageSpan + 5, 9 * kTiB});
  }
  a.set(kPageSpan + 5);
  {
    SCOPED_TRACE("set again after clear");
    expectMatches(a, {kPageSpan});
  }
}

}  // namespace
}  // namespace zuta
