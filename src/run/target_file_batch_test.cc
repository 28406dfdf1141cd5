// Batched prior-byte reads and flushes of scattered writes, checked against a model.
#include "run/target_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "test_util.h"

namespace zuta {
namespace {

using ::zuta::testing::priorByteOf;
using ::zuta::testing::randomBytes;

using ::zuta::testing::TempDirTest;

class TargetFileBatchTest : public TempDirTest {
 protected:
  void TearDown() override {
    closeTarget();
    TempDirTest::TearDown();
  }

  void openTarget(const std::string& content) {
    write("target", content);
    write_fd_ = ::open(path("target").c_str(), O_RDWR);
    read_fd_ = ::open(path("target").c_str(), O_RDONLY);
    ASSERT_GE(write_fd_, 0);
    ASSERT_GE(read_fd_, 0);
  }

  void closeTarget() {
    for (int* fd : {&write_fd_, &read_fd_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

  int write_fd_ = -1;
  int read_fd_ = -1;
};

// Lists of bytes go to scattered, ascending and repeated places, the way an undo run
// drives the target: the positions of a batch of lists are asked for with priorBytes(),
// then the batch is flushed. Every answer must be the byte before the run (0xff past its
// end), also for positions that earlier flushes overwrote, and the file must end up as
// the model says, whatever gaps and overlaps the windows of a flush hold.
TEST_F(TargetFileBatchTest, BatchedPriorsAndWindowedFlushesMatchAModel) {
  constexpr uint32_t kRngStart = 4711;
  struct Case {
    const char* name;
    std::size_t size;     // of the target before the run
    uint32_t max_gap;     // between one list and the next
    int lists;
    uint32_t max_list;    // bytes in a list
  } cases[] = {
      {"dense, small file", 20000, 64, 600, 300},
      {"gaps around the merge and read limits", 300000, 40000, 400, 64},
      {"spans larger than a window", 3 << 20, 300000, 150, 6000},
      {"empty file: everything past the end", 0, 5000, 60, 100},
  };
  std::mt19937 rng(kRngStart);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", rng start value " + std::to_string(kRngStart));
    const std::string original = randomBytes(rng, c.size);
    openTarget(original);
    std::string model = original;
    {
      TargetFile target(fs_, write_fd_, read_fd_);
      target.keepPriorBytes();
      std::vector<TargetFile::PriorSpan> spans;
      std::vector<std::string> answers;  // where each span's bytes go
      auto resolve = [&] {
        for (std::size_t i = 0; i < spans.size(); ++i) {
          spans[i].out = reinterpret_cast<unsigned char*>(answers[i].data());
        }
        ASSERT_TRUE(target.priorBytes(spans).ok());
        for (const TargetFile::PriorSpan& span : spans) {
          for (std::size_t k = 0; k < span.count; ++k) {
            auto at = static_cast<std::size_t>(span.offset) + k;
            unsigned expected = at < original.size() ? static_cast<unsigned char>(original[at]) : 0xffu;
            ASSERT_EQ(span.out[k], expected) << "position " << at;
          }
        }
        spans.clear();
        answers.clear();
      };

      int64_t next = 0;
      for (int list = 0; list < c.lists; ++list) {
        unsigned kind = rng() % 10;
        if (kind < 2) {
          next = static_cast<int64_t>(rng() % (c.size + 2000));  // anywhere, past the end too
        } else if (kind < 4 && next > 0) {
          // Back over earlier writes.
          next -= static_cast<int64_t>(rng() % std::min<int64_t>(next, 3 * c.max_list));
        } else {
          next += static_cast<int64_t>(rng() % c.max_gap);
        }
        std::size_t count = 1 + rng() % c.max_list;
        std::string bytes = randomBytes(rng, count);
        spans.push_back({next, count, nullptr});
        answers.emplace_back(count, '\0');
        target.setPosition(next);
        if (rng() % 2 == 0) {
          target.writeBytes(reinterpret_cast<const uint8_t*>(bytes.data()), count);
        } else {
          for (char b : bytes) target.writeByte(static_cast<uint8_t>(b));
        }
        auto at = static_cast<std::size_t>(next);
        if (model.size() < at + count) model.resize(at + count, '\0');
        model.replace(at, count, bytes);
        next += static_cast<int64_t>(count);

        if (rng() % 8 == 0) {
          // A commit: the priors are read before the flush, as the undo writer does, or
          // after it, when they must come from what the flush kept.
          bool before = rng() % 2 == 0;
          if (before) {
            ASSERT_NO_FATAL_FAILURE(resolve());
          }
          ASSERT_TRUE(target.flush().ok());
          if (!before) {
            ASSERT_NO_FATAL_FAILURE(resolve());
          }
        }
      }
      ASSERT_NO_FATAL_FAILURE(resolve());
      ASSERT_TRUE(target.flush().ok());
      for (std::size_t at = 0; at < model.size(); at += 1 + rng() % 97) {
        int expected = at < original.size() ? static_cast<unsigned char>(original[at]) : -1;
        ASSERT_EQ(priorByteOf(target, static_cast<int64_t>(at)), expected) << "position " << at;
      }
    }
    EXPECT_TRUE(read("target") == model) << "the file differs from the model";
    closeTarget();
  }
}

}  // namespace
}  // namespace zuta
