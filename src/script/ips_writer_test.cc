#include "script/ips_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "script/ips_patch.h"
#include "script/ips_test_util.h"

namespace zuta {
namespace {

using testing::applyIps;
using testing::ipsPatch;
using testing::literalRecord;
using testing::runRecord;

std::string zeros(int64_t n) { return std::string(static_cast<std::size_t>(n), '\0'); }

// text with bytes put at offset, growing it where they pass its end.
std::string with(std::string text, int64_t offset, const std::string& bytes) {
  auto at = static_cast<std::size_t>(offset);
  if (at + bytes.size() > text.size()) text.resize(at + bytes.size(), '\0');
  text.replace(at, bytes.size(), bytes);
  return text;
}

const uint8_t* data(const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); }

struct Written {
  bool ok = false;
  std::string patch;
  std::optional<int64_t> unreachable;
  std::size_t before_finish = 0;  // patch bytes taken before finish()
};

// Feeds both files to a writer in blocks of block bytes, as zuta-diff reads them (changed
// no shorter than original), taking its output after each block.
Written writeIps(const std::string& original, const std::string& changed, std::size_t block = 1 << 16) {
  Written written;
  IpsWriter writer;
  written.ok = true;
  for (std::size_t at = 0; at < changed.size() && written.ok; at += block) {
    std::size_t n = std::min(block, changed.size() - at);
    std::size_t common = at < original.size() ? std::min(n, original.size() - at) : 0;
    written.ok = writer.compare(data(original) + at, data(changed) + at, common) &&
                 writer.append(data(changed) + at + common, n - common);
    written.patch += writer.output();
    writer.output().clear();
  }
  written.before_finish = written.patch.size();
  if (written.ok) writer.finish();
  written.patch += writer.output();
  written.unreachable = writer.unreachable();
  return written;
}

// original with every byte from first to last (both included) changed, but those at
// equal, into values that make no runs.
std::string changedFrom(const std::string& original, int64_t first, int64_t last, std::vector<int64_t> equal = {}) {
  std::string changed = original;
  for (int64_t i = first; i <= last; ++i) {
    auto at = static_cast<std::size_t>(i);
    changed[at] = static_cast<char>(original[at] ^ (1 + i % 251));
  }
  for (int64_t i : equal) changed[static_cast<std::size_t>(i)] = original[static_cast<std::size_t>(i)];
  return changed;
}

TEST(IpsWriterTest, WritesTheShortestRecords) {
  const std::string lower = "abcdefghijklmnop";
  const int64_t eof = kIpsEofOffset;
  struct Case {
    const char* name;
    std::string original;
    std::string changed;
    std::string patch;
  } cases[] = {
      {"equal files", "abc", "abc", "PATCHEOF"},
      {"empty files", "", "", "PATCHEOF"},
      {"one byte", "abcdef", "abXdef", ipsPatch({literalRecord(2, "X")})},
      {"appended bytes", "ab", "abcd", ipsPatch({literalRecord(2, "cd")})},
      {"appended to an empty file", "", "xyz", ipsPatch({literalRecord(0, "xyz")})},
      {"appended zeros", "ab", std::string("ab\0\0", 4), ipsPatch({literalRecord(2, std::string(2, '\0'))})},
      {"four changed bytes of one value: a run", "abcdefgh", "aZZZZfgh", ipsPatch({runRecord(1, 4, 'Z')})},
      {"changes four equal bytes apart: one record", "abcdefghij", "XbcdeYghij",
       ipsPatch({literalRecord(0, "XbcdeY")})},
      {"changes six equal bytes apart: two records", "abcdefghij", "XbcdefgYij",
       ipsPatch({literalRecord(0, "X"), literalRecord(7, "Y")})},
      {"a run takes in equal bytes of its value", "abcdZZZZZZZZefgh", std::string(16, 'Z'),
       ipsPatch({runRecord(0, 16, 'Z')})},
      {"a literal, then a run", lower, "XY" + std::string(14, 'Q'),
       ipsPatch({literalRecord(0, "XY"), runRecord(2, 14, 'Q')})},
      {"a run of 14 between literals is cut out", lower + "qrst", "XY" + std::string(14, 'Q') + "VW" + "st",
       ipsPatch({literalRecord(0, "XY"), runRecord(2, 14, 'Q'), literalRecord(16, "VW")})},
      {"a run of 12 between literals stays in one", lower, "XY" + std::string(12, 'Q') + "VW",
       ipsPatch({literalRecord(0, "XY" + std::string(12, 'Q') + "VW")})},
      {"change at the end marker's offset: a byte earlier", zeros(eof + 10), with(zeros(eof + 10), eof, "\1"),
       ipsPatch({literalRecord(eof - 1, std::string("\0\1", 2))})},
      {"run at the end marker's offset: a byte earlier, of its value", with(zeros(eof + 20), eof - 1, "r"),
       with(zeros(eof + 20), eof - 1, std::string(11, 'r')), ipsPatch({runRecord(eof - 1, 11, 'r')})},
      {"change a byte before the end marker's offset", zeros(eof + 10), with(zeros(eof + 10), eof - 1, "\1"),
       ipsPatch({literalRecord(eof - 1, "\1")})},
      {"change a byte past the end marker's offset", zeros(eof + 10), with(zeros(eof + 10), eof + 1, "\1"),
       ipsPatch({literalRecord(eof + 1, "\1")})},
      {"change past the last offset: a record from it", zeros(kIpsMaxOffset + 2),
       with(zeros(kIpsMaxOffset + 2), kIpsMaxOffset + 1, "\1"),
       ipsPatch({literalRecord(kIpsMaxOffset, std::string("\0\1", 2))})},
      {"change at the last reachable byte", zeros(kIpsLastReachable + 1),
       with(zeros(kIpsLastReachable + 1), kIpsLastReachable, "\1"),
       ipsPatch({literalRecord(kIpsMaxOffset, zeros(kIpsMaxRecordBytes - 1) + "\1")})},
      {"equal bytes past the last reachable one", zeros(kIpsLastReachable + 100),
       with(zeros(kIpsLastReachable + 100), 10, "\1"), ipsPatch({literalRecord(10, "\1")})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Written written = writeIps(c.original, c.changed);
    ASSERT_TRUE(written.ok);
    EXPECT_EQ(written.patch, c.patch);
  }
}

// Where a run of changes is longer than a record, which of the shortest patches comes out
// is not fixed: only its size.
TEST(IpsWriterTest, SplitsChangesLongerThanARecord) {
  const int64_t frame = static_cast<int64_t>(kIpsHeader.size() + kIpsEnd.size());
  struct Case {
    const char* name;
    std::string original;
    std::string changed;
    int64_t size;
  } cases[] = {
      {"run of three records and a bit", zeros(200000), std::string(200000, 'z'),
       frame + 4 * static_cast<int64_t>(kIpsRunRecordSize)},
      {"literal of a record and a bit", zeros(70000), changedFrom(zeros(70000), 0, 69999),
       frame + 2 * static_cast<int64_t>(kIpsRecordHeaderSize) + 70000},
      {"literal of two records exactly", zeros(2 * kIpsMaxRecordBytes),
       changedFrom(zeros(2 * kIpsMaxRecordBytes), 0, 2 * kIpsMaxRecordBytes - 1),
       frame + 2 * static_cast<int64_t>(kIpsRecordHeaderSize) + 2 * kIpsMaxRecordBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Written written = writeIps(c.original, c.changed);
    ASSERT_TRUE(written.ok);
    std::optional<IpsPatch> patch = parseIps(written.patch);
    ASSERT_TRUE(patch);
    EXPECT_EQ(applyIps(c.original, *patch), c.changed);
    EXPECT_EQ(static_cast<int64_t>(written.patch.size()), c.size);
  }
}

TEST(IpsWriterTest, RefusesAChangeNoRecordReaches) {
  const int64_t past = kIpsLastReachable + 1;
  struct Case {
    const char* name;
    std::string original;
    std::string changed;
    int64_t unreachable;
  } cases[] = {
      {"changed byte", zeros(past + 10), with(zeros(past + 10), past, "\1"), past},
      {"changed byte further on", zeros(past + 10), with(zeros(past + 10), past + 9, "\1"), past + 9},
      {"appended byte", zeros(past), zeros(past + 1), past},
      {"appended after equal bytes", zeros(past + 3), zeros(past + 4), past + 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Written written = writeIps(c.original, c.changed);
    EXPECT_FALSE(written.ok);
    EXPECT_EQ(written.unreachable, c.unreachable);
  }
}

TEST(IpsWriterTest, StaysFailedAfterAnUnreachableChange) {
  const std::string original = zeros(kIpsLastReachable + 2);
  const std::string changed = with(original, kIpsLastReachable + 1, "\1");
  IpsWriter writer;
  EXPECT_FALSE(writer.compare(data(original), data(changed), changed.size()));
  std::string before = writer.output();
  const uint8_t byte = 1;
  EXPECT_FALSE(writer.compare(&byte, &byte, 1));
  EXPECT_FALSE(writer.append(&byte, 1));
  writer.finish();
  EXPECT_EQ(writer.output(), before);
  EXPECT_EQ(writer.unreachable(), kIpsLastReachable + 1);
}

// Changes of every kind the writer treats apart, in the original's first bytes, around
// kIpsEofOffset, and appended.
std::pair<std::string, std::string> mixedPair() {
  std::mt19937 rng(7);
  std::string original = zeros(kIpsEofOffset + 5000);
  for (std::size_t i = 0; i < 300000; ++i) original[i] = static_cast<char>(rng() % 4);
  std::string changed = original;
  for (std::size_t i = 100; i < 200000; i += 1 + rng() % 40) changed[i] = static_cast<char>(rng());
  changed = with(changed, 210000, std::string(70000, 'r'));
  changed = with(changed, kIpsEofOffset - 3, "abcdef");
  changed = with(changed, kIpsEofOffset + 100, std::string(20, 'q'));
  changed += std::string(3000, 'x') + "tail";
  return {original, changed};
}

TEST(IpsWriterTest, BlocksOfAnySizeGiveTheSamePatch) {
  auto [original, changed] = mixedPair();
  const std::string whole = writeIps(original, changed, changed.size()).patch;
  std::optional<IpsPatch> patch = parseIps(whole);
  ASSERT_TRUE(patch);
  ASSERT_EQ(applyIps(original, *patch), changed);
  for (std::size_t block : {1, 2, 7, 4093, 65536}) {
    SCOPED_TRACE(block);
    Written written = writeIps(original, changed, block);
    ASSERT_TRUE(written.ok);
    EXPECT_EQ(written.patch, whole);
  }
}

// The encoding the writer's patches must never be longer than: one literal record per
// run of changed bytes and per kIpsMaxRecordBytes of it, one that would start at
// kIpsEofOffset starting a byte earlier; when changes lie past kIpsMaxOffset, every
// change from kIpsMaxRecordBytes - 1 bytes before the last one goes into one record that
// ends at the last.
std::string plainIps(const std::string& original, const std::string& changed) {
  auto differs = [&](int64_t i) {
    auto at = static_cast<std::size_t>(i);
    return at >= original.size() || original[at] != changed[at];
  };
  int64_t last = static_cast<int64_t>(changed.size()) - 1;
  while (last >= 0 && !differs(last)) --last;
  const int64_t tail = last > kIpsMaxOffset ? last - (kIpsMaxRecordBytes - 1) : last + 1;
  std::string patch(kIpsHeader);
  for (int64_t at = 0; at < tail;) {
    if (!differs(at)) {
      ++at;
      continue;
    }
    int64_t end = at;
    while (end < tail && differs(end)) ++end;
    int64_t start = at == kIpsEofOffset ? at - 1 : at;
    while (start < end) {
      int64_t stop = std::min(start + kIpsMaxRecordBytes, end);
      patch +=
          literalRecord(start, changed.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(stop - start)));
      start += kIpsMaxRecordBytes;
      if (start == kIpsEofOffset) --start;
    }
    at = end;
  }
  if (tail <= last) {
    patch +=
        literalRecord(tail, changed.substr(static_cast<std::size_t>(tail), static_cast<std::size_t>(last + 1 - tail)));
  }
  return patch + std::string(kIpsEnd);
}

// Long stretches of changes hold every byte until the writer ends its records where the
// plain encoding would end one: it must do so as the bytes stream by, and never where
// that makes the patch longer than the plain encoding.
TEST(IpsWriterTest, LongChangesAreWrittenOutAsTheyComeAndNoLongerThanPlain) {
  const int64_t record = kIpsMaxRecordBytes;
  // Changes from tail_start - 4 records to tail_end, but one equal byte 10 bytes past
  // tail_start, where the plain encoding's last record, up to tail_end past
  // kIpsMaxOffset, starts.
  const int64_t tail_end = kIpsMaxOffset + 100;
  const int64_t tail_start = tail_end - (record - 1);
  const int64_t eof = kIpsEofOffset;
  struct Case {
    const char* name;
    std::string original;
    std::string changed;
  } cases[] = {
      {"every byte", zeros(8 * IpsWriter::kPendingLimit),
       changedFrom(zeros(8 * IpsWriter::kPendingLimit), 0, 8 * IpsWriter::kPendingLimit - 1)},
      {"across the end marker's offset, where a plain record would start", zeros(eof + 2 * record),
       changedFrom(zeros(eof + 2 * record), eof - 5 * record, eof + record + 8)},
      {"up to past the last start, with an equal byte in the last plain record", zeros(tail_end + 1),
       changedFrom(zeros(tail_end + 1), tail_start - 4 * record, tail_end, {tail_start + 10})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Written written = writeIps(c.original, c.changed);
    ASSERT_TRUE(written.ok);
    std::optional<IpsPatch> patch = parseIps(written.patch);
    ASSERT_TRUE(patch);
    ASSERT_EQ(applyIps(c.original, *patch), c.changed);
    EXPECT_LE(written.patch.size(), plainIps(c.original, c.changed).size());
    EXPECT_GE(written.before_finish + 3 * static_cast<std::size_t>(IpsWriter::kPendingLimit), written.patch.size());
  }
}

// Random changes to random originals, in a window of the file.
struct Shape {
  const char* name;
  int64_t size;      // of the original
  int64_t from, to;  // where changes start
  int changes;
  int64_t longest;   // bytes one change covers, at most
  int64_t appended;  // bytes appended, at most
  int seeds;
};

std::string randomBytes(std::mt19937& rng, int64_t n) {
  std::string bytes(static_cast<std::size_t>(n), '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  return bytes;
}

// The original: zeros, but random bytes, runs of one value and zeros in the window.
// The changes, each one of: random bytes; bytes that all differ from the original's;
// one value, perhaps one the original has at the change's start (so that a run takes in
// equal bytes); the original's bytes put back, leaving gaps in earlier changes.
std::pair<std::string, std::string> randomPair(const Shape& shape, std::mt19937& rng) {
  std::string original = zeros(shape.size);
  const int64_t window_end = std::min(shape.size, shape.to + shape.longest);
  for (int64_t at = shape.from; at < window_end;) {
    int64_t n = std::min<int64_t>(1 + rng() % 64, window_end - at);
    std::string piece =
        rng() % 2 ? randomBytes(rng, n) : std::string(static_cast<std::size_t>(n), static_cast<char>(rng() % 3));
    original.replace(static_cast<std::size_t>(at), piece.size(), piece);
    at += n;
  }
  std::string changed = original;
  for (int k = 0; k < shape.changes; ++k) {
    int64_t at = shape.from + static_cast<int64_t>(rng() % static_cast<uint64_t>(shape.to - shape.from));
    int64_t n = std::min<int64_t>(1 + static_cast<int64_t>(rng() % static_cast<uint64_t>(shape.longest)),
                                  static_cast<int64_t>(changed.size()) - at);
    if (n <= 0) continue;
    auto first = static_cast<std::size_t>(at);
    auto count = static_cast<std::size_t>(n);
    switch (rng() % 5) {
      case 0:
        changed.replace(first, count, randomBytes(rng, n));
        break;
      case 1:
        for (std::size_t i = first; i < first + count; ++i) {
          changed[i] = static_cast<char>(original[i] ^ (1 + rng() % 255));
        }
        break;
      case 2:
        changed.replace(first, count, count, static_cast<char>(rng()));
        break;
      case 3:
        changed.replace(first, count, count, original[first]);
        break;
      default:
        changed.replace(first, count, original, first, count);
        break;
    }
  }
  int64_t appended = shape.appended == 0 ? 0 : static_cast<int64_t>(rng() % static_cast<uint64_t>(shape.appended + 1));
  changed += rng() % 2 ? randomBytes(rng, appended) : std::string(static_cast<std::size_t>(appended), 'a');
  return {original, changed};
}

void PrintTo(const Shape& shape, std::ostream* out) { *out << shape.name; }

// The size of the shortest patch of records side by side, by trying every record at
// every offset from the first change on: too slow for more than a few thousand bytes, so
// nullopt for those.
std::optional<int64_t> shortestPatchSize(const std::string& original, const std::string& changed) {
  auto differs = [&](int64_t i) {
    auto at = static_cast<std::size_t>(i);
    return at >= original.size() || original[at] != changed[at];
  };
  const auto n = static_cast<int64_t>(changed.size());
  int64_t first = 0;
  while (first < n && !differs(first)) ++first;
  const int64_t frame = static_cast<int64_t>(kIpsHeader.size() + kIpsEnd.size());
  if (first == n) return frame;
  // No record needs to start before the byte before the first change, nor, for a change
  // past kIpsMaxOffset, before kIpsMaxOffset.
  const int64_t from = std::max<int64_t>(0, std::min(first - 1, kIpsMaxOffset));
  if (n - from > 5000) return std::nullopt;
  const int64_t none = INT64_MAX / 2;
  std::vector<int64_t> cost(static_cast<std::size_t>(n - from + 1), none);  // to cover the bytes before from + k
  cost[0] = 0;
  for (int64_t s = from; s < n; ++s) {
    const int64_t here = cost[static_cast<std::size_t>(s - from)];
    int64_t& next = cost[static_cast<std::size_t>(s - from + 1)];
    if (!differs(s)) next = std::min(next, here);
    if (s > kIpsMaxOffset || s == kIpsEofOffset) continue;
    bool one_value = true;
    for (int64_t e = s; e < std::min(n, s + kIpsMaxRecordBytes); ++e) {
      one_value = one_value && changed[static_cast<std::size_t>(e)] == changed[static_cast<std::size_t>(s)];
      int64_t record = one_value ? std::min<int64_t>(8, 5 + e - s + 1) : 5 + e - s + 1;
      int64_t& after = cost[static_cast<std::size_t>(e - from + 1)];
      after = std::min(after, here + record);
    }
  }
  return cost.back() + frame;
}

class IpsRoundTripTest : public ::testing::TestWithParam<Shape> {};

TEST_P(IpsRoundTripTest, PatchTurnsOriginalIntoChangedAndIsShort) {
  const Shape& shape = GetParam();
  for (int seed = 1; seed <= shape.seeds; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(static_cast<unsigned>(seed));
    auto [original, changed] = randomPair(shape, rng);
    Written written = writeIps(original, changed, 1 + rng() % 100000);
    ASSERT_TRUE(written.ok);
    std::optional<IpsPatch> patch = parseIps(written.patch);
    ASSERT_TRUE(patch);
    EXPECT_FALSE(patch->truncate_size);
    ASSERT_EQ(applyIps(original, *patch), changed);
    // The plain encoding is a patch too: the bound is one that holds.
    std::string plain = plainIps(original, changed);
    std::optional<IpsPatch> plain_patch = parseIps(plain);
    ASSERT_TRUE(plain_patch);
    ASSERT_EQ(applyIps(original, *plain_patch), changed);
    EXPECT_LE(written.patch.size(), plain.size());
    if (std::optional<int64_t> shortest = shortestPatchSize(original, changed)) {
      EXPECT_EQ(static_cast<int64_t>(written.patch.size()), *shortest);
    }
  }
}

const int64_t kEof = kIpsEofOffset;
const int64_t kPastLastStart = kIpsMaxOffset + 1;
const int64_t kLongChanges = 3 * IpsWriter::kPendingLimit;

INSTANTIATE_TEST_SUITE_P(
    Shapes, IpsRoundTripTest,
    ::testing::Values(Shape{"Small", 2000, 0, 2000, 20, 40, 100, 300},
                      Shape{"SmallDense", 300, 0, 300, 30, 30, 10, 300},
                      Shape{"AroundTheEndMarkersOffset", kEof + 300, kEof - 150, kEof + 150, 8, 20, 0, 40},
                      Shape{"LongChanges", kLongChanges, 0, kLongChanges, 8, kLongChanges / 2, 70000, 4},
                      Shape{"AroundTheLastStart", kPastLastStart + 300, kPastLastStart - 200, kPastLastStart + 200, 8,
                            30, 0, 4},
                      Shape{"UpToTheLastReachableByte", kIpsLastReachable + 1 - 20, kIpsLastReachable - 500,
                            kIpsLastReachable - 20, 8, 30, 20, 4}),
    [](const ::testing::TestParamInfo<Shape>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zuta
