#include "run/prior_reader.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "test_util.h"

namespace zuta {
namespace {

using ::zuta::testing::randomBytes;
using ::zuta::testing::RunTarget;
using ::zuta::testing::TempDirTest;

class PriorReaderTest : public TempDirTest {};

// Every position of a file spanning several blocks, in a scattered order, with a length
// that is no whole number of blocks; nothing before the start or past the end.
TEST_F(PriorReaderTest, ReadsEveryPositionAcrossBlocks) {
  std::mt19937 rng(20240611);
  const std::string content = randomBytes(rng, 3 * 4096 + 123);
  write("target", content);
  RunTarget t(fs_, path("target"));
  const auto size = static_cast<int64_t>(content.size());
  for (int64_t step = 0; step < size; ++step) {
    int64_t offset = (step * 7919) % size;
    ASSERT_EQ(t.prior(offset), static_cast<unsigned char>(content[offset])) << offset;
  }
  EXPECT_EQ(t.prior(size), -1);
  EXPECT_EQ(t.prior(size + 5000), -1);
  EXPECT_EQ(t.prior(-1), -1);
}

// Random batches of writes as a run makes them: each batch's positions read as spans
// first, then written, then flushed now and then, against a model of the file. Every
// prior byte must be the one from before the run (0xff past its end), however often the
// position has been written and flushed since, and the file must end as the model; with
// a store that copies blocks from the start, and with one that recovers them (here from
// the test's own record of the positions written, as a run does from its undo file).
TEST_F(PriorReaderTest, PriorBytesStayThoseBeforeTheRun) {
  constexpr uint32_t kRngStart = 777;
  std::mt19937 rng(kRngStart);
  for (int round = 0; round < 40; ++round) {
    const bool recovers = round % 2 == 1;
    SCOPED_TRACE("round " + std::to_string(round) + (recovers ? ", recovering" : ", copying") +
                 ", rng start value " + std::to_string(kRngStart));
    std::size_t size = rng() % 3 == 0 ? rng() % 16 : rng() % 40000;
    const std::string original = randomBytes(rng, size);
    write("target", original);
    std::string model = original;
    std::vector<bool> written(size, false);
    int recoveries = 0;
    PreRunStore::Recover recover;
    if (recovers) {
      recover = [&](int copy_fd) {
        ++recoveries;
        for (std::size_t p = 0; p < size; ++p) {
          if (written[p] && !writeAll(fs_, copy_fd, &original[p], 1, static_cast<int64_t>(p)).ok()) {
            return FileStatus::writeFailed(FileStatus::File::kTemporary, EIO);
          }
        }
        return FileStatus();
      };
    }
    {
      RunTarget t(fs_, path("target"), O_RDWR, O_RDONLY, recover);
      const int64_t span = static_cast<int64_t>(size) + 5000;
      for (int batch = 0; batch < 60; ++batch) {
        std::vector<std::pair<int64_t, std::string>> writes;
        for (int w = 0; w < 1 + static_cast<int>(rng() % 40); ++w) {
          // Often right back onto written ground, so positions repeat.
          int64_t at = rng() % 3 == 0 ? static_cast<int64_t>(rng() % 64) : static_cast<int64_t>(rng() % span);
          writes.emplace_back(at, randomBytes(rng, 1 + rng() % (rng() % 8 == 0 ? 9000 : 20)));
        }
        std::vector<std::vector<unsigned char>> priors(writes.size());
        std::vector<PriorReader::Span> spans;
        for (std::size_t w = 0; w < writes.size(); ++w) {
          priors[w].resize(writes[w].second.size());
          spans.push_back({writes[w].first, priors[w].size(), priors[w].data()});
        }
        ASSERT_TRUE(t.reader.read(spans).ok());
        for (std::size_t w = 0; w < writes.size(); ++w) {
          const auto& [at, bytes] = writes[w];
          for (std::size_t i = 0; i < bytes.size(); ++i) {
            std::size_t p = static_cast<std::size_t>(at) + i;
            int expected = p < size ? static_cast<unsigned char>(original[p]) : 0xff;
            ASSERT_EQ(priors[w][i], expected) << "position " << p << ", batch " << batch;
            if (p < size) written[p] = true;
          }
          t.target.setPosition(at);
          t.target.writeBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
          if (model.size() < static_cast<std::size_t>(at) + bytes.size()) model.resize(at + bytes.size(), '\0');
          model.replace(static_cast<std::size_t>(at), bytes.size(), bytes);
        }
        if (rng() % 3 == 0) {
          ASSERT_TRUE(t.batcher.flush().ok());
        }
      }
      ASSERT_TRUE(t.batcher.flush().ok());
      for (int64_t at = 0; at < span; at += 1 + static_cast<int64_t>(rng() % 97)) {
        int expected = at < static_cast<int64_t>(size) ? static_cast<unsigned char>(original[at]) : -1;
        ASSERT_EQ(t.prior(at), expected) << "sweep at " << at;
      }
    }
    EXPECT_LE(recoveries, 1);
    EXPECT_TRUE(read("target") == model) << "the file differs from the model";
  }
}

// Blocks overwritten whole are only marked; overwritten again before anyone asked for
// their pre-run bytes, they are recovered first, so the bytes asked for later are still
// those from before the run.
TEST_F(PriorReaderTest, BlockOverwrittenWholeTwiceIsRecoveredFirst) {
  std::mt19937 rng(4242);
  const std::string original = randomBytes(rng, 2048);
  write("target", original);
  int recoveries = 0;
  RunTarget t(fs_, path("target"), O_RDWR, O_RDONLY, [&](int copy_fd) {
    ++recoveries;
    IoResult put = writeAll(fs_, copy_fd, original.data(), 1024, 0);
    return put.ok() ? FileStatus() : FileStatus::writeFailed(FileStatus::File::kTemporary, put.error);
  });
  for (int pass = 0; pass < 2; ++pass) {
    const std::string bytes = randomBytes(rng, 1024);
    t.target.setPosition(0);
    t.target.writeBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    ASSERT_TRUE(t.batcher.flush().ok());
  }
  EXPECT_EQ(recoveries, 1);
  for (int64_t at : {0, 5, 511, 512, 1023, 1024, 2047}) {
    EXPECT_EQ(t.prior(at), static_cast<unsigned char>(original[at])) << at;
  }
}

// A block overwritten whole, then read again only as the gap between nearby positions
// (as it is now, not as it was), then written into: the byte from before the run is
// still found.
TEST_F(PriorReaderTest, BlockOverwrittenWholeIsNotKeptWhenReadAsAGap) {
  std::mt19937 rng(4343);
  const std::string original = randomBytes(rng, 8192);
  write("target", original);
  std::string written(original.size(), '\0');
  RunTarget t(fs_, path("target"), O_RDWR, O_RDONLY, [&](int copy_fd) {
    for (std::size_t p = 0; p < written.size(); ++p) {
      if (written[p] != 0 && !writeAll(fs_, copy_fd, &original[p], 1, static_cast<int64_t>(p)).ok()) {
        return FileStatus::writeFailed(FileStatus::File::kTemporary, EIO);
      }
    }
    return FileStatus();
  });
  auto readAndWrite = [&](int64_t at, std::size_t count) {
    std::vector<unsigned char> prior(count);
    std::vector<PriorReader::Span> spans = {{at, count, prior.data()}};
    ASSERT_TRUE(t.reader.read(spans).ok());
    EXPECT_EQ(std::memcmp(prior.data(), original.data() + at, count), 0) << "at " << at;
    const std::string bytes = randomBytes(rng, count);
    t.target.setPosition(at);
    t.target.writeBytes(reinterpret_cast<const uint8_t*>(bytes.data()), count);
    written.replace(static_cast<std::size_t>(at), count, count, '\1');
  };
  readAndWrite(1024, 512);  // the block [1024, 1536) whole
  ASSERT_TRUE(t.batcher.flush().ok());
  // Two positions close enough on either side to be read in one window with that block.
  std::vector<unsigned char> priors(2);
  std::vector<PriorReader::Span> spans = {{100, 1, &priors[0]}, {3000, 1, &priors[1]}};
  ASSERT_TRUE(t.reader.read(spans).ok());
  ASSERT_TRUE(t.batcher.flush().ok());
  readAndWrite(1200, 10);
}

TEST_F(PriorReaderTest, FailedReadIsReturned) {
  write("target", "abc");
  RunTarget t(fs_, path("target"), O_RDWR, /*read_flags=*/O_WRONLY);
  unsigned char byte = 0;
  std::vector<PriorReader::Span> spans = {{1, 1, &byte}};
  FileStatus status = t.reader.read(spans);
  EXPECT_EQ(status.op(), FileStatus::Op::kRead);
  EXPECT_EQ(status.file(), FileStatus::File::kTarget);
  EXPECT_EQ(status.error(), EBADF);
}

}  // namespace
}  // namespace zuta
