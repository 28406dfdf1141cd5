#include "run/original_reader.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "run/original_store.h"
#include "run/write_batcher.h"
#include "test_util.h"

namespace zuta {
namespace {

using ::zuta::testing::MemoryTarget;
using ::zuta::testing::randomBytes;

// A target in memory with the parts of a run that read its original bytes and write it.
struct OriginalsOf {
  explicit OriginalsOf(const std::string& content, OriginalStore::Recover recover = {})
      : t(content),
        store(t.fs, *t.read_view, t.original_size, std::move(recover)),
        reader(*t.read_view, t.original_size, store),
        batcher(*t.write_view, t.original_size) {}

  // The original byte at offset, -1 past the original end, -2 when it cannot be read.
  int at(int64_t offset) {
    unsigned char byte = 0;
    std::vector<OriginalReader::Span> spans = {{offset, 1, &byte}};
    if (!readOriginals(reader, store, spans).ok()) return -2;
    return offset >= 0 && offset < t.original_size ? byte : -1;
  }
  void write(int64_t offset, const std::string& bytes) {
    batcher.write(offset, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  // Writes what waits, each stretch kept as it was first, as the undo journal does.
  Status flush() {
    return batcher.flush([this](int64_t begin, int64_t end) { return store.keepRange(begin, end); });
  }

  MemoryTarget t;
  OriginalStore store;
  OriginalReader reader;
  WriteBatcher batcher;
};

// Puts the original byte of every position marked in written into the copy, as a run
// does from its undo file.
OriginalStore::Recover recoverFrom(const std::string& original, const std::string& written, int* recoveries) {
  return [&original, &written, recoveries](File& copy) {
    ++*recoveries;
    for (std::size_t p = 0; p < written.size(); ++p) {
      if (written[p] == 0) continue;
      if (Status put = writeFully(copy, &original[p], 1, static_cast<int64_t>(p)); !put.ok()) return put;
    }
    return Status();
  };
}

// Every position of a file spanning several blocks, in a scattered order, with a length
// that is no whole number of blocks; nothing before the start or past the end.
TEST(OriginalReaderTest, ReadsEveryPositionAcrossBlocks) {
  std::mt19937 rng(20240611);
  const std::string content = randomBytes(rng, 3 * 4096 + 123);
  OriginalsOf t(content);
  const auto size = static_cast<int64_t>(content.size());
  for (int64_t step = 0; step < size; ++step) {
    int64_t offset = (step * 7919) % size;
    ASSERT_EQ(t.at(offset), static_cast<unsigned char>(content[offset])) << offset;
  }
  EXPECT_EQ(t.at(size), -1);
  EXPECT_EQ(t.at(size + 5000), -1);
  EXPECT_EQ(t.at(-1), -1);
}

// Random batches of writes as a run makes them: each batch's positions read as spans
// first, then written, then flushed now and then, against a model of the file. Every
// original byte must be the one from before the run (0xff past its end), however often the
// position has been written and flushed since, and the file must end as the model; with
// a store that copies blocks from the start, and with one that recovers them (here from
// the test's own record of the positions written, as a run does from its undo file).
TEST(OriginalReaderTest, OriginalBytesStayThoseBeforeTheRun) {
  constexpr uint32_t kRngStart = 777;
  std::mt19937 rng(kRngStart);
  for (int round = 0; round < 40; ++round) {
    const bool recovers = round % 2 == 1;
    SCOPED_TRACE("round " + std::to_string(round) + (recovers ? ", recovering" : ", copying") +
                 ", rng start value " + std::to_string(kRngStart));
    std::size_t size = rng() % 3 == 0 ? rng() % 16 : rng() % 40000;
    const std::string original = randomBytes(rng, size);
    std::string model = original;
    std::string written(size, '\0');
    int recoveries = 0;
    OriginalStore::Recover recover;
    if (recovers) recover = recoverFrom(original, written, &recoveries);
    {
      OriginalsOf t(original, recover);
      const int64_t span = static_cast<int64_t>(size) + 5000;
      for (int batch = 0; batch < 60; ++batch) {
        std::vector<std::pair<int64_t, std::string>> writes;
        for (int w = 0; w < 1 + static_cast<int>(rng() % 40); ++w) {
          // Often right back onto written ground, so positions repeat.
          int64_t at = rng() % 3 == 0 ? static_cast<int64_t>(rng() % 64) : static_cast<int64_t>(rng() % span);
          writes.emplace_back(at, randomBytes(rng, 1 + rng() % (rng() % 8 == 0 ? 9000 : 20)));
        }
        std::vector<std::vector<unsigned char>> originals(writes.size());
        std::vector<OriginalReader::Span> spans;
        for (std::size_t w = 0; w < writes.size(); ++w) {
          originals[w].resize(writes[w].second.size());
          spans.push_back({writes[w].first, originals[w].size(), originals[w].data()});
        }
        ASSERT_TRUE(readOriginals(t.reader, t.store, spans).ok());
        for (std::size_t w = 0; w < writes.size(); ++w) {
          const auto& [at, bytes] = writes[w];
          for (std::size_t i = 0; i < bytes.size(); ++i) {
            std::size_t p = static_cast<std::size_t>(at) + i;
            int expected = p < size ? static_cast<unsigned char>(original[p]) : 0xff;
            ASSERT_EQ(originals[w][i], expected) << "position " << p << ", batch " << batch;
            if (p < size) written[p] = 1;
          }
          t.write(at, bytes);
          if (model.size() < static_cast<std::size_t>(at) + bytes.size()) model.resize(at + bytes.size(), '\0');
          model.replace(static_cast<std::size_t>(at), bytes.size(), bytes);
        }
        if (rng() % 3 == 0) {
          ASSERT_TRUE(t.flush().ok());
        }
      }
      ASSERT_TRUE(t.flush().ok());
      for (int64_t at = 0; at < span; at += 1 + static_cast<int64_t>(rng() % 97)) {
        int expected = at < static_cast<int64_t>(size) ? static_cast<unsigned char>(original[at]) : -1;
        ASSERT_EQ(t.at(at), expected) << "sweep at " << at;
      }
      EXPECT_LE(recoveries, 1);
      EXPECT_TRUE(t.t.bytes() == model) << "the file differs from the model";
    }
  }
}

// Blocks overwritten whole are only marked; overwritten again before anyone asked for
// their original bytes, they are recovered first, so the bytes asked for later are still
// those from before the run.
TEST(OriginalReaderTest, BlockOverwrittenWholeTwiceIsRecoveredFirst) {
  std::mt19937 rng(4242);
  const std::string original = randomBytes(rng, 2048);
  const std::string written = std::string(1024, '\1') + std::string(1024, '\0');
  int recoveries = 0;
  OriginalsOf t(original, recoverFrom(original, written, &recoveries));
  for (int pass = 0; pass < 2; ++pass) {
    t.write(0, randomBytes(rng, 1024));
    ASSERT_TRUE(t.flush().ok());
  }
  EXPECT_EQ(recoveries, 1);
  for (int64_t at : {0, 5, 511, 512, 1023, 1024, 2047}) {
    EXPECT_EQ(t.at(at), static_cast<unsigned char>(original[at])) << at;
  }
}

// A block overwritten whole, then read again only as the gap between nearby positions
// (as it is now, not as it was), then written into: the byte from before the run is
// still found.
TEST(OriginalReaderTest, BlockOverwrittenWholeIsNotKeptWhenReadAsAGap) {
  std::mt19937 rng(4343);
  const std::string original = randomBytes(rng, 8192);
  std::string written(original.size(), '\0');
  int recoveries = 0;
  OriginalsOf t(original, recoverFrom(original, written, &recoveries));
  auto readAndWrite = [&](int64_t at, std::size_t count) {
    std::vector<unsigned char> bytes_then(count);
    std::vector<OriginalReader::Span> spans = {{at, count, bytes_then.data()}};
    ASSERT_TRUE(readOriginals(t.reader, t.store, spans).ok());
    EXPECT_EQ(std::memcmp(bytes_then.data(), original.data() + at, count), 0) << "at " << at;
    t.write(at, randomBytes(rng, count));
    written.replace(static_cast<std::size_t>(at), count, count, '\1');
  };
  readAndWrite(1024, 512);  // the block [1024, 1536) whole
  ASSERT_TRUE(t.flush().ok());
  // Two positions close enough on either side to be read in one window with that block.
  std::vector<unsigned char> bytes_then(2);
  std::vector<OriginalReader::Span> spans = {{100, 1, &bytes_then[0]}, {3000, 1, &bytes_then[1]}};
  ASSERT_TRUE(readOriginals(t.reader, t.store, spans).ok());
  ASSERT_TRUE(t.flush().ok());
  readAndWrite(1200, 10);
}

TEST(OriginalReaderTest, FailedReadIsReturned) {
  MemoryTarget t("abc");
  OpenOptions writing;
  writing.access = OpenOptions::Access::kWrite;
  std::unique_ptr<File> unreadable;
  ASSERT_TRUE(t.fs.open(MemoryTarget::kName, FileRole::kTarget, writing, &unreadable).ok());
  OriginalStore store(t.fs, *unreadable, t.original_size);
  OriginalReader reader(*unreadable, t.original_size, store);
  unsigned char byte = 0;
  std::vector<OriginalReader::Span> spans = {{1, 1, &byte}};
  Status status = readOriginals(reader, store, spans);
  EXPECT_EQ(status.op(), Status::Op::kRead);
  EXPECT_EQ(status.role(), FileRole::kTarget);
  EXPECT_EQ(status.name(), MemoryTarget::kName);
  EXPECT_EQ(status.error(), EBADF);
}

}  // namespace
}  // namespace zuta
