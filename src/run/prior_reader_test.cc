#include "run/prior_reader.h"

#include <fcntl.h>

#include <cstdint>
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
// position has been written and flushed since, and the file must end as the model.
TEST_F(PriorReaderTest, PriorBytesStayThoseBeforeTheRun) {
  constexpr uint32_t kRngStart = 777;
  std::mt19937 rng(kRngStart);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + ", rng start value " + std::to_string(kRngStart));
    std::size_t size = rng() % 3 == 0 ? rng() % 16 : rng() % 40000;
    const std::string original = randomBytes(rng, size);
    write("target", original);
    std::string model = original;
    {
      RunTarget t(fs_, path("target"));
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
    EXPECT_TRUE(read("target") == model) << "the file differs from the model";
  }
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
